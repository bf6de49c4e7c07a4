// Test fixtures for the connect step: byte builders for server parcels, a
// fake security session, loopback listeners of several behaviours, and the
// local gateway started as a child process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/protocol/Framing.h"
#include "security/Ostvsso.h"
#include "tests/net/NetFixtures.h"

namespace ostrelda::hstest {

// Big-endian byte building.
struct ByteBuilder {
  Bytes v;
  ByteBuilder& u8(uint8_t u) { v.push_back(u); return *this; }
  ByteBuilder& u16(uint16_t u) { return u8(u >> 8).u8(u & 0xFF); }
  ByteBuilder& u32(uint32_t u) { return u16(u >> 16).u16(u & 0xFFFF); }
  ByteBuilder& u64(uint64_t u) { return u32(u >> 32).u32(u & 0xFFFFFFFF); }
  ByteBuilder& raw(std::string_view s) { v.insert(v.end(), s.begin(), s.end()); return *this; }
  ByteBuilder& raw(const Bytes& b) { v.insert(v.end(), b.begin(), b.end()); return *this; }
  ByteBuilder& fixed(std::string_view s, size_t n) {
    raw(s);
    v.insert(v.end(), n - s.size(), ' ');
    return *this;
  }
};

inline Bytes parcel(uint16_t uFlavor, const Bytes& body) { return *makeParcel(uFlavor, {ByteView(body)}); }

inline Bytes message(std::initializer_list<Bytes> parcels) {
  Bytes body;
  for (const Bytes& p : parcels) body.insert(body.end(), p.begin(), p.end());
  return *makeMessage(2, 10, 0, 0, 0, 0xBF, {ByteView(body)});
}

// A security session that records the mechanism parcels it is given.
class FakeSecurity : public sec::Ostvsso {
 public:
  std::vector<Bytes> aParcels;
  sec::QzgssStatus status;
  std::mutex mu;

  sec::QzgssStatus GssAppendCommonMechsList(ByteView p) override {
    std::lock_guard<std::mutex> lock(mu);
    aParcels.emplace_back(p.begin(), p.end());
    return status;
  }
  std::string FormatAvailableMechs() const override { return {}; }
  sec::QzgssStatus GssCall(ByteView, Bytes*) override { return {}; }
  bool GssGenCredFromLogon() override { return false; }
  sec::QzgssStatus GssGetActualMechName(std::string*) override { return {}; }
  sec::QzgssStatus GssInit(std::string_view, std::string_view, std::string_view, uint32_t*) override { return {}; }
  sec::QzgssStatus GssSetGtwNegomechLevel(uint32_t) override { return {}; }
  sec::QzgssStatus GssSetMechCharSet(uint8_t) override { return {}; }
  sec::QzgssStatus GssSetUserMechInfo(std::string_view, std::string_view) override { return {}; }
  sec::QzgssStatus GssTerm() override { return {}; }
  sec::QzgssStatus GssUnwrap(ByteView, int*, uint32_t*, Bytes*) override { return {}; }
  sec::QzgssStatus GssWrap(int, uint32_t, ByteView, int*, Bytes*) override { return {}; }
};

// A TCP listener on a loopback address (127.0.0.x) that behaves as told:
//   Accept  - accepts, records the time, keeps the socket open silently
//   Silent  - never accepts (the kernel completes the connect)
//   Blackhole - a full accept queue: connects hang until their time-out
class Listener {
 public:
  enum Mode { Accept, Silent, Blackhole };

