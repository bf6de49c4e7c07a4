// Test fixtures for the network layer: a temporary directory, child
// programs (openssl s_server, tinyproxy) started and stopped by the tests on
// loopback, test certificates, and a scripted TCP server thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/net/NetOptions.h"
#include "driver/net/Resolver.h"
#include "driver/net/Stream.h"
#include "tests/support/LayerStart.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadWaits.h"
#include "tests/support/TimeScale.h"

extern char** environ;

namespace ostrelda::nettest {

inline bool programExists(const char* pcPath) { return access(pcPath, X_OK) == 0; }

inline const char* findOpenssl() {
  for (const char* p : {"/usr/bin/openssl", "/usr/local/bin/openssl"})
    if (programExists(p)) return p;
  return nullptr;
}

class TempDir : public testsupport::TempFolder {
 public:
  TempDir() : TempFolder("ostnet-") {}
};

inline std::string readFile(const std::string& sPath) {
  std::ifstream f(sPath, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& sPath, const std::string& s) {
  std::ofstream f(sPath, std::ios::binary);
  f << s;
}

// Runs a command line through /bin/sh and waits; true on exit status 0.
inline bool runShell(const std::string& sCmd) { return std::system(sCmd.c_str()) == 0; }

// A child program with stdin from /dev/null and stdout+stderr into a file,
// in a process group of its own. Stopped on destruction with everything in
// that group: SIGTERM, then SIGKILL to what is left after 10 s (scaled: a
// program that cleans up on SIGTERM gets the time to do so), and reaped.
class ChildProcess {
 public:
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& asArgs, const std::string& sOutFile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, sOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    for (const auto& s : asArgs) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return nullptr;
    auto p = std::unique_ptr<ChildProcess>(new ChildProcess);
    p->m_pid = pid;
    p->m_sOutFile = sOutFile;
    return p;
  }

  ~ChildProcess() {
    if (m_pid <= 0) return;
    kill(-m_pid, SIGTERM);
    const auto tEnd = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(10));
    bool bReaped = false;
    while (!bReaped && std::chrono::steady_clock::now() < tEnd) {
      bReaped = waitpid(m_pid, nullptr, WNOHANG) == m_pid;
      if (!bReaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-m_pid, SIGKILL);  // the rest of the group, and the program itself if it still runs
    if (!bReaped) waitpid(m_pid, nullptr, 0);
  }

  std::string output() const { return readFile(m_sOutFile); }

  // Waits until the output contains sMarker; false after the time-out (the
  // hang guard: a program's start on a loaded machine) or when the program
  // ended.
  bool waitForOutput(const std::string& sMarker, std::chrono::milliseconds timeout = testsupport::hangGuard()) {
    auto tEnd = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < tEnd) {
      if (output().find(sMarker) != std::string::npos) return true;
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        kill(-m_pid, SIGKILL);  // whatever it started
        m_pid = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  ChildProcess() = default;
  pid_t m_pid = 0;
  std::string m_sOutFile;
};

// A port that was free a moment ago on 127.0.0.1.
inline uint16_t freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// A CA and a server certificate signed by it (CN=localhost), made once per
// test program with the openssl command.
struct TestCerts {
  std::string sDir, sCA, sLeaf, sLeafKey;
  bool bOk = false;
};

inline const TestCerts& testCerts() {
  static TempDir s_dir;  // removed when the test program ends
  static TempDir* s_pDir = &s_dir;
  static TestCerts s_certs = [] {
    TestCerts c;
    const char* pcOpenssl = findOpenssl();
    if (pcOpenssl == nullptr) return c;
    c.sDir = s_pDir->path();
    c.sCA = s_pDir->file("ca.pem");
    c.sLeaf = s_pDir->file("leaf.pem");
    c.sLeafKey = s_pDir->file("leaf.key");
    const std::string o = pcOpenssl;
    const std::string d = c.sDir;
    c.bOk = runShell(o + " req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + c.sCA +
                     " -subj /CN=Test-CA -days 2 >/dev/null 2>&1") &&
            runShell(o + " req -newkey rsa:2048 -nodes -keyout " + c.sLeafKey + " -out " + d +
                     "/leaf.csr -subj /CN=localhost >/dev/null 2>&1") &&
            runShell(o + " x509 -req -in " + d + "/leaf.csr -CA " + c.sCA + " -CAkey " + d +
                     "/ca.key -CAcreateserial -out " + c.sLeaf + " -days 2 >/dev/null 2>&1");
    return c;
  }();
  return s_certs;
}

// openssl s_server on an ephemeral port, echoing reversed lines (-rev).
class SslServer {
 public:
  // Extra arguments are appended (protocol switches, cipher settings).
  explicit SslServer(const std::vector<std::string>& asExtra) {
    const char* pcOpenssl = findOpenssl();
    const TestCerts& certs = testCerts();
    if (pcOpenssl == nullptr || !certs.bOk) return;
    std::vector<std::string> args = {pcOpenssl, "s_server", "-accept", "0", "-cert", certs.sLeaf, "-key",
                                     certs.sLeafKey, "-cert_chain", certs.sCA, "-tlsextdebug", "-ign_eof", "-rev"};
    args.insert(args.end(), asExtra.begin(), asExtra.end());
    m_proc = ChildProcess::start(args, m_dir.file("s_server.out"));
    if (!m_proc || !m_proc->waitForOutput("ACCEPT")) return;
    // "ACCEPT [::]:PORT" or "ACCEPT 0.0.0.0:PORT"
    std::string s = m_proc->output();
    size_t i = s.find("ACCEPT");
    size_t j = s.find('\n', i);
    std::string sLine = s.substr(i, j - i);
    size_t k = sLine.rfind(':');
    if (k != std::string::npos) m_uPort = static_cast<uint16_t>(std::atoi(sLine.c_str() + k + 1));
  }
  bool ok() const { return m_uPort != 0; }
  uint16_t port() const { return m_uPort; }
  std::string output() const { return m_proc ? m_proc->output() : std::string(); }

 private:
  TempDir m_dir;
  std::unique_ptr<ChildProcess> m_proc;
  uint16_t m_uPort = 0;
};

// A loopback TCP server that runs fnSession for each accepted connection on
// its own thread (one at a time), until destroyed. The session gets the
// connected descriptor and closes it when it returns.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int fd)> fnSession, bool bIPv6 = false)
      : ScriptedServer([fn = std::move(fnSession)](ScriptedServer&, int fd) { fn(fd); }, bIPv6) {}

  // The session also gets the server (for record() and stopping()).
  explicit ScriptedServer(std::function<void(ScriptedServer&, int fd)> fnSession, bool bIPv6 = false)
      : m_fn(std::move(fnSession)) {
    if (bIPv6) {
      m_fdListen = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      if (bind(m_fdListen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
      socklen_t len = sizeof sa;
      getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&sa), &len);
      m_uPort = ntohs(sa.sin6_port);
    } else {
      m_fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(m_fdListen, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&sa), &len);
      m_uPort = ntohs(sa.sin_port);
    }
    listen(m_fdListen, 8);
    m_thread = std::thread([this] { loop(); });
  }

