/*
 * Turns the host parameter into the ordered list of addresses a connection tries, each address
 * once. Each nameLookup resolves one name through the current resolver at most once and keeps
 * either the addresses or an error. discoverCops gathers lookupResults from one of three sources:
 * the literal address, the coplast and numbered COP names, or the host itself as a fallback. It
 * then rotates where the list starts, using a per-host index kept in a process-wide map under that
 * map's mutex, and flattens the list into nameAddress pairs.
 */
#include "driver/session/CopDiscovery.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "driver/net/Resolver.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"
#include "driver/session/ConParams.h"

namespace ostrelda {

namespace {

// Per host parameter, the start index chosen by the last rotation for that host.
struct HostNameRotations {
  std::mutex mu;
  std::map<std::string, size_t, std::less<>> map;
};

// Built on first use (or by the start-up hook), never destroyed.
HostNameRotations& g_mapHostNameRotations() {
  // A local static is initialised once even when the first calls come from several threads at the
  // same time. The pointer is never deleted, so use during static destruction still finds the
  // object.
  static HostNameRotations* s_p = new HostNameRotations();
  return *s_p;
}

size_t randomIndex(size_t nCount) {
  // Each thread has its own engine, seeded once, so drawing a number needs no lock.
  thread_local std::minstd_rand s_rng{std::random_device{}()};
  // The range is inclusive: nCount 3 gives 0, 1 or 2. nCount must be at least 1, and the only
  // caller passes sizes above 1.
  return std::uniform_int_distribution<size_t>(0, nCount - 1)(s_rng);
}

std::string formatResults(const std::vector<lookupResult>& L) {
  std::string s = "[";
  for (size_t i = 0; i < L.size(); ++i)
    s += fmt::format("{}{{{} [{}]}}", i ? " " : "", L[i].m_sHostName, fmt::join(L[i].m_asAddresses, " "));
  return s + "]";
}

}  // namespace

void startupHostNameRotations() { g_mapHostNameRotations(); }

void resetHostNameRotations() {
  HostNameRotations& r = g_mapHostNameRotations();
  std::lock_guard<std::mutex> lock(r.mu);
  r.map.clear();
}

bool nameLookup::isLiteralIpAddress() const { return isLiteralIP(m_sHostName); }

Result<lookupResult> nameLookup::getAddresses() {
  // The flag is set before resolving, so a failure is kept as well and is never retried.
  if (!m_bLookupDone) {
    m_bLookupDone = true;
    const auto tStart = std::chrono::steady_clock::now();
    Result<std::vector<std::string>> r = currentResolver()->lookupHost(m_sHostName);
    // An empty answer is turned into an error, so a successful result always carries at least one
    // address.
    if (r && r->empty()) r = Error::make(fmt::format("lookup {}: no such host", m_sHostName));
    if (r) {
      m_aAddresses = std::move(*r);
      OST_TIMING_LOG(m_env.uLog, "Hostname lookup for {} took {} and returned {} address(es) [{}]", m_sHostName,
                     formatElapsed(tStart), m_aAddresses.size(), fmt::join(m_aAddresses, " "));
    } else {
      OST_TIMING_LOG(m_env.uLog, "Hostname lookup for {} took {} and returned error {}", m_sHostName,
                     formatElapsed(tStart), r.error().text());
      m_err = makeSessionDriverError(m_env.uSessionNumber, r.error(), "Hostname lookup failed for {}", m_sHostName);
    }
  }
  if (m_err) return m_err;
  return lookupResult{m_sHostName, m_aAddresses};
}

bool containsAddress(const std::vector<nameAddress>& list, std::string_view sAddress) {
  for (const nameAddress& a : list)
    if (a.m_sAddress == sAddress) return true;
  return false;
}

Result<std::vector<nameAddress>> discoverCops(const ConParams& params, const CopEnv& env) {
  OST_TRACE_LOG(env.uLog, "> enter discoverCops {}", env.sConnText);
  OST_TRACE_LEAVE(env.uLog, "< leave discoverCops {}", env.sConnText);

  const std::string& sHost = params.M_sHostName;
  std::vector<lookupResult> L;
  nameLookup hostLookup(env, sHost);
  if (hostLookup.isLiteralIpAddress()) {
    Result<lookupResult> r = hostLookup.getAddresses();
    if (!r) return r.error();
    L.push_back(std::move(*r));
  } else if (params.M_bCop) {
    // The name is split at the first dot. "host" has no dot, so the name is "host", the suffix is
    // empty, and the COP names are "hostcop1", "hostcop2" and so on.
    const size_t nDot = sHost.find('.');
    const std::string sName = sHost.substr(0, nDot);
    const std::string sSuffix = nDot == std::string::npos ? std::string() : sHost.substr(nDot);
    std::optional<lookupResult> copLast;
    if (params.M_bCopLast) {
      nameLookup lastLookup(env, sName + "coplast" + sSuffix);
      Result<lookupResult> r = lastLookup.getAddresses();
      if (!r) return r.error();
      copLast = std::move(*r);
    }
    for (uint32_t n = 1; n <= kMaxCopNumber; ++n) {
      nameLookup copLookup(env, fmt::format("{}cop{}{}", sName, n, sSuffix));
      Result<lookupResult> r = copLookup.getAddresses();
      // The first number that does not resolve ends the scan, and its error is dropped. If cop1
      // fails, L stays empty and the host itself is used below.
      if (!r) break;
      L.push_back(std::move(*r));
      const lookupResult& cop = L.back();
      // Only the first addresses are compared. If coplast gives A and cop3's first address is A,
      // cop3 is kept and the scan stops there.
      if (copLast && !copLast->m_asAddresses.empty() && !cop.m_asAddresses.empty() &&
          copLast->m_asAddresses.front() == cop.m_asAddresses.front()) {
        OST_TIMING_LOG(env.uLog, "discoverCops: Reached last cop {}", cop.m_asAddresses.front());
        break;
      }
    }
  }
  if (L.empty()) {
    Result<lookupResult> r = hostLookup.getAddresses();
    if (!r) return r.error();
    L.push_back(std::move(*r));
  }

  if (L.size() > 1) {
    const size_t r = randomIndex(L.size());
    size_t s;
    {
      HostNameRotations& rot = g_mapHostNameRotations();
      std::lock_guard<std::mutex> lock(rot.mu);
      auto it = rot.map.find(sHost);
      // A known host advances by one, wrapped to the current count: a stored 2 with three results
      // gives 0. When the map is full, the entry erased for a new host is the first in key order.
      s = it != rot.map.end() ? (it->second + 1) % L.size() : r;
      // A bounded map: a new host in a full map replaces some other host,
      // which then starts again at a random address.
      if (it == rot.map.end() && rot.map.size() >= kMaxRotatedHosts) rot.map.erase(rot.map.begin());
      rot.map[sHost] = s;
    }
    OST_DEBUG_LOG(env.uLog, "discoverCops: original {}", formatResults(L));
    // With s = 1, [c1 c2 c3] becomes [c2 c3 c1].
    std::rotate(L.begin(), L.begin() + static_cast<std::ptrdiff_t>(s), L.end());
    OST_DEBUG_LOG(env.uLog, "discoverCops: rotated {} {}", s, formatResults(L));
  }

  std::vector<nameAddress> out;
  // Duplicates are dropped by address alone, so the name kept for an address is the earliest one
  // in rotated order.
  for (const lookupResult& res : L)
    for (const std::string& sAddr : res.m_asAddresses)
      if (!containsAddress(out, sAddr)) out.push_back({res.m_sHostName, sAddr});
  return out;
}

}  // namespace ostrelda
