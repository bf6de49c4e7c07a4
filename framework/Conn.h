// One connection leased from a DB pool.
//
// Every call into the driver connection, and into the rows of every cursor
// made on it, runs under one lock, so the driver sees one call at a time.
// QueryContext runs a request under ctx and returns its Cursor; the cursor
// closes itself when ctx ends (see Cursor.h). A request whose ctx has ended
// by the time it has its turn never reaches the driver: it fails with the
// driver's ContextEndedError.
//
// Close() waits until every call in progress and every turn (below) has
// ended, every cursor made on this connection is closed and every close of
// a cursor that the end of its context started on a thread of its own
// (Cursor.h) has let go of the cursor, then hands the driver connection back
// to its pool: once it has returned, no thread of the framework touches
// anything of the connection's, so a program may end at once. The driver
// connection object itself lives as long as this Conn (and so as long as
// every cursor made on it, which holds the Conn): the driver's rows refer to
// their connection, also after the close, when the pool may have closed it.
// A request that returns while Close() waits still hands out its cursor (the
// request has done its work): Close() goes on once it is closed, so its
// caller reads what it needs and closes it at once (Closing() tells). Every
// call that begins after the close began and a second Close() report
// "connection is already closed". Never call Close() on a thread that still
// has to close one of the connection's cursors.
//
// A turn (TakeTurn) is a caller's work on the connection that spans more
// than one call and whose outcome the caller settles after them (the
// boundary's create of rows: its request, then the registering of its rows
// handle). A close settles with the turns in one order: BeginClose() begins
// the close (later turns and calls are refused, Closing() is true), and
// WaitForTurns() waits for the turns taken before, while their requests
// run to their ends; Close() does both if not done. During its turn a
// caller asks Closing() whether the close has begun, and ends the turn with
// EndUnlessClosing(publish), which runs publish and ends the turn in one
// step unless the close has begun: a caller that publishes what its turn
// made there never publishes after the close began, and a close that began
// first finds the turn still open (the caller then settles with it and lets
// the turn end, when the Turn goes).
//
// Raw(fn) runs fn on the driver connection under the lock. RawUnlocked() gives
// the driver connection without the lock, for work that must reach it while a
// request runs (an abort); it is null once the connection is closed.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/Context.h"
#include "framework/Driver.h"
#include "framework/DriverLock.h"
#include "base/Error.h"
#include "framework/Value.h"

namespace ostrelda::sql {

class Cursor;
class DB;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // A null ctx means Background(). Fails with ctx's error when ctx has already
  // ended (the driver is not called), else with the driver's error.
  Result<std::shared_ptr<Cursor>> QueryContext(const ContextPtr& ctx, std::string_view sQuery,
                                               std::vector<Value> aArgs = {});
  Error PingContext(const ContextPtr& ctx);
  Error Raw(const std::function<Error(DriverConn&)>& fn);
  std::shared_ptr<DriverConn> RawUnlocked() const;

  class Turn {
   public:
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    // True once the connection's close has begun.
    bool Closing() const;
    // Runs publish() and ends the turn in one step, under the lock of the
    // connection's state (publish must not call the connection), unless the
    // close has begun: then publish does not run, the turn goes on, and
    // false is returned.
    template <class F>
    bool EndUnlessClosing(F&& publish);

   private:
    friend class Conn;
    explicit Turn(std::shared_ptr<Conn> conn) : m_conn(std::move(conn)) {}
    std::shared_ptr<Conn> m_conn;  // null once ended
  };
  // A turn; ErrDone() once the close has begun.
  Result<Turn> TakeTurn();
  void BeginClose();
  // Waits until every turn taken has ended (after BeginClose()).
  void WaitForTurns();

  Error Close();
  // True once the close has begun (BeginClose() or Close()), whether or not
  // it has ended.
  bool Closing() const;

  static const Error& ErrDone();  // "connection is already closed"

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

 private:
  struct PrivateTag {};

 public:
  Conn(PrivateTag, std::shared_ptr<DB> db, std::shared_ptr<DriverConn> dc);

 private:
  friend class DB;
  friend class Cursor;

  // Counts one user (a call in progress or an open cursor); ErrDone() once closed.
  Error acquire();
  void release();
  // Ends a turn, with m_mu held.
  void endTurnLocked();

  // The closes of cursors that the ends of their contexts started on
  // threads of their own. Counted apart from the connection, which such a
  // thread may hold last: it counts itself out once it has let go of
  // everything (the count outlives the connection).
  struct ContextCloses {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
    void end();
  };
  // Counts a close of cursor after its context's end and returns the count
  // it ends; null when the cursor is closed already (nothing is started then).
  std::shared_ptr<ContextCloses> beginContextClose(const Cursor& cursor);
  // Close(), waiting for the closes counted (bWait) or not: not when the
  // last reference, which one of them may hold, destroys the connection.
  Error close(bool bWait);
  // Runs fn with the driver lock held; for the callers that have acquired.
  template <class F>
  auto locked(F&& fn) {
    std::lock_guard lk(m_muDriver);
    return fn(*m_dc);
  }

  const std::shared_ptr<DB> m_db;
  const std::shared_ptr<DriverConn> m_dcAlive;  // keeps the object, never used for calls
  std::shared_ptr<DriverConn> m_dc;  // stable while a user is counted; cleared by Close
  DriverLock m_muDriver;             // serialises every call into m_dc and its rows

  mutable std::mutex m_mu;  // guards what follows, and the clearing of m_dc
  std::condition_variable m_cv;
  bool m_bClosing = false;  // the close has begun: no new user or turn
  bool m_bClosed = false;   // Close() was called
  int m_nUsers = 0;
  int m_nTurns = 0;

  const std::shared_ptr<ContextCloses> m_pContextCloses = std::make_shared<ContextCloses>();
};

template <class F>
bool Conn::Turn::EndUnlessClosing(F&& publish) {
  {
    std::lock_guard lk(m_conn->m_mu);
    if (m_conn->m_bClosing) return false;
    publish();
    m_conn->endTurnLocked();
  }
  m_conn.reset();
  return true;
}

}  // namespace ostrelda::sql