  // uPort 0: a free port; otherwise that port (port() is 0 when it is taken).
  Listener(const std::string& sIP, Mode mode, uint16_t uPort = 0) : m_mode(mode) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uPort);
    inet_pton(AF_INET, sIP.c_str(), &sa.sin_addr);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    socklen_t len = sizeof sa;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_uPort = ntohs(sa.sin_port);
    listen(m_fd, mode == Blackhole ? 0 : 16);
    if (mode == Blackhole) {
      // Fill the queue so that later SYNs are dropped: once a connection
      // waits in it, the queue of a listener with a backlog of 0 is full.
      for (int i = 0; i < 2; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        m_aFillers.push_back(c);
      }
      EXPECT_TRUE(waitUntilConnectionsWait(1)) << "the filler connections did not arrive";
    }
    if (mode == Accept) m_thread = std::thread([this] { loop(); });
  }
  ~Listener() {
    if (m_uPort == 0) {
      close(m_fd);
      return;
    }
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    for (int fd : m_aAccepted) close(fd);
    for (int fd : m_aFillers) close(fd);
    close(m_fd);
  }
  uint16_t port() const { return m_uPort; }
  // The kernel completes a connect before the listener's thread accepts it,
  // so this waits (at most the hang guard) until nAtLeast connections are taken.
  std::vector<std::chrono::steady_clock::time_point> acceptTimes(size_t nAtLeast = 0) {
    std::unique_lock<std::mutex> lock(m_mu);
    m_cvAccepted.wait_for(lock, testsupport::hangGuard(), [&] { return m_aTimes.size() >= nAtLeast; });
    return m_aTimes;
  }
  // Silent: takes the first connection that waits in the queue once its
  // client has sent something (a handshake's first message), and keeps it
  // open; false when that has not come within the hang guard.
  bool takeOnceTheClientSpoke() {
    const int nGuardMs = int(testsupport::hangGuard().count());
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, nGuardMs) != 1) return false;
    const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    m_aAccepted.push_back(fd);
    pollfd q{fd, POLLIN, 0};
    return poll(&q, 1, nGuardMs) == 1;
  }

 private:
  // Waits until nAtLeast connections wait in the queue (a listening
  // socket's TCP_INFO counts them); false after the hang guard. The kernel
  // tells no one, so it looks every millisecond.
  bool waitUntilConnectionsWait(uint32_t nAtLeast) {
    const auto tEnd = std::chrono::steady_clock::now() + testsupport::hangGuard();
    for (;;) {
      tcp_info info{};
      socklen_t len = sizeof info;
      if (getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
      if (info.tcpi_unacked >= nAtLeast) return true;
      if (std::chrono::steady_clock::now() > tEnd) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void loop() {
    while (!m_bStop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(m_mu);
      m_aAccepted.push_back(fd);
      m_aTimes.push_back(std::chrono::steady_clock::now());
      m_cvAccepted.notify_all();
    }
  }
  Mode m_mode;
  int m_fd = -1;
  uint16_t m_uPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
  std::mutex m_mu;
  std::condition_variable m_cvAccepted;
  std::vector<int> m_aAccepted;
  std::vector<int> m_aFillers;
  std::vector<std::chrono::steady_clock::time_point> m_aTimes;
};

// A port on sIP with nothing listening: connects are refused.
inline uint16_t refusingPort(const std::string& sIP) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, sIP.c_str(), &sa.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// The local gateway on sIP with a configuration (JSON text), stopped on destruction.
class Gateway {
 public:
  Gateway(const std::string& sIP, const std::string& sConfigJson, uint16_t uDbPort = 0, uint16_t uHttpsPort = 0) {
    nettest::writeFile(m_dir.file("gw.json"), sConfigJson);
    m_proc = nettest::ChildProcess::start({"/usr/bin/python3", std::string(OST_SOURCE_DIR) + "/testgw/gateway.py",
                                           "--host", sIP, "--db-port", std::to_string(uDbPort), "--https-port",
                                           std::to_string(uHttpsPort), "--config", m_dir.file("gw.json"), "--log",
                                           m_dir.file("gw.jsonl")},
                                          m_dir.file("gw.out"));
    if (m_proc && m_proc->waitForOutput("https_port")) {
      const std::string sOut = m_proc->output();
      auto j = nlohmann::json::parse(sOut.substr(0, sOut.find('\n')), nullptr, false);
      if (j.is_object()) {
        m_uDbPort = j.value("db_port", 0);
        m_uHttpsPort = j.value("https_port", 0);
      }
    }
  }
  bool ok() const { return m_uDbPort != 0 && m_uHttpsPort != 0; }
  uint16_t dbPort() const { return m_uDbPort; }
  uint16_t httpsPort() const { return m_uHttpsPort; }
  std::string logPath() const { return m_dir.file("gw.jsonl"); }
  std::string log() const { return nettest::readFile(logPath()); }
  std::string output() const { return m_proc ? m_proc->output() : std::string(); }

 private:
  nettest::TempDir m_dir;
  std::unique_ptr<nettest::ChildProcess> m_proc;
  uint16_t m_uDbPort = 0;
  uint16_t m_uHttpsPort = 0;
};

}  // namespace ostrelda::hstest