  ~ScriptedServer() {
    m_bStop = true;
    if (m_fdListen >= 0) shutdown(m_fdListen, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_fdListen >= 0) close(m_fdListen);
  }

  uint16_t port() const { return m_uPort; }
  // Becomes true once the server thread should stop; sessions that wait poll it.
  bool stopping() const { return m_bStop; }

  // What the last session read (sessions record it with record()).
  std::string received() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_sReceived;
  }
  // The same, once a session has recorded it: a client may have given up
  // before the session read its request. Waits up to the hang guard.
  std::string awaitRecord() {
    std::unique_lock<std::mutex> lock(m_mu);
    m_cvRecorded.wait_for(lock, testsupport::hangGuard(), [this] { return m_bRecorded; });
    return m_sReceived;
  }
  void record(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_sReceived = s;
    m_bRecorded = true;
    m_cvRecorded.notify_all();
  }

 private:
  void loop() {
    // Test servers (OpenSSL's socket BIO included) write with plain write():
    // a client that has gone must not end the test program here. Library
    // code never runs on this thread, so its own SIGPIPE safety is still tested.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    while (!m_bStop) {
      pollfd p{m_fdListen, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      m_fn(*this, fd);
      close(fd);
    }
  }

  std::function<void(ScriptedServer&, int)> m_fn;
  int m_fdListen = -1;
  uint16_t m_uPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
  std::mutex m_mu;
  std::condition_variable m_cvRecorded;
  bool m_bRecorded = false;
  std::string m_sReceived;
};

