/*
 * Turns the discovered addresses into one usable socket. connectToHost builds the candidates (each
 * address on each port of the TLS mode, minus duplicates and addresses still inside their failure
 * time-to-live), then starts each attempt as a ConnectThread that dials on its own thread, writes
 * only its own record and reports to a WorkerThreadList. The coordinating loop waits on that list,
 * joins each completed thread and checks it with isUsableSocket; the first usable socket wins.
 * Failed attempts go into a process-wide map behind its own mutex. Before returning, the call
 * cancels and joins every attempt still running and closes every losing socket.
 */
#include "driver/session/ConcurrentConnect.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "driver/net/ConnectSocket.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"
#include "driver/session/ConParams.h"
#include "driver/session/ConcurrentConnectStream.h"
#include "driver/session/ConfigStream.h"

namespace ostrelda {

namespace {

using SteadyClock = std::chrono::steady_clock;

// ---- failure record ----

struct ConnectFailures {
  std::mutex mu;
  // The transparent comparator std::less<> lets find() take a string_view without building a
  // std::string first.
  std::map<std::string, FailureClock::time_point, std::less<>> map;
};

ConnectFailures& g_mapConnectFailures() {
  // Allocated once on first use and never deleted, so the record stays valid for the whole life of
  // the process.
  static ConnectFailures* s_p = new ConnectFailures();
  return *s_p;
}

// "2006-01-02.15:04:05.000" in local time.
std::string formatFailureTime(FailureClock::time_point t) {
  // to_time_t drops the sub-second part, so the milliseconds are taken separately from the epoch
  // count.
  const std::time_t tt = FailureClock::to_time_t(t);
  std::tm tmLocal{};
  localtime_r(&tt, &tmLocal);
  // A time before the epoch gives a negative remainder, which is turned into a positive one below;
  // for example -250 becomes 750.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return fmt::format("{:04d}-{:02d}-{:02d}.{:02d}:{:02d}:{:02d}.{:03d}", tmLocal.tm_year + 1900, tmLocal.tm_mon + 1,
                     tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec, ms < 0 ? ms + 1000 : ms);
}

// ---- attempts ----

struct WorkerThreadList;

// One connect attempt. Its thread writes only this record and then reports;
// the coordinator reads it after collecting it or after joining the thread.
struct ConnectThread {
  socketAddress m_sockAddr;
  std::unique_ptr<Stream> m_socket;
  std::thread m_thread;  // joined: the attempt has ended
  // A child of the caller's context, so cancelling it aborts only this dial.
  sql::ContextPtr m_ctxConnect;
  sql::CancelFunc m_cancelConnect;
  // Covers the dial in connectSocket only, not the checks that isUsableSocket runs later.
  std::chrono::nanoseconds m_durElapsedTime{0};
  Error m_err;
  // Wall-clock time, because it is what storeConnectFailure keeps in the process-wide record.
  FailureClock::time_point m_timeFailure;
  std::string m_sCertStatus;
  // Set only by isUsableSocket under ALLOW and PREFER, and only after the socket has passed every
  // check.
  std::optional<ConfigHandshakeResult> m_config;

  ConnectThread() = default;
  ConnectThread(const ConnectThread&) = delete;
  ConnectThread& operator=(const ConnectThread&) = delete;
  // Never leaves a running thread behind, even when the coordinator unwinds.
  ~ConnectThread() {
    // Cancel first so that a dial blocked in connectSocket returns and join() does not wait out
    // the whole timeout. The socket is closed only after the join, because until then the thread
    // may still write m_socket.
    if (m_cancelConnect) m_cancelConnect();
    join();
    closeSocket();
  }

  void run(const ConParams& params, uint32_t uTimeoutMs, WorkerThreadList& list, uint64_t uLog) noexcept;
  void start(const ConParams& params, uint32_t uTimeoutMs, WorkerThreadList& list, uint64_t uLog);

  void closeSocket() {
    if (m_socket) {
      m_socket->close();
      m_socket.reset();
    }
  }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }
  void fail(Error err) {
    // Used both by the dialling thread and by isUsableSocket's refusals. In either case the
    // coordinator later stores m_timeFailure in the failure record.
    m_err = std::move(err);
    m_timeFailure = FailureClock::now();
  }
  std::string_view kindText() const { return m_sockAddr.m_bUseHTTPS ? "HTTPS" : "Ostrelda"; }
};

