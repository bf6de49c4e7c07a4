// Fixtures for the connection tests: a stand-in security session, a stream
// that calls itself TLS over a loopback TCP socket (for WebSocket framing
// without a TLS server), a scripted peer thread with a listening socket, and
// parcel/message builders for responses.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/net/Stream.h"
#include "driver/net/WebSocketFrame.h"
#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Framing.h"
#include "driver/session/OstreldaConnection.h"
#include "tests/support/SessionStart.h"
#include "tests/support/TimeScale.h"
#include "security/Ostvsso.h"

namespace ostrelda::conntest {

inline Bytes unwrap(Result<Bytes> r) {
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r).value() : Bytes();
}

inline uint16_t get16(ByteView a, size_t n) { return uint16_t(a[n] << 8 | a[n + 1]); }
inline uint32_t get32(ByteView a, size_t n) {
  return uint32_t(a[n]) << 24 | uint32_t(a[n + 1]) << 16 | uint32_t(a[n + 2]) << 8 | a[n + 3];
}
inline uint64_t get64(ByteView a, size_t n) { return uint64_t(get32(a, n)) << 32 | get32(a, n + 4); }

inline void put16(Bytes& a, uint16_t u) {
  a.push_back(uint8_t(u >> 8));
  a.push_back(uint8_t(u));
}
inline void put32(Bytes& a, uint32_t u) {
  put16(a, uint16_t(u >> 16));
  put16(a, uint16_t(u));
}
inline void put64(Bytes& a, uint64_t u) {
  put32(a, uint32_t(u >> 32));
  put32(a, uint32_t(u));
}
inline void putText(Bytes& a, std::string_view s) { a.insert(a.end(), s.begin(), s.end()); }

inline Bytes successParcel(uint16_t uStatement, uint32_t uActivityCount, uint16_t uWarningCode,
                           std::string_view sWarning, uint16_t uActivityType = 1, uint16_t uFieldCount = 0) {
  Bytes b;
  put16(b, uStatement);
  put32(b, uActivityCount);
  put16(b, uWarningCode);
  put16(b, uFieldCount);
  put16(b, uActivityType);
  put16(b, uint16_t(sWarning.size()));
  putText(b, sWarning);
  return unwrap(makeParcel(PCLSUCCESS, {b}));
}

inline Bytes errorParcel(uint16_t uFlavor, uint16_t uStatement, uint16_t uCode, std::string_view sText) {
  Bytes b;
  put16(b, uStatement);
  put16(b, 0);
  put16(b, uCode);
  put16(b, uint16_t(sText.size()));
  putText(b, sText);
  return unwrap(makeParcel(uFlavor, {b}));
}

struct StatusItem {
  uint16_t uType;
  Bytes abyBody;
};
inline StatusItem warningItem(uint16_t uCode, std::string_view sText, uint16_t uComponent = 7) {
  Bytes b;
  put16(b, uCode);
  put16(b, uComponent);
  put32(b, uint32_t(sText.size()));
  putText(b, sText);
  return {1, b};
}
inline Bytes statementStatusParcel(uint8_t uStatus, uint32_t uStatement, uint16_t uActivityType,
                                   uint64_t uActivityCount, const std::vector<StatusItem>& items = {}) {
  Bytes b;
  b.push_back(uStatus);
  b.push_back(2);  // response mode
  put16(b, 0);
  put32(b, uStatement);
  put16(b, 0);
  put16(b, uActivityType);
  put64(b, uActivityCount);
  put32(b, 3);  // field count
  put32(b, 0);
  for (const StatusItem& it : items) {
    put16(b, it.uType);
    put32(b, uint32_t(it.abyBody.size()));
    b.insert(b.end(), it.abyBody.begin(), it.abyBody.end());
  }
  return unwrap(makeParcel(PCLSTMTSTATUS, {b}));
}

// A response message (class Response) holding the parcels.
inline Bytes responseMessage(uint8_t uKind, std::initializer_list<ByteView> parcels, uint32_t uRequestNumber = 0,
                             uint8_t byHeader5 = 0) {
  Bytes m = unwrap(makeMessage(kMessageClassResponse, uKind, 77, 0, uRequestNumber, kCharsetCodeUTF8, parcels));
  m[5] = byHeader5;
  return m;
}

