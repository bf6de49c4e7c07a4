/*
 * Implements TCP streams over non-blocking sockets, blocking only inside poll loops. Each
 * TcpStream holds one eventfd per direction, which the deadline setters and shutdownNow write to,
 * so a waiting read or write wakes and re-checks its atomic deadline and shut flag. A CancelSignal
 * adds a third descriptor that stays readable once cancelled. dialTcpAddress connects under the
 * same deadline and cancel rules and hands the connected descriptor to a TcpStream. Error texts
 * take the form "op tcp local->remote: reason", with the kind set for time-outs, end of stream and
 * lost connections.
 */
#include "driver/net/Stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ostrelda {
namespace {

int64_t toTicks(NetDeadline t) noexcept {
  // The default time_point maps to 0, the "no deadline" value kept in the atomic fields. Any other
  // deadline is stored as its raw tick count and rebuilt in waitReady, read and writeAll.
  return t == NetDeadline{} ? 0 : static_cast<int64_t>(t.time_since_epoch().count());
}

// The system's text for an errno value, first letter in lower case.
std::string errnoText(int nErrno) {
  char buf[256];
  // This strerror_r form returns a pointer that may point at buf or at a static text, so the text
  // is taken from p. Lowering the first letter turns "Connection reset by peer" into the
  // "connection reset by peer" that error texts use.
  const char* p = strerror_r(nErrno, buf, sizeof buf);
  std::string s = p ? p : "unknown error";
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string sockaddrText(const sockaddr_storage& ss, socklen_t len) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {};
  return joinHostPort(host, port);
}

std::string localAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrText(ss, len);
}

std::string remoteAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrText(ss, len);
}

void drain(int efd) noexcept {
  uint64_t u;
  // A read of a non-blocking eventfd takes its whole counter and resets it, so the next read fails
  // with EAGAIN and ends the loop; several wake-ups collapse into one.
  while (::read(efd, &u, sizeof u) > 0) {
  }
}

int pollMs(NetDeadline tDeadline) {
  // -1 makes poll wait without limit; a passed deadline gives 0, so poll checks once without
  // waiting.
  if (tDeadline == NetDeadline{}) return -1;
  auto d = tDeadline - NetClock::now();
  if (d <= NetClock::duration::zero()) return 0;
  // Rounding up keeps a deadline 0.3 ms away from becoming a 0 ms poll that would spin. The
  // 1,000,000 ms cap bounds only one poll; the caller's loop then checks the deadline again.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

}  // namespace

// ---- CancelSignal ----