// Completed attempts not yet collected, with a monitor to wait on.
struct WorkerThreadList {
  std::mutex L;
  std::condition_variable cv;
  std::vector<ConnectThread*> m_listCompletedThreads;

  explicit WorkerThreadList(size_t nCapacity) { m_listCompletedThreads.reserve(nCapacity); }

  // Called exactly once per attempt, either as the last step of run or from start when no thread
  // could be created. Once p is queued, the coordinator may read its record at any time.
  void reportCompletion(ConnectThread* p) noexcept {
    {
      std::lock_guard<std::mutex> lock(L);
      m_listCompletedThreads.push_back(p);  // capacity reserved for every attempt: never allocates
    }
    // Notifying after the lock is released saves the woken coordinator from blocking on the mutex
    // straight away.
    cv.notify_all();
  }

  // Waits while nothing completed: at most timeout, or until a completion when none.
  std::vector<ConnectThread*> waitForThreads(std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock<std::mutex> lock(L);
    const auto ready = [this] { return !m_listCompletedThreads.empty(); };
    if (!timeout) {
      cv.wait(lock, ready);
    } else if (timeout->count() > 0) {
      cv.wait_for(lock, *timeout, ready);
    }
    // Hands back every completion since the last call, possibly none after a timeout, and empties
    // the list.
    std::vector<ConnectThread*> out(m_listCompletedThreads.begin(), m_listCompletedThreads.end());
    m_listCompletedThreads.clear();
    return out;
  }
};

// noexcept with a catch-all, so an exception cannot terminate the process and the completion
// report below is always reached.
void ConnectThread::run(const ConParams& params, uint32_t uTimeoutMs, WorkerThreadList& list, uint64_t uLog) noexcept {
  try {
    OST_TRACE_LOG(uLog, "> enter ConnectThread.run {} thread={}", m_sockAddr.String(), ThreadName());
    OST_TRACE_LEAVE(uLog, "< leave ConnectThread.run {} thread={}", m_sockAddr.String(), ThreadName());
    const auto tStart = SteadyClock::now();
    Result<std::unique_ptr<Stream>> r = connectSocket(params, m_sockAddr, uTimeoutMs, m_ctxConnect);
    m_durElapsedTime = SteadyClock::now() - tStart;
    if (r) {
      m_socket = std::move(*r);
    } else {
      fail(r.error());
    }
  } catch (...) {
    m_err = Error::make("The connect attempt failed unexpectedly");
    m_timeFailure = FailureClock::now();
  }
  list.reportCompletion(this);
}

// When the thread cannot be created, the attempt reports itself as failed from the calling thread.
// The coordinator then collects it like any other attempt, and join() has nothing to wait for.
void ConnectThread::start(const ConParams& params, uint32_t uTimeoutMs, WorkerThreadList& list, uint64_t uLog) {
  try {
    m_thread = std::thread([this, &params, uTimeoutMs, &list, uLog] { run(params, uTimeoutMs, list, uLog); });
  } catch (...) {
    fail(Error::make("Failed to start a thread for the connect attempt"));
    list.reportCompletion(this);
  }
}

