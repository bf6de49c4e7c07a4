/*
 * Builds the socketAddress values that name each outgoing endpoint, and splits "host:port" texts
 * into their parts. Every constructor goes through newSocketAddress, which sets the HTTPS flag and
 * the bracketed address-and-port text. The host and port helpers share one parser and give empty
 * text when it refuses the input.
 */
#include "driver/net/SocketAddress.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "driver/net/Resolver.h"
#include "driver/net/Stream.h"
#include "driver/net/NetOptions.h"

namespace ostrelda {

std::string socketAddress::String() const {
  if (m_sResolvedHostName.empty()) return fmt::format("{}:{}", m_sScheme, m_sAddressAndPort);
  return fmt::format("{}:{}/{}", m_sScheme, m_sResolvedHostName, m_sAddressAndPort);
}

socketAddress newSocketAddress(std::string_view sScheme, std::string_view sAddress, uint32_t uPort, bool bLiteralIP,
                               std::string_view sOriginalHostName, std::string_view sResolvedHostName) {
  socketAddress a;
  a.m_sScheme = sScheme;
  // Only the exact scheme "https" turns HTTPS on; "http" and "socket" leave it off.
  a.m_bUseHTTPS = sScheme == "https";
  a.m_sAddress = sAddress;
  a.m_uPort = uPort;
  a.m_sAddressAndPort = joinHostPort(sAddress, std::to_string(uPort));
  a.m_bLiteralIP = bLiteralIP;
  a.m_sOriginalHostName = sOriginalHostName;
  a.m_sResolvedHostName = sResolvedHostName;
  return a;
}

socketAddress parseSocketAddress(std::string_view sScheme, std::string_view sAddress, uint32_t uPort) {
  if (isLiteralIP(sAddress)) return newSocketAddress(sScheme, sAddress, uPort, true, "", "");
  return newSocketAddress(sScheme, sAddress, uPort, false, sAddress, sAddress);
}

socketAddress makeDatabaseSocketAddress(const NetOptions& params, std::string_view sRecordHostName,
                                        std::string_view sRecordAddress, uint32_t uPort) {
  const char* pcScheme = uPort == params.M_uHTTPSPort ? "https" : "socket";
  // Equal texts mean no name was looked up, so the endpoint is a literal address with both names
  // empty. Otherwise the original name comes from the host parameter and the resolved name from
  // the record.
  if (sRecordHostName == sRecordAddress) return newSocketAddress(pcScheme, sRecordAddress, uPort, true, "", "");
  return newSocketAddress(pcScheme, sRecordAddress, uPort, false, params.M_sHostName, sRecordHostName);
}

namespace {

// net.SplitHostPort rules: "host:port" with exactly one colon, or
// "[host]:port"; brackets elsewhere are refused.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  // The last colon separates the port. "[::1]:80" gives host "::1" and port "80". "[::1]" is
  // refused because its last colon lies inside the brackets and nothing follows "]". An empty
  // port, as in "host:", is accepted.
  const size_t i = s.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view sHost;
  if (!s.empty() && s[0] == '[') {
    const size_t j = s.find(']');
    if (j == std::string_view::npos) return std::nullopt;
    if (j + 1 == s.size() || j + 1 != i) return std::nullopt;  // missing port or text after ']'
    sHost = s.substr(1, j - 1);
  } else {
    sHost = s.substr(0, i);
    if (sHost.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (sHost.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  std::string_view sPort = s.substr(i + 1);
  if (sPort.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(sHost), std::string(sPort));
}

}  // namespace

std::string hostFromAddr(std::string_view sAddr) {
  auto r = splitHostPort(sAddr);
  return r ? r->first : std::string();
}

std::string portFromAddr(std::string_view sAddr) {
  auto r = splitHostPort(sAddr);
  return r ? r->second : std::string();
}

}  // namespace ostrelda
