// TCP streams: deadlines, cancellation from another thread, end of stream
// versus reset versus time-out, no SIGPIPE, descriptor flags, dialing.
#include <fcntl.h>
#include <netinet/tcp.h>

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/net/HttpUtil.h"
#include "driver/net/Resolver.h"
#include "driver/net/SocketAddress.h"
#include "driver/net/Stream.h"
#include "tests/net/NetFixtures.h"
#include "tests/support/ThreadWaits.h"
#include "tests/support/TimeScale.h"

namespace ostrelda {
namespace {

using namespace std::chrono_literals;
using nettest::ScriptedServer;

std::unique_ptr<TcpStream> dialLoopback(uint16_t uPort) {
  auto r = dialTcp("127.0.0.1", uPort, NetClock::now() + testsupport::hangGuard(), nullptr);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r ? std::move(r.value()) : nullptr;
}

// Waits for one byte from the client, then answers: at once, or once thread
// nReader (its reader) sleeps on its socket.
void answerAfterAByte(int fd, const std::string& sAnswer, std::optional<pid_t> nReader = std::nullopt) {
  char c;
  if (recv(fd, &c, 1, 0) != 1) return;
  if (nReader) {
    EXPECT_TRUE(testsupport::waitUntilItWaitsOnItsSockets(*nReader)) << "the read did not wait";
  }
  nettest::sendAll(fd, sAnswer);
  nettest::readUntil(fd, "never");  // keep open until the client closes
}

TEST(TcpStream, ReadDeadlinePassesAndTheStreamStaysUsable) {
  // The server answers only after the client's second byte, which the client
  // sends after its read has timed out.
  ScriptedServer srv([](int fd) {
    char c;
    if (recv(fd, &c, 1, 0) == 1) answerAfterAByte(fd, "x");
  });
  auto s = dialLoopback(srv.port());
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->writeAll(asBytes("g")));
  uint8_t buf[8];
  s->setReadDeadline(NetClock::now() + 50ms);
  auto r = s->read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isTimeoutError(r.error())) << r.error().text();
  EXPECT_FALSE(isConnectionLostError(r.error()));
  EXPECT_NE(r.error().text().find("read tcp 127.0.0.1:"), std::string::npos) << r.error().text();

  s->setReadDeadline(NetDeadline{});
  ASSERT_FALSE(s->writeAll(asBytes("h")));
  r = s->read(buf);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), 1u);
  EXPECT_EQ(buf[0], 'x');
}

TEST(TcpStream, DeadlineSetFromAnotherThreadEndsABlockedReadAtOnceAndNeverALaterOne) {
  const pid_t nClient = testsupport::threadId();
  ScriptedServer srv([nClient](int fd) {
    // Second phase: after the client's byte, answer once its read waits.
    answerAfterAByte(fd, "y", nClient);
  });
  auto s = dialLoopback(srv.port());
  ASSERT_TRUE(s);

  // Nothing arrives until the client writes: only the deadline ends the read.
  const Error errRead = nettest::readEndedByADeadlineFromAnotherThread(*s);
  EXPECT_TRUE(isTimeoutError(errRead)) << errRead.text();

  // The interrupt belonged to that read: a later read with no deadline waits
  // for its data, even though the wake-up signal may still be pending.
  s->setReadDeadline(NetDeadline{});
  s->setReadDeadline(NetClock::now() - 1s);  // another stale wake-up ...
  s->setReadDeadline(NetDeadline{});         // ... then removed again
  ASSERT_FALSE(s->writeAll(asBytes("g")));
  uint8_t buf[8];
  auto r = s->read(buf);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(buf[0], 'y');
}

TEST(TcpStream, ShutdownFromAnotherThreadEndsBlockedRead) {
  ScriptedServer srv([](int fd) { nettest::readUntil(fd, "never"); });
  auto s = dialLoopback(srv.port());
  ASSERT_TRUE(s);
  const pid_t nClient = testsupport::threadId();
  std::thread t([&] {
    EXPECT_TRUE(testsupport::waitUntilItWaitsOnItsSockets(nClient)) << "the read did not block";
    s->shutdownNow();
  });
  uint8_t buf[8];
  auto r = s->read(buf);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find(kClosedText), std::string::npos) << r.error().text();
  EXPECT_FALSE(isTimeoutError(r.error()));
}

