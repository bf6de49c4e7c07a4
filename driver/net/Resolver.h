// Name look-ups and dialing by host name.
//
// The Resolver interface turns host names into numeric addresses and
// addresses back into names. The process uses the system implementation
// (getaddrinfo / getnameinfo) unless a test installs another one with
// setResolver(). dialTcp() looks the host up (a literal address is used as
// it is) and tries its addresses in order until one connects, all under one
// deadline and cancel signal.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/net/Stream.h"
#include "base/Error.h"

namespace ostrelda {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The host's addresses as numeric texts, in the system's order, each once.
  virtual Result<std::vector<std::string>> lookupHost(std::string_view sHost) = 0;
  // The names of a numeric address (reverse look-up).
  virtual Result<std::vector<std::string>> lookupAddr(std::string_view sAddress) = 0;
};

// getaddrinfo / getnameinfo. Errors read "lookup HOST: reason".
class SystemResolver final : public Resolver {
 public:
  Result<std::vector<std::string>> lookupHost(std::string_view sHost) override;
  Result<std::vector<std::string>> lookupAddr(std::string_view sAddress) override;
};

// The resolver in use (never null). Thread-safe.
std::shared_ptr<Resolver> currentResolver();
// Installs a resolver (null: the system one again); returns the previous one.
std::shared_ptr<Resolver> setResolver(std::shared_ptr<Resolver> pResolver);

// True when s is a literal IPv4 (dotted quad) or IPv6 address.
bool isLiteralIP(std::string_view s);

// Connects to sHost (name or literal address) and uPort. Errors read
// "dial tcp HOST:PORT: reason".
Result<std::unique_ptr<TcpStream>> dialTcp(std::string_view sHost, uint32_t uPort, NetDeadline tDeadline,
                                           const std::shared_ptr<CancelSignal>& pCancel);

}  // namespace ostrelda
