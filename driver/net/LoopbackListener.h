// A TCP listener on 127.0.0.1 with a port chosen by the system, for the one
// redirect of the browser logon.
//
// accept() waits until the deadline (a default time point: no wait beyond
// what is already queued) and hands out a non-blocking TcpStream; a passed
// deadline fails with a text ending in "i/o timeout". close() may be called
// once the caller is done; whatever connects later is refused. Only the
// loopback interface is ever bound, so nothing off this machine can reach
// the listener.
#pragma once

#include <memory>
#include <string>

#include "driver/net/Stream.h"
#include "base/Error.h"

namespace ostrelda {

class LoopbackListener {
 public:
  static Result<std::unique_ptr<LoopbackListener>> listen();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // "127.0.0.1:PORT".
  const std::string& addr() const { return m_sAddr; }
  // A cancelled pCancel (optional) ends the wait with "operation was canceled".
  Result<std::unique_ptr<TcpStream>> accept(NetDeadline tDeadline, const CancelSignal* pCancel = nullptr);
  void close() noexcept;

 private:
  explicit LoopbackListener(int fd, std::string sAddr) : m_fd(fd), m_sAddr(std::move(sAddr)) {}
  int m_fd = -1;
  std::string m_sAddr;
};

}  // namespace ostrelda
