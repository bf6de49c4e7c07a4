// socketAddress: the endpoint of one outgoing stream, and address texts.
//
// A plain value, copied freely. String() is the text that every log line and
// error naming an endpoint shows; getHostString() is the host that the proxy
// decision and the CONNECT request use (a name when the endpoint was found
// by name, else the address).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelda {

struct NetOptions;

struct socketAddress {
  std::string m_sScheme;  // "socket", "https" or "http"
  bool m_bUseHTTPS = false;
  std::string m_sAddress;  // what is dialled: an IP address or a host name
  uint32_t m_uPort = 0;
  std::string m_sAddressAndPort;  // "address:port", IPv6 in brackets
  bool m_bLiteralIP = false;
  std::string m_sOriginalHostName;  // empty for a literal IP address
  std::string m_sResolvedHostName;  // empty for a literal IP address

  // "scheme:resolved/address:port", or "scheme:address:port" without a resolved name.
  std::string String() const;
  std::string getHostString() const { return m_sResolvedHostName.empty() ? m_sAddress : m_sResolvedHostName; }
};

socketAddress newSocketAddress(std::string_view sScheme, std::string_view sAddress, uint32_t uPort, bool bLiteralIP,
                               std::string_view sOriginalHostName, std::string_view sResolvedHostName);

// Literal when sAddress is an IPv4 or IPv6 address; otherwise both host names are sAddress.
socketAddress parseSocketAddress(std::string_view sScheme, std::string_view sAddress, uint32_t uPort);

// The endpoint of one database connect attempt for a discovered address:
// sRecordHostName is the name that was looked up (equal to sRecordAddress
// when the host parameter was an IP address). "https" when uPort is the
// https_port parameter, else "socket".
socketAddress makeDatabaseSocketAddress(const NetOptions& params, std::string_view sRecordHostName,
                                        std::string_view sRecordAddress, uint32_t uPort);

// Host and port parts of "host:port" / "[v6]:port"; empty parts when the
// text cannot be split.
std::string hostFromAddr(std::string_view sAddr);
std::string portFromAddr(std::string_view sAddr);

}  // namespace ostrelda
