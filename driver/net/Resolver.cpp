/*
 * Resolves names through a process-wide, replaceable Resolver and dials TCP by host name. The
 * global pointer is guarded by a mutex and created lazily as a SystemResolver. Callers receive a
 * shared_ptr, so a resolver that gets replaced stays alive while in use. dialTcp skips the look-up
 * for literal IP addresses and tries the addresses in order until one connects.
 */
#include "driver/net/Resolver.h"

#include <arpa/inet.h>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace ostrelda {
namespace {

std::mutex g_mutexResolver;
// Null until currentResolver or setResolver fills it.
std::shared_ptr<Resolver> g_pResolver;

// A name with a NUL byte would be cut short by the system calls.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string gaiText(int nRc) {
  // Both not-found codes map to one text.
  if (nRc == EAI_NONAME || nRc == EAI_NODATA) return "no such host";
  return gai_strerror(nRc);
}

}  // namespace

Result<std::vector<std::string>> SystemResolver::lookupHost(std::string_view sHost) {
  if (hasNul(sHost)) return Error::make("lookup: the host name holds a NUL character");
  const std::string s(sHost);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* pai = nullptr;
  int rc = getaddrinfo(s.c_str(), nullptr, &hints, &pai);
  if (rc != 0) return Error::make(fmt::format("lookup {}: {}", sHost, gaiText(rc)));
  std::vector<std::string> out;
  for (addrinfo* p = pai; p != nullptr; p = p->ai_next) {
    char buf[NI_MAXHOST];
    // Addresses that getnameinfo cannot render are skipped; the rest become numeric text.
    if (getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string sAddr = buf;
    bool bSeen = false;
    // A linear scan keeps the first occurrence of each address and the system's order.
    for (const auto& x : out) bSeen = bSeen || x == sAddr;
    if (!bSeen) out.push_back(std::move(sAddr));
  }
  freeaddrinfo(pai);
  // Reached when every entry was skipped.
  if (out.empty()) return Error::make(fmt::format("lookup {}: no such host", sHost));
  return out;
}

Result<std::vector<std::string>> SystemResolver::lookupAddr(std::string_view sAddress) {
  if (hasNul(sAddress)) return Error::make("lookup: the address holds a NUL character");
  const std::string s(sAddress);
  addrinfo hints{};
  // AI_NUMERICHOST rejects names, so this forward step never queries DNS.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* pai = nullptr;
  int rc = getaddrinfo(s.c_str(), nullptr, &hints, &pai);
  if (rc != 0 || pai == nullptr) return Error::make(fmt::format("lookup {}: unrecognized address", sAddress));
  char buf[NI_MAXHOST];
  // NI_NAMEREQD fails when no name exists, instead of echoing the numeric text back; only the
  // first name is returned.
  rc = getnameinfo(pai->ai_addr, pai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NAMEREQD);
  freeaddrinfo(pai);
  if (rc != 0) return Error::make(fmt::format("lookup {}: {}", sAddress, gaiText(rc)));
  return std::vector<std::string>{buf};
}

std::shared_ptr<Resolver> currentResolver() {
  std::lock_guard<std::mutex> lock(g_mutexResolver);
  if (!g_pResolver) g_pResolver = std::make_shared<SystemResolver>();
  return g_pResolver;
}

std::shared_ptr<Resolver> setResolver(std::shared_ptr<Resolver> pResolver) {
  std::lock_guard<std::mutex> lock(g_mutexResolver);
  // Before any install, the caller receives a fresh SystemResolver, so the result is never null.
  auto pOld = g_pResolver ? g_pResolver : std::make_shared<SystemResolver>();
  g_pResolver = pResolver ? std::move(pResolver) : std::make_shared<SystemResolver>();
  return pOld;
}

bool isLiteralIP(std::string_view s) {
  if (hasNul(s)) return false;
  const std::string sHost(s);
  unsigned char buf[16];
  // A 16-byte buffer holds an IPv6 address, the larger of the two forms.
  return inet_pton(AF_INET, sHost.c_str(), buf) == 1 || inet_pton(AF_INET6, sHost.c_str(), buf) == 1;
}

Result<std::unique_ptr<TcpStream>> dialTcp(std::string_view sHost, uint32_t uPort, NetDeadline tDeadline,
                                           const std::shared_ptr<CancelSignal>& pCancel) {
  if (hasNul(sHost)) return Error::make("dial tcp: the host name holds a NUL character");
  std::vector<std::string> asAddrs;
  if (isLiteralIP(sHost)) {
    asAddrs.emplace_back(sHost);
  } else {
    auto r = currentResolver()->lookupHost(sHost);
    if (!r) return Error::make(fmt::format("dial tcp {}: {}", joinHostPort(sHost, std::to_string(uPort)), r.error().text()));
    asAddrs = std::move(r.value());
  }
  Error errFirst;
  for (const auto& sAddr : asAddrs) {
    auto r = dialTcpAddress(sAddr, uPort, tDeadline, pCancel);
    if (r) return r;
    // Only the first failure is kept; later ones are dropped.
    if (!errFirst) errFirst = r.error();
    if (pCancel && pCancel->isCancelled()) break;
    // A default deadline never stops the loop early.
    if (tDeadline != NetDeadline{} && NetClock::now() >= tDeadline) break;
  }
  // "no address" is reached only when the resolver returned an empty list.
  return errFirst ? errFirst : Error::make(fmt::format("dial tcp {}: no address", joinHostPort(sHost, std::to_string(uPort))));
}

}  // namespace ostrelda
