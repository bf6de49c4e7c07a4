// COP discovery: from the host parameter to the ordered addresses to try.
//
// A database may offer several gateway entry points under numbered names
// built from its host name: the first label, "cop" and a number, then the
// rest ("db.example.com" -> "dbcop1.example.com", "dbcop2.example.com", ...),
// and optionally "dbcoplast.example.com" resolving to the last of them.
// discoverCops resolves the numbered names one after the other until one
// fails, the coplast address is met, or kMaxCopNumber names were resolved (a
// wildcard zone answers every name), falls back to the host itself, rotates
// the start of the list from one connection to the next, and flattens the
// results into addresses, each address once. Look-ups use the process's
// Resolver (driver/net/Resolver.h), so tests can answer them.
//
// The rotation record is process-wide and guarded by its own mutex; each
// call owns its look-ups. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"

namespace ostrelda {

struct ConParams;

// The highest COP number tried.
inline constexpr uint32_t kMaxCopNumber = 128;

struct nameAddress {
  std::string m_sHostName;  // the name that was resolved to the address
  std::string m_sAddress;   // IPv4 dotted or IPv6 text
  friend bool operator==(const nameAddress&, const nameAddress&) = default;
};

struct lookupResult {
  std::string m_sHostName;
  std::vector<std::string> m_asAddresses;
};

// Who looks up, for log lines and error texts.
struct CopEnv {
  uint64_t uLog = 0;
  uint32_t uSessionNumber = 0;
  std::string sConnText;
};

// One name, resolved at most once.
class nameLookup {
 public:
  nameLookup(const CopEnv& env, std::string sHostName) : m_env(env), m_sHostName(std::move(sHostName)) {}

  // The first call resolves; later calls return the kept outcome. A failure
  // is "Hostname lookup failed for NAME" with the resolver's error as cause.
  Result<lookupResult> getAddresses();
  bool isLiteralIpAddress() const;

 private:
  const CopEnv& m_env;
  std::string m_sHostName;
  bool m_bLookupDone = false;
  std::vector<std::string> m_aAddresses;
  Error m_err;
};

bool containsAddress(const std::vector<nameAddress>& list, std::string_view sAddress);

// The addresses to try, never empty: the host (or coplast) look-up failure
// is the error instead.
Result<std::vector<nameAddress>> discoverCops(const ConParams& params, const CopEnv& env);

// The start-up step that builds the process-wide rotation map (idempotent).
void startupHostNameRotations();

// The rotation map remembers at most this many host names.
inline constexpr size_t kMaxRotatedHosts = 1024;

// Forgets every rotation (tests only).
void resetHostNameRotations();

}  // namespace ostrelda