CancelSignal::CancelSignal() { m_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

CancelSignal::~CancelSignal() {
  if (m_fd >= 0) ::close(m_fd);
}

void CancelSignal::cancel() noexcept {
  // The exchange lets only the first cancel write to the eventfd. waitReady and dialTcpAddress
  // poll that eventfd but never read it, so once written it stays readable for every wait.
  if (m_bCancelled.exchange(true, std::memory_order_acq_rel)) return;
  if (m_fd >= 0) {
    uint64_t u = 1;
    [[maybe_unused]] ssize_t n = ::write(m_fd, &u, sizeof u);
  }
}

// ---- TcpStream ----

TcpStream::TcpStream(int fd) : m_fd(fd) {
  // If eventfd fails the field stays -1: wake then does nothing and poll ignores the negative
  // descriptor, so waits still end at their deadline, only not early.
  m_efdRead = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_efdWrite = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int one = 1;
  setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The addresses are captured once here, so error texts can still name both ends after the
  // descriptor is closed.
  m_sLocal = localAddrOf(m_fd);
  m_sRemote = remoteAddrOf(m_fd);
}

TcpStream::~TcpStream() {
  close();
  if (m_efdRead >= 0) ::close(m_efdRead);
  if (m_efdWrite >= 0) ::close(m_efdWrite);
}

void TcpStream::wake(int efd) noexcept {
  if (efd < 0) return;
  uint64_t u = 1;
  [[maybe_unused]] ssize_t n = ::write(efd, &u, sizeof u);
}

void TcpStream::setReadDeadline(NetDeadline t) noexcept {
  // The store comes before the wake, so the woken waitReady loop reads the new deadline rather
  // than the old one.
  m_nReadDeadline.store(toTicks(t), std::memory_order_release);
  wake(m_efdRead);
}

void TcpStream::setWriteDeadline(NetDeadline t) noexcept {
  m_nWriteDeadline.store(toTicks(t), std::memory_order_release);
  wake(m_efdWrite);
}

void TcpStream::shutdownNow() noexcept {
  m_bShut.store(true, std::memory_order_release);
  // shutdown ends both directions and makes blocked system calls return. The descriptor stays
  // owned by this stream until close, so another thread's poll cannot land on a reused number.
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
  wake(m_efdRead);
  wake(m_efdWrite);
}

void TcpStream::close() noexcept {
  m_bShut.store(true, std::memory_order_release);
  if (m_fd >= 0) {
    ::close(m_fd);
    // Unlike shutdownNow, close writes to neither eventfd. Setting -1 turns a second close, such
    // as the destructor's after an explicit close, into a no-op.
    m_fd = -1;
  }
}

Error TcpStream::makeOpError(std::string_view sOp, std::string_view sReason, ErrorKind kind) const {
  return Error::make(kind, fmt::format("{} tcp {}->{}: {}", sOp, m_sLocal, m_sRemote, sReason));
}

Error TcpStream::makeErrnoError(std::string_view sOp, int nErrno) const {
  // Reset, broken pipe and aborted connection become ConnectionLost, which isConnectionLostError
  // tells apart from time-outs; every other errno becomes Other.
  const bool bLost = nErrno == ECONNRESET || nErrno == EPIPE || nErrno == ECONNABORTED;
  return makeOpError(sOp, errnoText(nErrno), bLost ? ErrorKind::ConnectionLost : ErrorKind::Other);
}

Error TcpStream::waitReady(short nEvents, bool bRead, std::string_view sOp) {
  const int efd = bRead ? m_efdRead : m_efdWrite;
  const std::atomic<int64_t>& deadline = bRead ? m_nReadDeadline : m_nWriteDeadline;
  for (;;) {
    // The checks run in this order on each pass: shut or closed, then cancellation, then a passed
    // deadline. So a shutdown is reported as closed even when the deadline has also passed.
    if (m_bShut.load(std::memory_order_acquire) || m_fd < 0) return makeOpError(sOp, kClosedText);
    if (m_pCancel && m_pCancel->isCancelled()) return makeOpError(sOp, kCanceledText);
    const int64_t nTicks = deadline.load(std::memory_order_acquire);
    const NetDeadline t = nTicks == 0 ? NetDeadline{} : NetDeadline(NetClock::duration(nTicks));
    if (nTicks != 0 && NetClock::now() >= t) return makeOpError(sOp, kTimeoutText, ErrorKind::Timeout);
    // The wake eventfd and the cancel descriptor sit beside the socket; poll ignores the -1 entry
    // used when no cancel signal is set.
    pollfd afd[3] = {{m_fd, nEvents, 0}, {efd, POLLIN, 0}, {m_pCancel ? m_pCancel->fd() : -1, POLLIN, 0}};
    const int rc = ::poll(afd, 3, pollMs(t));
    if (rc < 0) {
      // A signal that interrupts poll restarts the loop, which re-reads the flags and the deadline
      // before waiting again.
      if (errno == EINTR) continue;
      return makeErrnoError(sOp, errno);
    }
    // A wake-up only makes the loop look at the flags and the deadline again.
    if (afd[1].revents != 0) drain(efd);
    // Any event on the socket, POLLERR and POLLHUP included, returns success, and the caller's
    // next recv or send yields the data or the errno. A readable cancel descriptor alone falls
    // through; the next pass then reports the cancellation.
    if (afd[0].revents != 0) return {};  // ready, or an error the next call reports
  }
}

long TcpStream::tryRecv(void* p, size_t n) noexcept {
  for (;;) {
    ssize_t r = ::recv(m_fd, p, n, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

long TcpStream::trySend(const void* p, size_t n) noexcept {
  for (;;) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE in the
    // host process.
    ssize_t r = ::send(m_fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

Result<size_t> TcpStream::read(std::span<uint8_t> aby) {
  // An empty buffer returns 0 without touching the socket; this is the only way read gives no
  // bytes without an error.
  if (aby.empty()) return size_t{0};
  for (;;) {
    if (m_bShut.load(std::memory_order_acquire) || m_fd < 0) return makeOpError("read", kClosedText);
    // A passed deadline wins even over data already waiting.
    const int64_t nTicks = m_nReadDeadline.load(std::memory_order_acquire);
    if (nTicks != 0 && NetClock::now() >= NetDeadline(NetClock::duration(nTicks)))
      return makeOpError("read", kTimeoutText, ErrorKind::Timeout);
    long r = tryRecv(aby.data(), aby.size());
    if (r > 0) return static_cast<size_t>(r);
    // recv returns 0 only when the peer has closed its side, and that becomes the EndOfStream
    // error.
    if (r == 0) return Error::make(ErrorKind::EndOfStream, std::string(kEOFText));
    if (errno != EAGAIN && errno != EWOULDBLOCK) return makeErrnoError("read", errno);
    // EAGAIN means no data yet: wait for POLLIN under the read deadline, then loop and try recv
    // again.
    if (Error err = waitReady(POLLIN, true, "read")) return err;
  }
}

Error TcpStream::writeAll(std::span<const uint8_t> aby) {
  size_t nDone = 0;
  while (nDone < aby.size()) {
    if (m_bShut.load(std::memory_order_acquire) || m_fd < 0) return makeOpError("write", kClosedText);
    const int64_t nTicks = m_nWriteDeadline.load(std::memory_order_acquire);
    if (nTicks != 0 && NetClock::now() >= NetDeadline(NetClock::duration(nTicks)))
      return makeOpError("write", kTimeoutText, ErrorKind::Timeout);
    long r = trySend(aby.data() + nDone, aby.size() - nDone);
    // A partial send advances nDone and retries at once: 10,000 bytes sent as 6,000 and then 4,000
    // take two passes. Only a would-block result, or a zero return, leads to waiting for POLLOUT.
    if (r > 0) {
      nDone += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return makeErrnoError("write", errno);
    if (Error err = waitReady(POLLOUT, false, "write")) return err;
  }
  return {};
}

// ---- dialing ----

Result<std::unique_ptr<TcpStream>> dialTcpAddress(std::string_view sIP, uint32_t uPort, NetDeadline tDeadline,
                                                   const std::shared_ptr<CancelSignal>& pCancel) {
  // The system calls would cut a NUL-holding address short (and the text would carry it).
  if (sIP.find('\0') != std::string_view::npos) return Error::make("dial tcp: the address holds a NUL character");
  // The target text keeps IPv6 in brackets, so errors read like "dial tcp [fe80::1%eth0]:5432:
  // reason".
  const std::string sTarget = joinHostPort(sIP, std::to_string(uPort));
  auto fail = [&](std::string_view sReason, ErrorKind kind = ErrorKind::Other) {
    return Error::make(kind, fmt::format("dial tcp {}: {}", sTarget, sReason));
  };
  // Ports above 65535 would be cut short by the 16-bit htons conversion below, so they are refused
  // first.
  if (uPort > 65535) return fail("invalid port");

  sockaddr_storage ss{};
  socklen_t len = 0;
  const std::string sHost(sIP);
  auto* p4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* p6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // An address that inet_pton accepts as IPv4 is used directly. Anything else must parse as a
  // numeric IPv6 address, because AI_NUMERICHOST forbids a name lookup.
  if (inet_pton(AF_INET, sHost.c_str(), &p4->sin_addr) == 1) {
    p4->sin_family = AF_INET;
    p4->sin_port = htons(static_cast<uint16_t>(uPort));
    len = sizeof(sockaddr_in);
  } else {
    // IPv6, possibly with a zone ("fe80::1%eth0").
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* pai = nullptr;
    if (getaddrinfo(sHost.c_str(), nullptr, &hints, &pai) != 0 || pai == nullptr) return fail("invalid address");
    // The AF_INET6 result is copied whole, zone scope included. The port is set afterwards because
    // no service was given to getaddrinfo.
    std::memcpy(p6, pai->ai_addr, pai->ai_addrlen);
    len = static_cast<socklen_t>(pai->ai_addrlen);
    freeaddrinfo(pai);
    p6->sin6_port = htons(static_cast<uint16_t>(uPort));
  }

  // SOCK_NONBLOCK makes connect return at once, so the wait below can honour the deadline and the
  // cancel signal.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("socket: {}", errnoText(errno)));
  // Every failure path below closes the descriptor; on success ownership passes to the TcpStream.
  auto closeFd = [&] { ::close(fd); };

  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect. EINTR is handled the same way,
    // since the connection then also goes on in the background.
    if (errno != EINPROGRESS && errno != EINTR) {
      int e = errno;
      closeFd();
      return fail(fmt::format("connect: {}", errnoText(e)));
    }
    for (;;) {
      if (pCancel && pCancel->isCancelled()) {
        closeFd();
        return fail(kCanceledText);
      }
      if (tDeadline != NetDeadline{} && NetClock::now() >= tDeadline) {
        closeFd();
        return fail(kTimeoutText, ErrorKind::Timeout);
      }
      pollfd afd[2] = {{fd, POLLOUT, 0}, {pCancel ? pCancel->fd() : -1, POLLIN, 0}};
      int rc = ::poll(afd, 2, pollMs(tDeadline));
      if (rc < 0 && errno != EINTR) {
        int e = errno;
        closeFd();
        return fail(fmt::format("poll: {}", errnoText(e)));
      }
      // Writability or an error event ends the wait; the outcome is then read from SO_ERROR. A
      // poll time-out or EINTR loops back to the cancel and deadline checks.
      if (rc > 0 && afd[0].revents != 0) break;
    }
    int nSoErr = 0;
    socklen_t nLen = sizeof nSoErr;
    // SO_ERROR holds the connect's result: 0 for success, or an errno such as ECONNREFUSED, which
    // becomes "connect: connection refused".
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &nSoErr, &nLen) != 0) nSoErr = errno;
    if (nSoErr != 0) {
      closeFd();
      return fail(fmt::format("connect: {}", errnoText(nSoErr)));
    }
  }
  return std::make_unique<TcpStream>(fd);
}

// ---- classification ----

bool isTimeoutError(const Error& err) { return err.is(ErrorKind::Timeout); }

bool isEOFError(const Error& err) { return err.is(ErrorKind::EndOfStream); }

// End of stream counts as a lost connection, so callers asking whether the peer went away need not
// test both kinds.
bool isConnectionLostError(const Error& err) { return isEOFError(err) || err.is(ErrorKind::ConnectionLost); }

std::string joinHostPort(std::string_view sHost, std::string_view sPort) {
  if (sHost.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", sHost, sPort);
  return fmt::format("{}:{}", sHost, sPort);
}

}  // namespace ostrelda
