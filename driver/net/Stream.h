// Byte streams to other machines: plain TCP and TLS over it.
//
// Every connection the driver opens is a Stream. A Stream reads and writes
// with deadlines, may be woken from another thread, and never raises
// SIGPIPE in the host process. Rules:
//  - read() returns at least one byte or an error; the end of the stream is
//    the error "EOF" (isEOFError).
//  - writeAll() writes every byte or returns an error.
//  - A read waits until the read deadline, a write until the write deadline
//    (a default time_point: no deadline). A passed deadline fails the call
//    with a text ending in "i/o timeout" (isTimeoutError); the stream stays
//    usable and a later read with a new deadline may continue.
//  - setReadDeadline / setWriteDeadline may be called from any thread: a
//    blocked call re-checks its deadline at once, so a deadline set to now
//    ends a blocked read within milliseconds. A wake-up only ever makes a
//    call re-check its own deadline, so a signal meant for an earlier read
//    cannot fail a later one.
//  - shutdownNow() may be called from any thread: blocked and later calls
//    fail with "use of closed network connection"; the descriptor stays
//    open until close() or destruction by the owner.
//  - One reader and one writer at a time; for a TLS stream, reads and writes
//    come from one thread at a time (the TLS engine is not shared).
// Peer resets and broken pipes are reported with "connection reset by peer"
// and "broken pipe" (isConnectionLostError), distinct from a time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "base/Error.h"

namespace ostrelda {

using NetClock = std::chrono::steady_clock;
using NetDeadline = NetClock::time_point;  // default-constructed: none

// A one-way cancellation flag that can be polled together with sockets.
// Once cancelled it stays cancelled. Thread-safe.
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void cancel() noexcept;
  bool isCancelled() const noexcept { return m_bCancelled.load(std::memory_order_acquire); }
  int fd() const noexcept { return m_fd; }  // readable once cancelled; -1 if none could be made

 private:
  std::atomic<bool> m_bCancelled{false};
  int m_fd = -1;
};

struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// What a finished TLS handshake negotiated.
struct TlsConnectionInfo {
  uint16_t uVersion = 0;      // 0x0301 TLS 1.0 .. 0x0304 TLS 1.3
  uint16_t uCipherSuite = 0;  // IANA code
  std::string sCipherName;    // standard (IANA) name
};

class Stream {
 public:
  virtual ~Stream() = default;

  virtual Result<size_t> read(std::span<uint8_t> aby) = 0;
  virtual Error writeAll(std::span<const uint8_t> aby) = 0;

  virtual void setReadDeadline(NetDeadline t) noexcept = 0;
  virtual void setWriteDeadline(NetDeadline t) noexcept = 0;
  void setDeadline(NetDeadline t) noexcept {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  virtual void shutdownNow() noexcept = 0;
  virtual void close() noexcept = 0;

  virtual bool isTLS() const noexcept { return false; }
  // Only for a TLS stream after its handshake.
  virtual TlsConnectionInfo tlsInfo() const { return {}; }
  // The server's certificates in the order sent (first: its own); each call
  // hands out new references.
  virtual std::vector<X509Ptr> peerCertificates() const { return {}; }

  // "host:port" texts ("[::1]:1025" for IPv6); empty when unknown.
  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;
};

// A connected, non-blocking TCP socket (TCP_NODELAY, close-on-exec).
class TcpStream final : public Stream {
 public:
  // Takes ownership of a connected socket descriptor.
  explicit TcpStream(int fd);
  ~TcpStream() override;

  Result<size_t> read(std::span<uint8_t> aby) override;
  Error writeAll(std::span<const uint8_t> aby) override;
  void setReadDeadline(NetDeadline t) noexcept override;
  void setWriteDeadline(NetDeadline t) noexcept override;
  void shutdownNow() noexcept override;
  void close() noexcept override;
  std::string localAddr() const override { return m_sLocal; }
  std::string remoteAddr() const override { return m_sRemote; }

  // While set, every wait also ends (with "operation was canceled") once the
  // signal is cancelled. Used during connect and handshake. Not thread-safe.
  void setCancelSignal(std::shared_ptr<CancelSignal> pCancel) { m_pCancel = std::move(pCancel); }

  // For the TLS layer: one non-blocking attempt. Returns the byte count,
  // 0 for the end of the stream (recv), or -1 with errno (EAGAIN: would block).
  long tryRecv(void* p, size_t n) noexcept;
  long trySend(const void* p, size_t n) noexcept;

  // Waits until the socket is ready for the events (POLLIN/POLLOUT), using
  // the read (bRead) or write deadline and wake-up. sOp names the operation
  // in error texts ("read", "write").
  Error waitReady(short nEvents, bool bRead, std::string_view sOp);

  // "read tcp LOCAL->REMOTE: " + reason, the form of every socket error.
  Error makeOpError(std::string_view sOp, std::string_view sReason, ErrorKind kind = ErrorKind::Other) const;
  Error makeErrnoError(std::string_view sOp, int nErrno) const;

  int fd() const noexcept { return m_fd; }

 private:
  void wake(int efd) noexcept;

  int m_fd = -1;
  int m_efdRead = -1;   // wakes a blocked read (deadline change or shutdown)
  int m_efdWrite = -1;  // wakes a blocked write
  std::atomic<int64_t> m_nReadDeadline{0};  // steady_clock ticks; 0: none
  std::atomic<int64_t> m_nWriteDeadline{0};
  std::atomic<bool> m_bShut{false};
  std::shared_ptr<CancelSignal> m_pCancel;
  std::string m_sLocal;
  std::string m_sRemote;
};

// Dials TCP to the numeric address and port, with a time-out (0 ms: none)
// and an optional cancel signal. Errors read "dial tcp ADDR:PORT: reason".
Result<std::unique_ptr<TcpStream>> dialTcpAddress(std::string_view sIP, uint32_t uPort, NetDeadline tDeadline,
                                                   const std::shared_ptr<CancelSignal>& pCancel);

// The texts of the network errors. Code tells them apart by their kind
// (ErrorKind: Timeout, EndOfStream, ConnectionLost), never by the text.
inline constexpr std::string_view kTimeoutText = "i/o timeout";
inline constexpr std::string_view kEOFText = "EOF";
inline constexpr std::string_view kClosedText = "use of closed network connection";
inline constexpr std::string_view kCanceledText = "operation was canceled";

bool isTimeoutError(const Error& err);
bool isEOFError(const Error& err);
// The peer ended the connection: end of stream, reset or broken pipe.
bool isConnectionLostError(const Error& err);

// "host:port", the host in brackets when it contains a colon.
std::string joinHostPort(std::string_view sHost, std::string_view sPort);

}  // namespace ostrelda
