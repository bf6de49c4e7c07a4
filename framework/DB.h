// A pool of driver connections for one data source.
//
// DB::Open finds the driver by name and connects to nothing. Lease(ctx) hands
// out a Conn: an idle driver connection when the pool has one, else a new one
// from the driver's Open (so the first lease opens exactly one connection).
// Closing the Conn returns its driver connection to the pool; Close() of the
// pool closes the idle driver connections at once and each leased one when
// its Conn is closed, and refuses later leases with "database is closed".
// Close() may be called more than once. Safe to use from any thread.
//
// The data source (which may hold a password) is kept as a Secret. A caller
// that will never need a second connection calls ForgetDataSource() after its
// lease: the text is wiped, and a later lease that would have to open a new
// driver connection fails with "the pool's connection parameters were released".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "base/Secret.h"
#include "framework/Driver.h"

namespace ostrelda::sql {

class Conn;

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Errors: "unknown driver \"<name>\"".
  static Result<std::shared_ptr<DB>> Open(std::string_view sDriverName, Secret sDataSource);
  // The same taking the text of sDataSource (the string is wiped).
  static Result<std::shared_ptr<DB>> Open(std::string_view sDriverName, std::string sDataSource);

  // Leases one connection. Fails with ctx's error when ctx has already ended,
  // with "database is closed" after Close(), or with the driver's Open error.
  Result<std::shared_ptr<Conn>> Lease(const ContextPtr& ctx);

  // Leases a connection, pings it and returns it to the pool.
  Error PingContext(const ContextPtr& ctx);

  // The first error of closing the idle driver connections, or none.
  Error Close();

  // Wipes the data source now (see above).
  void ForgetDataSource();

  static const Error& ErrClosed();  // "database is closed"

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

 private:
  struct PrivateTag {};

 public:
  DB(PrivateTag, std::shared_ptr<Driver> driver, Secret sDataSource);

 private:
  friend class Conn;
  // Takes back a driver connection from a closed Conn; closes it when the pool is closed.
  Error putConn(std::shared_ptr<DriverConn> dc);

  const std::shared_ptr<Driver> m_driver;
  std::mutex m_mu;
  Secret m_sDataSource;  // under m_mu
  bool m_bDataSourceForgotten = false;
  bool m_bClosed = false;
  std::vector<std::shared_ptr<DriverConn>> m_idle;
};

}  // namespace ostrelda::sql