TEST(TcpStream, EndOfStreamResetAndTimeoutAreDistinct) {
  {
    ScriptedServer srv([](int) {});  // closes at once
    auto s = dialLoopback(srv.port());
    ASSERT_TRUE(s);
    uint8_t buf[8];
    s->setReadDeadline(NetClock::now() + testsupport::hangGuard());
    auto r = s->read(buf);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isEOFError(r.error())) << r.error().text();
    EXPECT_TRUE(isConnectionLostError(r.error()));
    EXPECT_FALSE(isTimeoutError(r.error()));
  }
  {
    // The reset comes after the client's first byte: a reset while the
    // client still completes its connect fails the dial instead.
    ScriptedServer srv([](int fd) {
      char c;
      if (recv(fd, &c, 1, 0) != 1) return;
      linger l{1, 0};  // close with a reset
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    auto s = dialLoopback(srv.port());
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->writeAll(asBytes("g")));
    uint8_t buf[8];
    s->setReadDeadline(NetClock::now() + testsupport::hangGuard());
    auto r = s->read(buf);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("connection reset by peer"), std::string::npos) << r.error().text();
    EXPECT_TRUE(isConnectionLostError(r.error()));
    EXPECT_FALSE(isTimeoutError(r.error()));
  }
}

TEST(TcpStream, WritingToAClosedPeerFailsWithoutSigpipe) {
  ScriptedServer srv([](int) {});
  auto s = dialLoopback(srv.port());
  ASSERT_TRUE(s);
  // The peer's close has arrived (the read ends with the end of the stream)
  // before the writes start.
  uint8_t buf[8];
  s->setReadDeadline(NetClock::now() + testsupport::hangGuard());
  auto r = s->read(buf);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(isEOFError(r.error())) << r.error().text();
  std::vector<uint8_t> aby(64 * 1024, 'z');
  s->setWriteDeadline(NetClock::now() + testsupport::hangGuard());
  Error err;
  for (int i = 0; i < 50 && !err; ++i) err = s->writeAll(aby);  // SIGPIPE would end the test program here
  ASSERT_TRUE(err);
  EXPECT_TRUE(isConnectionLostError(err)) << err.text();
}

TEST(TcpStream, SocketIsCloseOnExecWithNoDelay) {
  ScriptedServer srv([](int fd) { nettest::readUntil(fd, "never"); });
  auto s = dialLoopback(srv.port());
  ASSERT_TRUE(s);
  EXPECT_NE(fcntl(s->fd(), F_GETFD) & FD_CLOEXEC, 0);
  int n = 0;
  socklen_t len = sizeof n;
  ASSERT_EQ(getsockopt(s->fd(), IPPROTO_TCP, TCP_NODELAY, &n, &len), 0);
  EXPECT_NE(n, 0);
  EXPECT_EQ(s->remoteAddr(), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(hostFromAddr(s->localAddr()), "127.0.0.1");
}

TEST(Dial, RefusedAndCancelledAndResolvedByAReplaceableResolver) {
  const uint16_t uClosed = nettest::freeLoopbackPort();
  auto r = dialTcp("127.0.0.1", uClosed, NetClock::now() + testsupport::hangGuard(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dial tcp 127.0.0.1:" + std::to_string(uClosed) + ": connect: connection refused");

  auto pCancel = std::make_shared<CancelSignal>();
  pCancel->cancel();
  ScriptedServer srv([](int fd) { nettest::readUntil(fd, "never"); });
  r = dialTcp("127.0.0.1", srv.port(), NetDeadline{}, pCancel);
  // A non-blocking connect is in progress when it returns, even to loopback:
  // the signal ends the dial before its first wait.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find(kCanceledText), std::string::npos) << r.error().text();

  struct FakeResolver : Resolver {
    Result<std::vector<std::string>> lookupHost(std::string_view sHost) override {
      if (sHost == "db.test") return std::vector<std::string>{"127.0.0.1"};
      return Error::make(fmt::format("lookup {}: no such host", sHost));
    }
    Result<std::vector<std::string>> lookupAddr(std::string_view) override { return Error::make("none"); }
  };
  auto pOld = setResolver(std::make_shared<FakeResolver>());
  r = dialTcp("db.test", srv.port(), NetClock::now() + testsupport::hangGuard(), nullptr);
  EXPECT_TRUE(r.ok()) << r.error().text();
  r = dialTcp("other.test", srv.port(), NetClock::now() + testsupport::hangGuard(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dial tcp other.test:" + std::to_string(srv.port()) + ": lookup other.test: no such host");
  setResolver(pOld);

  // A NUL byte never cuts a name short into another host (here: loopback).
  using namespace std::string_view_literals;
  EXPECT_FALSE(isLiteralIP("127.0.0.1\0.evil"sv));
  for (std::string_view sHost : {"127.0.0.1\0.evil"sv, "db.test\0.evil"sv}) {
    r = dialTcp(sHost, srv.port(), NetClock::now() + testsupport::hangGuard(), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "dial tcp: the host name holds a NUL character");
  }
  EXPECT_FALSE(dialTcpAddress("127.0.0.1\0x"sv, srv.port(), NetClock::now() + testsupport::hangGuard(), nullptr).ok());
  EXPECT_FALSE(SystemResolver().lookupHost("localhost\0.evil"sv).ok());
}

}  // namespace
}  // namespace ostrelda