// The usability checks of a completed attempt, on the coordinating thread.
bool isUsableSocket(const ConnectRequest& req, const sql::ContextPtr& ctx, ConnectThread& t) {
  const ConParams& p = req.params;
  const uint64_t uLog = req.env.uLog;
  const uint32_t uSession = req.env.uSessionNumber;
  OST_TRACE_LOG(uLog, "> enter isUsableSocket {} thread={}", req.env.sConnText, t.m_sockAddr.String());
  OST_TRACE_LEAVE(uLog, "< leave isUsableSocket {} thread={}", req.env.sConnText, t.m_sockAddr.String());
  if (t.m_err || !t.m_socket) return false;
  const auto refuse = [&](Error err) {
    t.fail(std::move(err));
    return false;
  };
  Stream& stream = *t.m_socket;
  const bool bTLS = stream.isTLS();
  if (bTLS) {
    if (!req.checkCert) {
      return refuse(makeSessionDriverError(uSession, Error(), "No server certificate check is available for {}",
                                           t.m_sockAddr.m_sAddressAndPort));
    }
    std::string sCertStatus;
    Error errCert = req.checkCert(stream, t.m_sockAddr, sCertStatus);
    // The status text is kept even when the certificate is refused.
    t.m_sCertStatus = std::move(sCertStatus);
    if (errCert) return refuse(std::move(errCert));
    if (Error err = upgradeToWebSocket(stream, t.m_sockAddr, candidateDeadline(p.M_uConnectTimeoutMs, ctx), ctx,
                                       uLog, uSession))
      return refuse(std::move(err));
  }
  OST_DEBUG_LOG(uLog, "Connection to {} m_nSSLModeLevel={} bTLSSocket={}", t.m_sockAddr.String(), p.m_nSSLModeLevel,
                bTLS);
  // Levels 2 and 3 are ALLOW and PREFER, the only modes with a fallback port, so only they need
  // the gateway's port offer.
  if (p.m_nSSLModeLevel == 2 || p.m_nSSLModeLevel == 3) {
    Result<Bytes> request = req.makeConfigRequest ? req.makeConfigRequest()
                                                  : makeConfigRequestMessage(uSession, 0);
    if (!request) return refuse(request.error());
    Result<ConfigHandshakeResult> r = configHandshakeOnStream(
        stream, *request, candidateDeadline(p.M_uConnectTimeoutMs, ctx), ctx, req.env, req.pSecurity);
    if (!r) return refuse(r.error());
    // This socket's own gateway answer decides; a reply without one counts as all zero.
    const gtwConfig gtw = r->m_gtwConfig.value_or(gtwConfig{});
    OST_DEBUG_LOG(uLog, "Connection to {} m_nSSLModeLevel={} bTLSSocket={} isLegacyPortAvailable={} isHTTPSPortAvailable={}",
                  t.m_sockAddr.String(), p.m_nSSLModeLevel, bTLS, gtw.isLegacyPortAvailable(),
                  gtw.isHTTPSPortAvailable());
    // Example: under ALLOW the dbs_port attempt failed but the https_port one connected. If the
    // gateway says its Ostrelda port is enabled, this socket is refused.
    if (p.m_nSSLModeLevel == 2 && bTLS && gtw.isLegacyPortAvailable()) {
      return refuse(makeSessionDriverError(
          uSession, Error(),
          "sslmode=ALLOW cannot use HTTPS port {} connection because the database has Ostrelda port connections "
          "enabled, but a connection cannot be made on Ostrelda port {}",
          p.M_uHTTPSPort, p.M_uDbsPort));
    }
    if (p.m_nSSLModeLevel == 3 && !bTLS && gtw.isHTTPSPortAvailable()) {
      return refuse(makeSessionDriverError(
          uSession, Error(),
          "sslmode=PREFER cannot use Ostrelda port {} connection because the database has HTTPS connections "
          "enabled, but a connection cannot be made on HTTPS port {}",
          p.M_uDbsPort, p.M_uHTTPSPort));
    }
    t.m_config = std::move(*r);
  }
  return true;
}

}  // namespace

// The order is the try order, because candidates are built port by port within each address. For
// example, level 2 with 1025 and 443 tries 1025 first.
std::vector<uint32_t> portsForSSLMode(int nSSLModeLevel, uint32_t uDbsPort, uint32_t uHTTPSPort) {
  switch (nSSLModeLevel) {
    case 2: return {uDbsPort, uHTTPSPort};
    case 3: return {uHTTPSPort, uDbsPort};
    case 4: case 5: case 6: return {uHTTPSPort};
    default: return {uDbsPort};
  }
}