// ---- stand-in security session ----
// Wrap output: 0xA5, the confidentiality flag, the QOP (4 bytes), then the
// input XOR 0x5A. Unwrap checks and reverses it.
inline Bytes standInWrap(int nConf, uint32_t uQop, ByteView in) {
  Bytes out{0xA5, uint8_t(nConf)};
  put32(out, uQop);
  for (uint8_t b : in) out.push_back(b ^ 0x5A);
  return out;
}
inline std::optional<Bytes> standInUnwrap(ByteView in) {
  if (in.size() < 6 || in[0] != 0xA5) return std::nullopt;
  Bytes out;
  for (size_t i = 6; i < in.size(); ++i) out.push_back(in[i] ^ 0x5A);
  return out;
}

class StandInSecurity : public sec::Ostvsso {
 public:
  std::string FormatAvailableMechs() const override { return "default= mechs=[]"; }
  sec::QzgssStatus GssAppendCommonMechsList(ByteView) override { return sec::qzgssOk(); }
  sec::QzgssStatus GssCall(ByteView in, Bytes* pOut) override {
    *pOut = Bytes(in.begin(), in.end());
    return {m_uCallMajor, 0, m_uCallMajor > 1 ? Error::make("stand-in GssCall failed") : Error()};
  }
  bool GssGenCredFromLogon() override { return false; }
  sec::QzgssStatus GssGetActualMechName(std::string* ps) override {
    *ps = "QZ2";
    return sec::qzgssOk();
  }
  sec::QzgssStatus GssInit(std::string_view, std::string_view, std::string_view, uint32_t* pu) override {
    *pu = 0;
    return sec::qzgssOk();
  }
  sec::QzgssStatus GssSetGtwNegomechLevel(uint32_t) override { return sec::qzgssOk(); }
  sec::QzgssStatus GssSetMechCharSet(uint8_t) override { return sec::qzgssOk(); }
  sec::QzgssStatus GssSetUserMechInfo(std::string_view, std::string_view) override { return sec::qzgssOk(); }
  sec::QzgssStatus GssTerm() override {
    ++m_nTerms;
    return sec::qzgssOk();
  }
  sec::QzgssStatus GssUnwrap(ByteView in, int* pnConf, uint32_t* puQop, Bytes* pOut) override {
    std::optional<Bytes> out = standInUnwrap(in);
    if (!out) return {sec::kMajorDefectiveToken, 0, Error::make("stand-in unwrap refused the token")};
    *pnConf = in[1];
    *puQop = get32(in, 2);
    *pOut = std::move(*out);
    return sec::qzgssOk();
  }
  sec::QzgssStatus GssWrap(int nConf, uint32_t uQop, ByteView in, int* pnConf, Bytes* pOut) override {
    *pnConf = nConf;
    *pOut = standInWrap(nConf, uQop, in);
    return sec::qzgssOk();
  }

  uint32_t m_uCallMajor = 0;
  std::atomic<int> m_nTerms{0};
};

// A loopback TCP stream that reports itself as TLS, so the connection frames
// its messages for the WebSocket.
class FramedTcpStream final : public Stream {
 public:
  explicit FramedTcpStream(std::unique_ptr<Stream> inner) : m_inner(std::move(inner)) {}
  Result<size_t> read(std::span<uint8_t> aby) override { return m_inner->read(aby); }
  Error writeAll(std::span<const uint8_t> aby) override { return m_inner->writeAll(aby); }
  void setReadDeadline(NetDeadline t) noexcept override { m_inner->setReadDeadline(t); }
  void setWriteDeadline(NetDeadline t) noexcept override { m_inner->setWriteDeadline(t); }
  void shutdownNow() noexcept override { m_inner->shutdownNow(); }
  void close() noexcept override { m_inner->close(); }
  bool isTLS() const noexcept override { return true; }
  std::string localAddr() const override { return m_inner->localAddr(); }
  std::string remoteAddr() const override { return m_inner->remoteAddr(); }

 private:
  std::unique_ptr<Stream> m_inner;
};

