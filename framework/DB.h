// A pool of driver connections for one data source.
//
// DB::Open finds the driver by name and connects to nothing. Lease(ctx) hands
// out a Conn: an idle driver connection when the pool has one, else a new one
// from the driver's Open (so the first lease opens exactly one connection).
// Closing the Conn returns its driver connection to the pool; Close() of the
// pool closes the idle driver connections at once and each leased one when
// its Conn is closed, and refuses later leases with "database is closed".
// Close() may be called more than once. Safe to use from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Context.h"
#include "framework/Driver.h"
#include "base/Error.h"

namespace ostrelda::sql {

class Conn;

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Errors: "unknown driver \"<name>\"".
  static Result<std::shared_ptr<DB>> Open(std::string_view sDriverName, std::string sDataSource);

  // Leases one connection. Fails with ctx's error when ctx has already ended,
  // with "database is closed" after Close(), or with the driver's Open error.
  Result<std::shared_ptr<Conn>> Lease(const ContextPtr& ctx);

  // Leases a connection, pings it and returns it to the pool.
  Error PingContext(const ContextPtr& ctx);

  // The first error of closing the idle driver connections, or none.
  Error Close();

  static const Error& ErrClosed();  // "database is closed"

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

 private:
  struct PrivateTag {};

 public:
  DB(PrivateTag, std::shared_ptr<Driver> driver, std::string sDataSource);

 private:
  friend class Conn;
  // Takes back a driver connection from a closed Conn; closes it when the pool is closed.
  Error putConn(std::shared_ptr<DriverConn> dc);

  const std::shared_ptr<Driver> m_driver;
  const std::string m_sDataSource;
  std::mutex m_mu;
  bool m_bClosed = false;
  std::vector<std::shared_ptr<DriverConn>> m_idle;
};

}  // namespace ostrelda::sql
