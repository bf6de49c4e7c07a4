#include "framework/Conn.h"

#include "base/PausePoint.h"
#include "framework/Cursor.h"
#include "framework/DB.h"

namespace ostrelda::sql {

// Never destroyed: a thread of the library may still hand it out while the
// process exits.
const Error& Conn::ErrDone() {
  static const Error& s_err = *new Error(Error::make("connection is already closed"));
  return s_err;
}

Conn::Conn(PrivateTag, std::shared_ptr<DB> db, std::shared_ptr<DriverConn> dc)
    : m_db(std::move(db)), m_dcAlive(dc), m_dc(std::move(dc)) {}

Conn::~Conn() { close(false); }

Error Conn::acquire() {
  std::lock_guard lk(m_mu);
  if (m_bClosing) return ErrDone();
  ++m_nUsers;
  return {};
}

void Conn::release() {
  std::lock_guard lk(m_mu);
  if (--m_nUsers == 0) m_cv.notify_all();
}

bool Conn::Closing() const {
  std::lock_guard lk(m_mu);
  return m_bClosing;
}

Result<Conn::Turn> Conn::TakeTurn() {
  std::lock_guard lk(m_mu);
  if (m_bClosing) return ErrDone();
  ++m_nTurns;
  return Turn(shared_from_this());
}

void Conn::endTurnLocked() {
  if (--m_nTurns == 0) m_cv.notify_all();
}

Conn::Turn::~Turn() {
  if (!m_conn) return;
  std::lock_guard lk(m_conn->m_mu);
  m_conn->endTurnLocked();
}

bool Conn::Turn::Closing() const {
  std::lock_guard lk(m_conn->m_mu);
  return m_conn->m_bClosing;
}

void Conn::BeginClose() {
  std::lock_guard lk(m_mu);
  m_bClosing = true;
}

void Conn::WaitForTurns() {
  std::unique_lock lk(m_mu);
  m_cv.wait(lk, [this] { return m_nTurns == 0; });
}

std::shared_ptr<DriverConn> Conn::RawUnlocked() const {
  std::lock_guard lk(m_mu);
  return m_dc;
}

Result<std::shared_ptr<Cursor>> Conn::QueryContext(const ContextPtr& ctxIn, std::string_view sQuery,
                                                   std::vector<Value> aArgs) {
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  if (Error err = acquire()) return err;
  // Asked once the request has its turn, so that one whose context ended
  // while it waited for a call in progress never reaches the driver either.
  Result<std::shared_ptr<DriverRows>> rows =
      locked([&](DriverConn& dc) -> Result<std::shared_ptr<DriverRows>> {
        if (Error errContext = ctx->EndReason()) return dc.ContextEndedError(errContext);
        return dc.QueryContext(ctx, sQuery, std::move(aArgs));
      });
  if (!rows) {
    release();
    return rows.error();
  }
  if (!*rows) {
    release();
    return Error::make("driver returned no rows");
  }
  // From here the cursor holds our use of the connection until it is closed.
  auto cursor = std::make_shared<Cursor>(Cursor::PrivateTag{}, shared_from_this(), std::move(*rows), ctx);
  // Close() may be waiting for us: the request did its work all the same, and
  // the caller, which closes the cursor at once then, reads it first.
  if (!Closing()) cursor->watchContext();
  return cursor;
}

Error Conn::PingContext(const ContextPtr& ctxIn) {
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  if (Error err = acquire()) return err;
  Error err = ctx->Err();
  if (!err) err = locked([&](DriverConn& dc) { return dc.Ping(ctx); });
  release();
  return err;
}

Error Conn::Raw(const std::function<Error(DriverConn&)>& fn) {
  if (Error err = acquire()) return err;
  Error err = locked([&](DriverConn& dc) { return fn(dc); });
  release();
  return err;
}

void Conn::ContextCloses::end() {
  std::lock_guard lk(mu);
  if (--n == 0) cv.notify_all();
}

std::shared_ptr<Conn::ContextCloses> Conn::beginContextClose(const Cursor& cursor) {
  // An open cursor counts as a user until after it is marked closed, so a
  // Close() that has not yet seen every user gone waits for this count too.
  std::lock_guard lk(m_mu);
  if (cursor.IsClosed()) return nullptr;
  std::lock_guard lkCloses(m_pContextCloses->mu);
  ++m_pContextCloses->n;
  return m_pContextCloses;
}

Error Conn::Close() { return close(true); }

Error Conn::close(bool bWait) {
  std::shared_ptr<DriverConn> dc;
  {
    std::unique_lock lk(m_mu);
    if (m_bClosed) return ErrDone();
    m_bClosed = m_bClosing = true;
    m_cv.wait(lk, [this] { return m_nUsers == 0 && m_nTurns == 0; });
    dc = std::move(m_dc);
  }
  if (bWait) {
    ContextCloses& closes = *m_pContextCloses;
    std::unique_lock lk(closes.mu);
    if (closes.n != 0) {
      lk.unlock();
      pausePoint("conn.close.waits-for-context-closes");
      lk.lock();
      closes.cv.wait(lk, [&] { return closes.n == 0; });
    }
  }
  return m_db->putConn(std::move(dc));
}

}  // namespace ostrelda::sql
