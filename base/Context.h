// Cancellation and deadlines for calls into a driver.
//
// A Context ends at most once: when its cancel function is called, when its
// deadline passes, or when its parent ends (with the parent's error). Until
// then Err() is none; afterwards it is Canceled() ("context canceled") or
// DeadlineExceeded() ("context deadline exceeded") for good. Background() is
// the root and never ends. Contexts are shared as ContextPtr and every method
// is safe to call from any thread.
//
// OnDone(fn) registers fn to run once when the context ends and returns a
// token for RemoveOnDone. On a context that has already ended fn runs at once
// on the caller's thread and the token is 0. Callbacks run on the thread that
// ends the context (the canceller, the process-wide deadline timer thread, or
// a caller of Err(), Done() or Wait() that finds the deadline passed), never
// under a lock of this unit, so a callback may use the context again. Keep
// them short: a callback that has real work to do hands it to a thread.
//
// RunUnlessEnded(step) runs a step that decides by the context whether to act
// and then acts (sends a message the end of the context forbids) as one act
// with respect to the context's end: the step runs only while the context
// has not ended, and a cancel that comes while it runs waits until it has
// returned, before the context's callbacks run. So once the call that
// cancelled has returned, no such step of the context is under way, and
// none begins. The end of a parent that cancels it waits the same way (on
// the canceller's thread); a deadline waits for nothing (no caller returns
// from it; the step's own Ended() answers it).
//
// Deadlines are served by one shared timer thread, started on first use, so a
// deadline fires the callbacks even when nobody waits; Err(), Done() and
// Wait() also notice a passed deadline by themselves, and end the context on
// their caller's thread then. A check made under a lock that a callback may
// take asks Ended() or EndReason() instead, which never end the context. The
// thread is detached and may end a context while the process exits, so it
// touches nothing that a static destructor frees (the reasons and the root
// live for good).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/Error.h"

namespace ostrelda::sql {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using Token = uint64_t;

  // The root: never ends, has no deadline.
  static ContextPtr Background();

  // A child of parent (Background() when null) that ends when cancel is called
  // or when the parent ends. cancel may be called any number of times.
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);

  // As WithCancel, also ending with DeadlineExceeded() at tpDeadline (or at the
  // parent's deadline when that comes first).
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point tpDeadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration dur);

  static const Error& Canceled();          // "context canceled"
  static const Error& DeadlineExceeded();  // "context deadline exceeded"

  // None while the context lives; the reason it ended afterwards.
  Error Err();
  // True once the context has ended; never waits.
  bool Done() { return !Err().isNone(); }
  // As Done(), without a lock, for a step that asks at every call: true from
  // the moment the context ends (before its callbacks run), and once its
  // deadline has passed.
  bool Ended() const noexcept {
    if (m_bEnded.load(std::memory_order_acquire)) [[unlikely]] return true;
    return m_tpDeadline && Clock::now() >= *m_tpDeadline;
  }
  // The reason as Err() gives it, without ending the context: a deadline
  // that has passed before anything ended the context answers
  // DeadlineExceeded(), and the end, with its callbacks, is left to the
  // timer thread (or the next Err()). For checks made under a lock.
  Error EndReason();
  // Waits up to dur for the context to end; true when it has ended.
  bool Wait(Clock::duration dur);
  // The time at which the context ends by itself, if any.
  std::optional<Clock::time_point> Deadline() const { return m_tpDeadline; }

  // Runs step() unless the context has ended (see the top); true when it
  // ran. step() must not cancel this context or a parent of it, nor wait for
  // what waits for a cancel of it; keep it short: a cancel waits for it.
  template <class F>
  bool RunUnlessEnded(F&& step) {
    if (!beginStep()) return false;
    struct StepEnd {
      Context& ctx;
      ~StepEnd() { ctx.endStep(); }
    } stepEnd{*this};
    step();
    return true;
  }

  Token OnDone(std::function<void()> fn);
  // True when the callback was removed before it ran (or can never run).
  bool RemoveOnDone(Token token);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  struct PrivateTag {};

 public:
  explicit Context(PrivateTag) {}

 private:
  using Callback = std::function<void(const Error&)>;
  friend class DeadlineTimer;

  static std::pair<ContextPtr, CancelFunc> makeChild(const ContextPtr& parent,
                                                     std::optional<Clock::time_point> tpDeadline);
  Token addCallback(Callback fn);
  void end(const Error& err);
  void checkDeadline();
  // The bounds of a step of RunUnlessEnded: false (nothing begun) once the
  // context has ended.
  bool beginStep();
  void endStep();

  std::optional<Clock::time_point> m_tpDeadline;
  bool m_bNeverEnds = false;
  ContextPtr m_parent;                   // set at creation; released when this ends
  std::atomic<Token> m_parentToken{0};   // our callback's token on the parent
  std::atomic<Token> m_timerKey{0};      // our entry in the deadline timer, 0 for none

  std::mutex m_mu;
  std::condition_variable m_cv;
  Error m_err;
  std::atomic<bool> m_bEnded{false};  // m_err is set (set under m_mu)
  int m_nSteps = 0;                   // steps of RunUnlessEnded under way
  std::map<Token, Callback> m_callbacks;
};

}  // namespace ostrelda::sql
