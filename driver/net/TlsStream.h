// The TLS client over a TcpStream.
//
// Settings: the lowest protocol version to accept (TLS 1.0 and 1.1 run at
// security level 0), optionally one cipher suite by IANA code (a suite of
// TLS 1.2 and before also caps the highest version at TLS 1.2; a TLS 1.3
// suite raises the lowest to TLS 1.3), no server name sent, no client
// certificate, and no verification by the TLS library: the driver judges the
// server's certificates itself after the handshake. An unexpected end of
// the stream without close_notify reads as the end of the stream.
//
// All socket I/O goes through a BIO of our own over the non-blocking socket
// (send with MSG_NOSIGNAL), so TLS writes never raise SIGPIPE; waits follow
// the TcpStream's deadlines and wake-ups (see Stream.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "driver/net/Stream.h"

namespace ostrelda {

struct TlsClientSettings {
  uint16_t uMinVersion = 0x0303;          // 0x0301 .. 0x0304
  std::vector<uint16_t> auCipherSuites;  // empty: the library's default list
};

// One cipher suite the TLS client can be told to use.
struct TlsCipherSuiteName {
  uint16_t uCode;             // IANA code
  std::string_view sIANA;     // standard name
  std::string_view sOpenSSL;  // the TLS library's name
  bool bTLS13;                // a TLS 1.3 suite
};

// The suite for an IANA code, or none when the client does not know it.
std::optional<TlsCipherSuiteName> findTlsCipherSuite(uint16_t uCode);
// All suites the client knows, for tests and descriptions.
std::span<const TlsCipherSuiteName> tlsCipherSuites();
// "TLSv1.2" style name of a protocol code, or "0x%04X".
std::string tlsVersionName(uint16_t uVersion);

class TlsStream final : public Stream {
 public:
  ~TlsStream() override;

  // Runs the client handshake over tcp until tDeadline (none: no bound of
  // its own) or the cancel signal. On failure tcp is closed.
  static Result<std::unique_ptr<TlsStream>> handshake(std::unique_ptr<TcpStream> tcp, const TlsClientSettings& settings,
                                                      NetDeadline tDeadline,
                                                      const std::shared_ptr<CancelSignal>& pCancel);

  Result<size_t> read(std::span<uint8_t> aby) override;
  Error writeAll(std::span<const uint8_t> aby) override;
  void setReadDeadline(NetDeadline t) noexcept override { m_tcp->setReadDeadline(t); }
  void setWriteDeadline(NetDeadline t) noexcept override { m_tcp->setWriteDeadline(t); }
  void shutdownNow() noexcept override { m_tcp->shutdownNow(); }
  void close() noexcept override;
  bool isTLS() const noexcept override { return true; }
  TlsConnectionInfo tlsInfo() const override { return m_info; }
  std::vector<X509Ptr> peerCertificates() const override;
  std::string localAddr() const override { return m_tcp->localAddr(); }
  std::string remoteAddr() const override { return m_tcp->remoteAddr(); }

 private:
  explicit TlsStream(std::unique_ptr<TcpStream> tcp);
  // Turns an SSL result into a wait (nil) or a final error.
  Error handleSslResult(int nRet, bool bRead, std::string_view sOp);

  std::unique_ptr<TcpStream> m_tcp;
  SSL* m_ssl = nullptr;
  int m_nLastErrno = 0;                     // set by the BIO on a failed socket call
  TlsConnectionInfo m_info;

  friend struct TlsBio;
};

}  // namespace ostrelda