// The receive bound of the peer's sockets: the hang guard, so a failing test
// never hangs.
inline timeval peerReceiveBound() {
  const auto ms = testsupport::hangGuard().count();
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

// One moment of a script that another thread waits for (a message read, say).
class Event {
 public:
  void set() {
    const std::lock_guard<std::mutex> lock(m_mu);
    m_bSet = true;
    m_cv.notify_all();
  }
  // False when the event has not come within the hang guard.
  bool wait() {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, testsupport::hangGuard(), [this] { return m_bSet; });
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_bSet = false;
};

// The peer's side of one accepted socket (blocking, with the receive bound).
class PeerSocket {
 public:
  explicit PeerSocket(int fd, bool bWebSocket) : m_fd(fd), m_bWebSocket(bWebSocket) {
    const timeval tv = peerReceiveBound();
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~PeerSocket() { closeNow(); }

  bool readExact(uint8_t* p, size_t n) {
    size_t nDone = 0;
    while (nDone < n) {
      ssize_t r = ::recv(m_fd, p + nDone, n - nDone, 0);
      if (r <= 0) return false;
      nDone += size_t(r);
    }
    return true;
  }

  // One client message; on a WebSocket the frame header is kept in m_abyLastFrame.
  std::optional<Bytes> readMessage() {
    if (m_bWebSocket) {
      uint8_t ab[10];
      if (!readExact(ab, 2)) return std::nullopt;
      size_t n = webSocketFrameHeaderLength(ab[1]);
      if (n > 2 && !readExact(ab + 2, n - 2)) return std::nullopt;
      m_abyLastFrame.assign(ab, ab + n);
    }
    Bytes m(kMessageHeaderLength);
    if (!readExact(m.data(), m.size())) return std::nullopt;
    m.resize(kMessageHeaderLength + MessageBodyLength(m));
    if (!readExact(m.data() + kMessageHeaderLength, m.size() - kMessageHeaderLength)) return std::nullopt;
    return m;
  }

  void writeRaw(ByteView aby) {
    size_t nDone = 0;
    while (nDone < aby.size()) {
      ssize_t r = ::send(m_fd, aby.data() + nDone, aby.size() - nDone, MSG_NOSIGNAL);
      if (r <= 0) return;
      nDone += size_t(r);
    }
  }

  // One server message; framed with the shortest server frame header on a WebSocket.
  void sendMessage(ByteView abyMessage) {
    Bytes out;
    if (m_bWebSocket) {
      WebSocketFrameHeader h = makeWebSocketFrameHeader(abyMessage.size());
      out.assign(h.bytes().begin(), h.bytes().end());
    }
    out.insert(out.end(), abyMessage.begin(), abyMessage.end());
    writeRaw(out);
  }

  // The receive bound of the peer's later reads, in place of peerReceiveBound().
  void setReceiveBound(std::chrono::milliseconds d) {
    const timeval tv{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Reads until the client closes its end, for at most the hang guard:
  // whether the client closed first. A peer that holds its answer so never
  // ends an exchange itself, and a test tells by the outcome that the
  // client's own time limit did.
  bool holdUntilTheClientCloses() {
    setReceiveBound(testsupport::hangGuard());
    uint8_t ab[4096];
    for (;;) {
      ssize_t r = ::recv(m_fd, ab, sizeof ab, 0);
      if (r == 0) return true;
      if (r < 0) return false;
    }
  }

  // Bytes until the client closes (or the receive bound passes).
  size_t drainCount() {
    size_t n = 0;
    uint8_t ab[4096];
    for (;;) {
      ssize_t r = ::recv(m_fd, ab, sizeof ab, 0);
      if (r <= 0) return n;
      n += size_t(r);
    }
  }

  // Waits until the client has read every byte this peer sent so far: all of
  // them acknowledged (so in the client's socket) and none left unread there.
  // Nothing tells the peer when another thread reads, so it looks every
  // millisecond; false after the hang guard.
  bool waitUntilReadBy(Stream& client) {
    auto* pTcp = dynamic_cast<TcpStream*>(&client);
    if (pTcp == nullptr) return false;
    const auto tEnd = std::chrono::steady_clock::now() + testsupport::hangGuard();
    for (;;) {
      int nUnacknowledged = 0;
      int nUnread = 0;
      if (ioctl(m_fd, SIOCOUTQ, &nUnacknowledged) != 0 || ioctl(pTcp->fd(), FIONREAD, &nUnread) != 0) return false;
      if (nUnacknowledged == 0 && nUnread == 0) return true;
      if (std::chrono::steady_clock::now() >= tEnd) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Closes with a reset instead of an orderly end.
  void resetNow() {
    linger l{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    closeNow();
  }
  void closeNow() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

  Bytes m_abyLastFrame;

 private:
  int m_fd;
  bool m_bWebSocket;
};

// A listening socket on 127.0.0.1 whose one accepted connection is served
// by the script on a thread of its own; the destructor joins it.
class ScriptedPeer {
 public:
  using Script = std::function<void(PeerSocket&)>;

  ScriptedPeer(bool bWebSocket, Script script) {
    m_fdListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fdListen, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(m_fdListen, 1);
    const timeval tv = peerReceiveBound();  // accept gives up when no client comes
    setsockopt(m_fdListen, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = sizeof sa;
    getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&sa), &len);
    m_uPort = ntohs(sa.sin_port);
    m_thread = std::thread([this, bWebSocket, script = std::move(script)] {
      int fd = ::accept(m_fdListen, nullptr, nullptr);
      if (fd < 0) return;
      PeerSocket peer(fd, bWebSocket);
      script(peer);
    });
  }
  ~ScriptedPeer() { join(); }

  void join() {
    if (m_thread.joinable()) m_thread.join();
    if (m_fdListen >= 0) ::close(m_fdListen);
    m_fdListen = -1;
  }

  // A client stream to the peer (framed for the WebSocket when asked).
  std::unique_ptr<Stream> connect(bool bWebSocket) {
    Result<std::unique_ptr<TcpStream>> s = dialTcpAddress("127.0.0.1", m_uPort, NetClock::now() + testsupport::hangGuard(), nullptr);
    EXPECT_TRUE(s.ok()) << s.error().text();
    if (!s.ok()) return nullptr;
    std::unique_ptr<Stream> p = std::move(s).value();
    if (bWebSocket) return std::make_unique<FramedTcpStream>(std::move(p));
    return p;
  }

 private:
  int m_fdListen = -1;
  uint16_t m_uPort = 0;
  std::thread m_thread;
};

// Waits until at least n bytes wait unread in the client's socket (a TCP
// stream), so that a script's bytes are known to have arrived before the
// client starts a clock; false when they have not within the hang guard.
inline bool waitForUnreadBytes(Stream& stream, size_t n) {
  auto* pTcp = dynamic_cast<TcpStream*>(&stream);
  if (pTcp == nullptr) return false;
  const auto tEnd = std::chrono::steady_clock::now() + testsupport::hangGuard();
  for (;;) {
    int nUnread = 0;
    if (ioctl(pTcp->fd(), FIONREAD, &nUnread) != 0) return false;
    if (size_t(nUnread) >= n) return true;
    if (std::chrono::steady_clock::now() >= tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits until the peer's reset has reached the client's socket (a TCP
// stream: its poll reports the error); false after the hang guard.
inline bool waitForTheResetIn(Stream& stream) {
  auto* pTcp = dynamic_cast<TcpStream*>(&stream);
  if (pTcp == nullptr) return false;
  pollfd p{pTcp->fd(), 0, 0};  // an error and a hang-up are reported whatever is asked
  const int rc = ::poll(&p, 1, int(testsupport::hangGuard().count()));
  return rc == 1 && (p.revents & POLLERR) != 0;
}

// A connection with the stand-in security session and the given socket.
inline std::unique_ptr<ostreldaConnection> makeConnection(std::unique_ptr<Stream> socket, uint64_t uLog = 0) {
  testsupport::startSessionLayer();
  ConParams params;
  params.M_uLog = uLog;
  auto con = std::make_unique<ostreldaConnection>(std::move(params));
  con->attachSecurity(std::make_unique<StandInSecurity>());
  con->attachStream(std::move(socket));
  return con;
}

inline StandInSecurity& standIn(ostreldaConnection& con) { return static_cast<StandInSecurity&>(*con.security()); }

}  // namespace ostrelda::conntest
