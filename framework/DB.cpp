/*
 * Keeps a pool of driver connections for one data source. Lease() reuses the newest idle
 * connection, or opens a new one through the driver without holding m_mu. putConn() takes
 * connections back from closed Conns, and Close() marks the pool closed and closes the idle ones.
 * All pool state is read and changed under m_mu. Slow driver calls (Open, Close) run outside that
 * lock.
 */
#include "framework/DB.h"

#include <fmt/format.h>

#include "framework/Conn.h"
#include "framework/Registry.h"

namespace ostrelda::sql {

// Never destroyed: a thread of the library may still hand it out while the
// process exits.
const Error& DB::ErrClosed() {
  static const Error& s_err = *new Error(Error::make("database is closed"));
  return s_err;
}

DB::DB(PrivateTag, std::shared_ptr<Driver> driver, Secret sDataSource)
    : m_driver(std::move(driver)), m_sDataSource(std::move(sDataSource)) {}

void DB::ForgetDataSource() {
  std::lock_guard lk(m_mu);
  m_sDataSource.clear();
  m_bDataSourceForgotten = true;
}

DB::~DB() { Close(); }

Result<std::shared_ptr<DB>> DB::Open(std::string_view sDriverName, std::string sDataSource) {
  return Open(sDriverName, Secret(std::move(sDataSource)));
}

Result<std::shared_ptr<DB>> DB::Open(std::string_view sDriverName, Secret sDataSource) {
  std::shared_ptr<Driver> driver = LookupDriver(sDriverName);
  if (!driver) return Error::make(fmt::format("unknown driver \"{}\"", sDriverName));
  return std::make_shared<DB>(PrivateTag{}, std::move(driver), std::move(sDataSource));
}

Result<std::shared_ptr<Conn>> DB::Lease(const ContextPtr& ctxIn) {
  const ContextPtr& ctx = ctxIn ? ctxIn : Context::Background();
  if (Error err = ctx->Err()) return err;
  std::shared_ptr<DriverConn> dc;
  Secret sDataSource;
  {
    std::lock_guard lk(m_mu);
    if (m_bClosed) return ErrClosed();
    if (!m_idle.empty()) {
      dc = std::move(m_idle.back());
      m_idle.pop_back();
    } else if (m_bDataSourceForgotten) {
      return Error::make("the pool's connection parameters were released");
    } else {
      // Copied under the lock so Open can run unlocked, even if ForgetDataSource() wipes the
      // pool's copy meanwhile.
      sDataSource = m_sDataSource.clone();
    }
  }
  if (!dc) {
    Result<std::unique_ptr<DriverConn>> opened = m_driver->Open(sDataSource.view());
    if (!opened) return opened.error();
    if (!*opened) return Error::make("driver returned no connection");
    dc = std::move(*opened);
    bool bClosed;
    {
      std::lock_guard lk(m_mu);
      bClosed = m_bClosed;
    }
    // Close() may have run during Open; its idle list never held this connection, so it is closed
    // here.
    if (bClosed) {
      dc->Close();
      return ErrClosed();
    }
  }
  return std::make_shared<Conn>(Conn::PrivateTag{}, shared_from_this(), std::move(dc));
}

Error DB::PingContext(const ContextPtr& ctx) {
  Result<std::shared_ptr<Conn>> conn = Lease(ctx);
  if (!conn) return conn.error();
  Error err = (*conn)->PingContext(ctx);
  Error errClose = (*conn)->Close();
  // A ping failure outranks the close's error.
  return err ? err : errClose;
}

Error DB::putConn(std::shared_ptr<DriverConn> dc) {
  {
    std::lock_guard lk(m_mu);
    if (!m_bClosed) {
      m_idle.push_back(std::move(dc));
      return {};
    }
  }
  return dc->Close();
}

Error DB::Close() {
  std::vector<std::shared_ptr<DriverConn>> idle;
  {
    std::lock_guard lk(m_mu);
    if (m_bClosed) return {};
    m_bClosed = true;
    // Swapped out so the closes run unlocked; a connection returned later meets m_bClosed in
    // putConn and is closed there.
    idle.swap(m_idle);
  }
  Error errFirst;
  for (auto& dc : idle) {
    Error err = dc->Close();
    // Only the first error is kept, but every idle connection is still closed.
    if (!errFirst) errFirst = err;
  }
  return errFirst;
}

}  // namespace ostrelda::sql