// Reads from fd until fnDone(text so far) holds, the peer closes, or the
// hang guard passes.
template <class Fn>
std::string readWhile(int fd, std::string s, Fn fnDone) {
  char buf[4096];
  auto tEnd = std::chrono::steady_clock::now() + testsupport::hangGuard();
  while (!fnDone(s) && std::chrono::steady_clock::now() < tEnd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// Reads from fd until sEnd has been seen.
inline std::string readUntil(int fd, const std::string& sEnd) {
  return readWhile(fd, {}, [&](const std::string& s) { return s.find(sEnd) != std::string::npos; });
}

// Keeps fd open, reading, until the client closes its end or the hang guard
// passes: a server that stalls so never ends an exchange itself, and a test
// tells by the outcome that the client's own bound did.
inline void holdUntilTheClientCloses(int fd) {
  char buf[4096];
  const auto tEnd = std::chrono::steady_clock::now() + testsupport::hangGuard();
  while (std::chrono::steady_clock::now() < tEnd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    if (recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// Reads one HTTP request: the header block and Content-Length body bytes.
inline std::string readRequest(int fd) {
  std::string s = readUntil(fd, "\r\n\r\n");
  size_t nEnd = s.find("\r\n\r\n");
  if (nEnd == std::string::npos) return s;
  size_t nLen = 0;
  if (auto i = s.find("Content-Length: "); i != std::string::npos && i < nEnd) nLen = std::stoul(s.substr(i + 16));
  return readWhile(fd, std::move(s), [&](const std::string& x) { return x.size() >= nEnd + 4 + nLen; });
}

// Starts a read of s on a thread of its own that nothing but the deadline can
// end (the peer sends nothing), sets the read deadline to now from this
// thread once the read sleeps on its socket, and returns how the read ended.
// A read still blocked at the hang guard fails the test (the stream is then
// shut down so the thread can end).
inline Error readEndedByADeadlineFromAnotherThread(Stream& s) {
  std::promise<Error> readEnded;
  std::promise<pid_t> readerId;
  std::thread reader([&] {
    readerId.set_value(testsupport::threadId());
    uint8_t buf[16];
    auto r = s.read(buf);
    readEnded.set_value(r.ok() ? Error() : r.error());
  });
  EXPECT_TRUE(testsupport::waitUntilItWaitsOnItsSockets(readerId.get_future().get())) << "the read did not block";
  s.setReadDeadline(NetClock::now());
  std::future<Error> ended = readEnded.get_future();
  const bool bEnded = ended.wait_for(testsupport::hangGuard()) == std::future_status::ready;
  if (!bEnded) s.shutdownNow();
  reader.join();
  EXPECT_TRUE(bEnded) << "the deadline did not end the blocked read";
  return ended.get();
}

inline void sendAll(int fd, const std::string& s) {
  size_t n = 0;
  while (n < s.size()) {
    ssize_t r = send(fd, s.data() + n, s.size() - n, MSG_NOSIGNAL);
    if (r <= 0) return;
    n += static_cast<size_t>(r);
  }
}

// Every name resolves to loopback, so URLs can carry real-looking hosts.
class LoopbackResolver : public Resolver {
 public:
  Result<std::vector<std::string>> lookupHost(std::string_view) override { return std::vector<std::string>{"127.0.0.1"}; }
  Result<std::vector<std::string>> lookupAddr(std::string_view) override { return Error::make("none"); }
};

// Parameters as ParseConParams would leave them for the fields the network
// layer reads.
inline NetOptions baseParams() {
  testsupport::startNetLayer();
  NetOptions p;
  p.M_sHostName = "localhost";
  p.m_uTLSVersion = 0x0303;
  return p;
}

inline ConParamURL proxyURL(const std::string& sHost, uint16_t uPort) {
  ConParamURL u;
  u.sScheme = "http";
  u.sHostName = sHost;
  u.sPort = std::to_string(uPort);
  u.sHost = sHost + ":" + u.sPort;
  return u;
}

}  // namespace ostrelda::nettest