void storeConnectFailure(std::string_view sAddressAndPort, FailureClock::time_point t) {
  ConnectFailures& f = g_mapConnectFailures();
  std::lock_guard<std::mutex> lock(f.mu);
  // Eviction happens only when the map is full and the key is new; refreshing a key already
  // present never evicts. The oldest is found by a linear scan.
  if (f.map.size() >= kMaxConnectFailures && f.map.find(sAddressAndPort) == f.map.end()) {
    auto itOldest = std::min_element(f.map.begin(), f.map.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
    f.map.erase(itOldest);
  }
  f.map.insert_or_assign(std::string(sAddressAndPort), t);
}

std::optional<FailureClock::time_point> connectFailureTime(std::string_view sAddressAndPort) {
  ConnectFailures& f = g_mapConnectFailures();
  std::lock_guard<std::mutex> lock(f.mu);
  auto it = f.map.find(sAddressAndPort);
  if (it == f.map.end()) return std::nullopt;
  return it->second;
}

std::string formatSyncMap() {
  ConnectFailures& f = g_mapConnectFailures();
  std::lock_guard<std::mutex> lock(f.mu);
  std::string s = "{";
  // Entries come out in key order, not in time order.
  for (const auto& [sKey, t] : f.map) {
    if (s.size() > 1) s += ", ";
    s += sKey + "=" + formatFailureTime(t);
  }
  return s + "}";
}

void forgetConnectFailures() {
  ConnectFailures& f = g_mapConnectFailures();
  std::lock_guard<std::mutex> lock(f.mu);
  f.map.clear();
}

Error connectToHost(const ConnectRequest& req, const sql::ContextPtr& ctx, const std::vector<nameAddress>& addresses,
                    ConnectOutcome& out) {
  const ConParams& p = req.params;
  const uint64_t uLog = req.env.uLog;
  OST_TRACE_LOG(uLog, "> enter connectToHost {}", req.env.sConnText);
  OST_TRACE_LEAVE(uLog, "< leave connectToHost {}", req.env.sConnText);
  // Ports the caller set in out are kept and used as they are.
  if (out.m_auPorts.empty()) {
    out.m_auPorts = portsForSSLMode(p.m_nSSLModeLevel, p.M_uDbsPort, p.M_uHTTPSPort);
    OST_DEBUG_LOG(uLog, "connectToHost: m_nSSLModeLevel={} len(m_auPorts)={} m_auPorts=[{}]", p.m_nSSLModeLevel,
                  out.m_auPorts.size(), fmt::join(out.m_auPorts, " "));
  }
  OST_DEBUG_LOG(uLog, "Before connect loop: g_mapConnectFailures={}", formatSyncMap());

  std::vector<socketAddress> aCandidates;
  const auto tNow = FailureClock::now();
  const auto durTTL = std::chrono::seconds(p.M_uConnectFailureTTL);
  for (const nameAddress& a : addresses) {
    for (uint32_t uPort : out.m_auPorts) {
      socketAddress sa = makeDatabaseSocketAddress(p, a.m_sHostName, a.m_sAddress, uPort);
      // A candidate is skipped only while now lies in [t, t + TTL). With TTL 30 s and a failure at
      // 10:00:00, it is skipped until 10:00:30. A TTL of 0 never skips, and neither does a failure
      // time in the future.
      if (const auto t = connectFailureTime(sa.m_sAddressAndPort); t && *t <= tNow && tNow < *t + durTTL) {
        OST_TIMING_LOG(uLog, "Fail-fast connection attempt skipped due to failure at {}, {} will become usable at {}",
                       formatFailureTime(*t), sa.m_sAddressAndPort, formatFailureTime(*t + durTTL));
        continue;
      }
      // When two names resolve to the same address:port, the first candidate is kept and it is
      // dialled only once.
      const bool bDuplicate = std::any_of(aCandidates.begin(), aCandidates.end(), [&](const socketAddress& c) {
        return c.m_sAddressAndPort == sa.m_sAddressAndPort;
      });
      if (!bDuplicate) aCandidates.push_back(std::move(sa));
    }
  }
  if (uLog & kLogDebug) {
    std::string s;
    for (const socketAddress& sa : aCandidates) s += (s.empty() ? "" : " ") + sa.String();
    debugLog(fmt::format("setSockAddrs=[{}]", s));
  }

  // m_nConnectFailures is only added to below, never reset here.
  out.m_nConnectAttempts = 0;
  const auto tStart = SteadyClock::now();
  WorkerThreadList list(aCandidates.size());
  std::vector<std::unique_ptr<ConnectThread>> aAll;
  aAll.reserve(aCandidates.size());
  std::vector<ConnectThread*> R;
  ConnectThread* pWinner = nullptr;
  Error errLast;
  size_t i = 0;
  // A concurrent_limit of 0 is treated as 1.
  const size_t nLimit = std::max<uint32_t>(p.M_uLCCLimit, 1);

  for (;;) {
    // With no candidates at all, the loop ends at once and the time-to-live error below is
    // returned.
    if (pWinner != nullptr || (i == aCandidates.size() && R.empty())) break;
    // At most one attempt starts per pass, so starts are spaced by the wait below unless a
    // completion ends that wait early.
    if (R.size() < nLimit && i < aCandidates.size()) {
      ++out.m_nConnectAttempts;
      auto pAttempt = std::make_unique<ConnectThread>();
      pAttempt->m_sockAddr = aCandidates[i++];
      OST_TIMING_LOG(uLog, "Attempting {} connection {} to {}", pAttempt->kindText(), out.m_nConnectAttempts,
                     pAttempt->m_sockAddr.String());
      std::tie(pAttempt->m_ctxConnect, pAttempt->m_cancelConnect) = sql::Context::WithCancel(ctx);
      R.push_back(pAttempt.get());
      aAll.push_back(std::move(pAttempt));
      // The attempt is owned by aAll before its thread can report, so the pointer the thread
      // queues always stays valid.
      aAll.back()->start(p, p.M_uConnectTimeoutMs, list, uLog);
    }
    const bool bMayStartMore = R.size() < nLimit && i < aCandidates.size();
    // When no more attempts may start, the wait has no timeout. It still ends, because each
    // running dial is bounded by connect_timeout.
    std::vector<ConnectThread*> aDone =
        list.waitForThreads(bMayStartMore ? std::optional(std::chrono::milliseconds(p.M_uLCCIntervalMs)) : std::nullopt);
    for (ConnectThread* t : aDone) {
      R.erase(std::remove(R.begin(), R.end(), t), R.end());
      const auto tJoin = SteadyClock::now();
      // The thread has already reported, so this join is brief. Joining makes every write of the
      // thread visible before the coordinator reads its record.
      t->join();
      OST_TIMING_LOG(uLog, "{} connection attempt to {} with timeout {} ms took {} and {}, waiting for thread took {}",
                     t->kindText(), t->m_sockAddr.String(), p.M_uConnectTimeoutMs, formatDuration(t->m_durElapsedTime),
                     t->m_err ? "failed" : pWinner ? "succeeded but was discarded" : "succeeded", formatElapsed(tJoin));
      // In the same batch, completions after the winner are not checked and are closed below.
      if (pWinner == nullptr && isUsableSocket(req, ctx, *t)) pWinner = t;
      // This also covers sockets that dialled but were refused by isUsableSocket, since fail() set
      // their m_err.
      if (t->m_err) {
        ++out.m_nConnectFailures;
        storeConnectFailure(t->m_sockAddr.m_sAddressAndPort, t->m_timeFailure);
        errLast = t->m_err;
        t->closeSocket();
      } else if (t != pWinner) {
        t->closeSocket();
      }
    }
  }

  // All remaining dials are cancelled before any join, so they abort together instead of one after
  // another.
  for (ConnectThread* t : R) t->m_cancelConnect();
  for (ConnectThread* t : R) {
    const auto tJoin = SteadyClock::now();
    t->join();
    OST_TIMING_LOG(uLog, "Discarded connection attempt to {}, waiting for thread took {}", t->m_sockAddr.String(),
                   formatElapsed(tJoin));
    t->closeSocket();
  }
  for (auto& pAttempt : aAll) pAttempt->m_cancelConnect();  // releases each attempt's context from its parent
  out.m_durConnectTotalTime = SteadyClock::now() - tStart;
  OST_TIMING_LOG(uLog, "{} connection total time {}", p.M_sHostName, formatDuration(out.m_durConnectTotalTime));

  Error err;
  if (pWinner != nullptr) {
    // Moving the socket out leaves the winner's record empty, so its destructor closes nothing
    // that was handed back.
    out.m_socket = std::move(pWinner->m_socket);
    out.m_sockAddr = pWinner->m_sockAddr;
    out.m_sCertStatus = pWinner->m_sCertStatus;
    out.m_durConnectTime = pWinner->m_durElapsedTime;
    // The name the address was found under; an address written as the host
    // is its own name.
    const socketAddress& sa = pWinner->m_sockAddr;
    out.m_sConnectedHostName = sa.m_bLiteralIP ? sa.m_sAddress : sa.m_sResolvedHostName;
    out.m_configResult = std::move(pWinner->m_config);
  } else if (errLast) {
    // Only the last collected error becomes the cause; earlier failures appear only in the failure
    // record and the timing log.
    err = makeSessionDriverError(req.env.uSessionNumber, errLast, "Failed to connect to {}", p.M_sHostName);
  } else {
    err = makeSessionDriverError(req.env.uSessionNumber, Error(),
                                 "Failed to connect to {} because all IP addresses for this database have had recent "
                                 "connection failures within the Connect Failure Time-to-Live of {} seconds",
                                 p.M_sHostName, p.M_uConnectFailureTTL);
  }
  return err;
}

}  // namespace ostrelda
