/*
 * Implements Context. A child registers an end callback on its parent unless the parent is the
 * root. When the child's own deadline comes before its parent's, it also adds an entry to the
 * process-wide DeadlineTimer, keyed by deadline and token. end() records the reason once under
 * m_mu and, for a cancel, waits for running RunUnlessEnded steps. It then detaches from the timer
 * and the parent, and runs the callbacks outside the lock. Err, Wait and addCallback also end the
 * context themselves when they find its deadline passed.
 */
#include "base/Context.h"

#include <thread>
#include <vector>

#include "base/PausePoint.h"

namespace ostrelda::sql {

namespace {

// Starts at 1, so 0 stays free to mean "no token" in m_timerKey, m_parentToken and addCallback's
// already-ended result.
std::atomic<Context::Token> g_uNextToken{1};

// Relaxed order suffices: only uniqueness matters.
Context::Token nextToken() { return g_uNextToken.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// The one thread that ends contexts whose deadline has passed. Created on first
// use and never destroyed, so it outlives every context and static destructor.
class DeadlineTimer {
 public:
  using Key = std::pair<Context::Clock::time_point, Context::Token>;

  static DeadlineTimer& instance() {
    static DeadlineTimer* s_p = new DeadlineTimer();  // intentionally never deleted
    return *s_p;
  }

  Context::Token add(Context::Clock::time_point tp, std::weak_ptr<Context> wp) {
    Context::Token key = nextToken();
    {
      std::lock_guard lk(m_mu);
      // The token keeps entries with equal deadlines distinct; the map orders by time first, so
      // begin() is the earliest deadline.
      m_entries.emplace(Key{tp, key}, std::move(wp));
      if (!m_bStarted) start();
    }
    // Wakes run() so it recomputes its sleep when the new deadline is earlier than the one it
    // waits for.
    m_cv.notify_one();
    return key;
  }

  void remove(Context::Clock::time_point tp, Context::Token key) {
    std::lock_guard lk(m_mu);
    m_entries.erase(Key{tp, key});
  }

 private:
  // Called with m_mu held. Without a thread, deadlines are still noticed by
  // every Err(), Done() and Wait(); only unattended callbacks would be late.
  void start() {
    try {
      std::thread(&DeadlineTimer::run, this).detach();
      // Set only after the thread exists, so a failed creation is retried by the next add.
      m_bStarted = true;
    } catch (...) {
    }
  }

  void run() noexcept {
    try {
      std::unique_lock lk(m_mu);
      for (;;) {
        if (m_entries.empty()) {
          m_cv.wait(lk);
          continue;
        }
        auto tpFirst = m_entries.begin()->first.first;
        if (Context::Clock::now() < tpFirst) {
          // On a notify or a timeout alike, the loop reads the earliest entry again.
          m_cv.wait_until(lk, tpFirst);
          continue;
        }
        std::vector<std::weak_ptr<Context>> due;
        auto now = Context::Clock::now();
        while (!m_entries.empty() && m_entries.begin()->first.first <= now) {
          due.push_back(std::move(m_entries.begin()->second));
          m_entries.erase(m_entries.begin());
        }
        // end() calls remove(), which takes m_mu; keeping the lock while ending would deadlock.
        lk.unlock();
        for (auto& wp : due) {
          // A context already destroyed is skipped.
          if (ContextPtr ctx = wp.lock()) ctx->end(Context::DeadlineExceeded());
        }
        due.clear();
        lk.lock();
      }
    } catch (...) {
      std::lock_guard lk(m_mu);
      // Lets the next add start a new thread; the entries are kept.
      m_bStarted = false;
    }
  }

  std::mutex m_mu;
  std::condition_variable m_cv;
  std::map<Key, std::weak_ptr<Context>> m_entries;
  bool m_bStarted = false;
};

// The two reasons and the root are never destroyed: the detached timer thread
// may be ending a context (copying the reason, walking to the root) while the
// process exits and runs the static destructors.
const Error& Context::Canceled() {
  static const Error& s_err = *new Error(Error::make(ErrorKind::Canceled, "context canceled"));
  return s_err;
}

const Error& Context::DeadlineExceeded() {
  static const Error& s_err = *new Error(Error::make(ErrorKind::DeadlineExceeded, "context deadline exceeded"));
  return s_err;
}

ContextPtr Context::Background() {
  static const ContextPtr& s_ctx = *new ContextPtr([] {
    auto ctx = std::make_shared<Context>(PrivateTag{});
    // m_bNeverEnds makes end() return at once and addCallback keep nothing.
    ctx->m_bNeverEnds = true;
    return ctx;
  }());
  return s_ctx;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  return makeChild(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, Clock::time_point tpDeadline) {
  return makeChild(parent, tpDeadline);
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Clock::duration dur) {
  return makeChild(parent, Clock::now() + dur);
}

std::pair<ContextPtr, CancelFunc> Context::makeChild(const ContextPtr& parentIn,
                                                     std::optional<Clock::time_point> tpDeadline) {
  ContextPtr parent = parentIn ? parentIn : Background();
  auto child = std::make_shared<Context>(PrivateTag{});
  std::weak_ptr<Context> wChild = child;

  // A deadline later than the parent's adds nothing: the parent ends first.
  std::optional<Clock::time_point> tpParent = parent->Deadline();
  // With a parent deadline at now+5s, asking for now+10s inherits now+5s without a timer entry,
  // while asking for now+2s gets an entry of its own.
  bool bOwnDeadline = tpDeadline && (!tpParent || *tpDeadline < *tpParent);
  child->m_tpDeadline = bOwnDeadline ? tpDeadline : tpParent;

  if (!parent->m_bNeverEnds) {
    child->m_parent = parent;
    // Runs at once when the parent has already ended.
    Token token = parent->addCallback([wChild](const Error& err) {
      if (ContextPtr c = wChild.lock()) c->end(err);
    });
    child->m_parentToken.store(token);
  }
  if (bOwnDeadline) {
    if (Clock::now() >= *tpDeadline) {
      child->end(DeadlineExceeded());
    } else {
      child->m_timerKey.store(DeadlineTimer::instance().add(*tpDeadline, wChild));
      // If the child ended between the add and the store, end() found no key; exchange(0) lets
      // exactly one of end(), this line and the destructor remove the entry.
      if (child->Done()) DeadlineTimer::instance().remove(*tpDeadline, child->m_timerKey.exchange(0));
    }
  }
  CancelFunc cancel = [wChild] {
    // Later calls do nothing: end() returns once m_err is set, and a gone child cannot be locked.
    if (ContextPtr c = wChild.lock()) c->end(Canceled());
  };
  return {std::move(child), std::move(cancel)};
}

Context::~Context() {
  if (Token key = m_timerKey.exchange(0)) DeadlineTimer::instance().remove(*m_tpDeadline, key);
  if (m_parent) {
    if (Token token = m_parentToken.exchange(0)) m_parent->RemoveOnDone(token);
  }
}

void Context::end(const Error& err) {
  std::map<Token, Callback> callbacks;
  ContextPtr parent;
  {
    std::unique_lock lk(m_mu);
    // Only the first reason counts; later ends are ignored.
    if (m_err || m_bNeverEnds) return;
    m_err = err;
    // Pairs with the acquire load in Ended().
    m_bEnded.store(true, std::memory_order_release);
    // A cancel waits for the steps under way (RunUnlessEnded); no step
    // begins from here on.
    if (m_nSteps != 0 && err.kind() != ErrorKind::DeadlineExceeded) {
      lk.unlock();
      pausePoint("context.end.waits-for-step");
      lk.lock();
      m_cv.wait(lk, [this] { return m_nSteps == 0; });
    }
    // Taken out under the lock and run after it, so a callback may use this context again.
    callbacks.swap(m_callbacks);
    parent = std::move(m_parent);
  }
  m_cv.notify_all();
  if (Token key = m_timerKey.exchange(0)) DeadlineTimer::instance().remove(*m_tpDeadline, key);
  if (parent) {
    if (Token token = m_parentToken.exchange(0)) parent->RemoveOnDone(token);
  }
  // Map order is token order, which is registration order; a throwing callback does not stop the
  // others.
  for (auto& [token, fn] : callbacks) {
    try {
      fn(err);
    } catch (...) {
    }
  }
}

void Context::checkDeadline() {
  if (m_tpDeadline && Clock::now() >= *m_tpDeadline) end(DeadlineExceeded());
}

Error Context::Err() {
  checkDeadline();
  std::lock_guard lk(m_mu);
  return m_err;
}

Error Context::EndReason() {
  {
    std::lock_guard lk(m_mu);
    if (m_err) return m_err;
  }
  // Reports the passed deadline without calling end(), so no callback runs under the caller's
  // lock.
  if (m_tpDeadline && Clock::now() >= *m_tpDeadline) return DeadlineExceeded();
  return Error();
}

bool Context::Wait(Clock::duration dur) {
  auto tpUntil = Clock::now() + dur;
  // The wait is cut at the deadline; Done() below then ends the context on this thread.
  if (m_tpDeadline && *m_tpDeadline < tpUntil) tpUntil = *m_tpDeadline;
  {
    std::unique_lock lk(m_mu);
    m_cv.wait_until(lk, tpUntil, [this] { return !m_err.isNone(); });
    if (m_err) return true;
  }
  return Done();
}

bool Context::beginStep() {
  std::lock_guard lk(m_mu);
  if (m_err || (m_tpDeadline && Clock::now() >= *m_tpDeadline)) return false;
  ++m_nSteps;
  return true;
}

void Context::endStep() {
  bool bWake = false;
  {
    std::lock_guard lk(m_mu);
    // Only the last step of an ended context wakes end().
    bWake = --m_nSteps == 0 && m_err;
  }
  if (bWake) m_cv.notify_all();
}

Context::Token Context::addCallback(Callback fn) {
  checkDeadline();
  Error err;
  {
    std::lock_guard lk(m_mu);
    // The fresh token is never 0, and RemoveOnDone answers true for it.
    if (m_bNeverEnds) return nextToken();  // never runs, so nothing to keep
    if (!m_err) {
      Token token = nextToken();
      m_callbacks.emplace(token, std::move(fn));
      return token;
    }
    err = m_err;
  }
  try {
    // Runs at once, outside the lock, for a context that has already ended.
    fn(err);
  } catch (...) {
  }
  return 0;
}

Context::Token Context::OnDone(std::function<void()> fn) {
  // An empty function registers nothing.
  if (!fn) return 0;
  return addCallback([fn = std::move(fn)](const Error&) { fn(); });
}

bool Context::RemoveOnDone(Token token) {
  if (token == 0) return false;
  std::lock_guard lk(m_mu);
  if (m_bNeverEnds) return true;
  // False when the callback has already run or the token is unknown.
  return m_callbacks.erase(token) == 1;
}

}  // namespace ostrelda::sql
