// The loopback listener: socket, bind, listen, accept with a deadline.
#include "driver/net/LoopbackListener.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ostrelda {

namespace {

// The text always names port 0, the port requested before bind.
Error listenError(std::string_view sOp, int nErrno) {
  return Error::make(fmt::format("{} tcp 127.0.0.1:0: {}", sOp, std::strerror(nErrno)));
}

}  // namespace

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::listen() {
  // A non-blocking socket makes accept4 return EAGAIN instead of blocking, so every wait happens
  // in poll below.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return listenError("listen", errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t nLen = sizeof sa;
  // Port 0 lets the system pick the port; getsockname then reads back the port it chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &nLen) != 0) {
    // errno is saved first because close may change it.
    const int nErr = errno;
    ::close(fd);
    return listenError("listen", nErr);
  }
  return std::unique_ptr<LoopbackListener>(
      new LoopbackListener(fd, fmt::format("127.0.0.1:{}", ntohs(sa.sin_port))));
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() noexcept {
  if (m_fd >= 0) ::close(m_fd);
  // Setting -1 makes a second close, and the destructor's call, do nothing.
  m_fd = -1;
}

Result<std::unique_ptr<TcpStream>> LoopbackListener::accept(NetDeadline tDeadline, const CancelSignal* pCancel) {
  if (m_fd < 0) return Error::make(fmt::format("accept tcp {}: {}", m_sAddr, kClosedText));
  for (;;) {
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<TcpStream>(fd);
    const int nErr = errno;
    // An interrupt or an aborted pending connection is retried at once.
    if (nErr == EINTR || nErr == ECONNABORTED) continue;
    if (nErr != EAGAIN && nErr != EWOULDBLOCK) {
      return Error::make(fmt::format("accept tcp {}: {}", m_sAddr, std::strerror(nErr)));
    }
    // The cancel check comes after accept4, so a connection that is already queued wins over a
    // cancel.
    if (pCancel && pCancel->isCancelled()) return Error::make(fmt::format("accept tcp {}: {}", m_sAddr, kCanceledText));
    const auto tNow = NetClock::now();
    // A default deadline gives a single attempt at what is already queued.
    if (tDeadline == NetDeadline{} || tNow >= tDeadline) {
      return Error::make(fmt::format("accept tcp {}: {}", m_sAddr, kTimeoutText));
    }
    // ceil turns 0.3 ms left into 1 ms, not 0.
    const auto nMs = std::chrono::ceil<std::chrono::milliseconds>(tDeadline - tNow).count();
    pollfd ap[2] = {{m_fd, POLLIN, 0}, {pCancel ? pCancel->fd() : -1, POLLIN, 0}};
    // poll ignores a negative fd, so without pCancel only the listener is watched. Waits are
    // capped at 60 s, and every wake-up loops back to the deadline and cancel checks.
    const int n = ::poll(ap, 2, int(std::min<int64_t>(nMs, 60000)));
    if (n < 0 && errno != EINTR) return Error::make(fmt::format("accept tcp {}: {}", m_sAddr, std::strerror(errno)));
  }
}

}  // namespace ostrelda
