// The interfaces a database driver implements for the SQL-driver framework.
//
// Driver opens connections from a data-source text. DriverConn is one session;
// DriverRows is one request with its result sets. The framework never calls
// one DriverConn, or any DriverRows made from it, from two threads at once, so
// implementations need no lock of their own for that; a driver that must act
// on a connection while another call runs (an abort, say) reaches it through
// Conn::RawUnlocked() and synchronises that path itself.
//
// Errors are values. DriverRows::Next and DriverRows::NextResultSet signal
// "nothing further" with EndOfData(), which is never shown to a user.
// No method may throw.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "framework/Value.h"

namespace ostrelda::sql {

// The end-of-data signal of DriverRows, and its test.
const Error& EndOfData();
bool IsEndOfData(const Error& err) noexcept;

// Column facts with their presence flags, as DriverRows reports them.
struct ColumnLength {
  int64_t nLength = 0;
  bool bOk = false;  // the type has a variable length
};
struct ColumnNullable {
  bool bNullable = false;
  bool bOk = false;  // nullability is known
};
struct ColumnPrecisionScale {
  int64_t nPrecision = 0;
  int64_t nScale = 0;
  bool bOk = false;  // precision and scale apply
};

class DriverRows {
 public:
  virtual ~DriverRows() = default;

  // Column names of the current result set.
  virtual std::vector<std::string> Columns() = 0;
  // Their count, with the same effects as Columns() (without the copy).
  virtual size_t ColumnCount() { return Columns().size(); }
  // Fills dest (one slot per column) with the next row and returns none, or
  // returns EndOfData() when the current result set is exhausted, or an error.
  virtual Error Next(std::span<Value> dest) = 0;
  // Releases the request. Called at most once by the framework.
  virtual Error Close() = 0;

  virtual bool HasNextResultSet() { return false; }
  // Moves to the next result set: none, EndOfData() when there is none, or an error.
  virtual Error NextResultSet() { return EndOfData(); }
  // The context the cursor reads the rows under, given once before its
  // first step. Once it has ended (a cancel), the rows ask the server for
  // nothing more of the response: a step in progress ends with the row it
  // holds (a row that needed more fails), and their close tells the server
  // to release what it still holds. Rows read without a cursor get none.
  virtual void ReadUnder(const ContextPtr& /*ctx*/) {}

  virtual std::string ColumnTypeDatabaseTypeName(int iColumn) { return {}; }
  virtual ColumnLength ColumnTypeLength(int iColumn) { return {}; }
  virtual ColumnNullable ColumnTypeNullable(int iColumn) { return {}; }
  virtual ColumnPrecisionScale ColumnTypePrecisionScale(int iColumn) { return {}; }
  virtual ScanType ColumnTypeScanType(int iColumn) { return ScanType::Unknown; }
};

class DriverConn {
 public:
  virtual ~DriverConn() = default;

  // Runs one request. ctx may end while it runs; the driver then aborts it.
  // The returned rows may be shared with the driver's own bookkeeping.
  virtual Result<std::shared_ptr<DriverRows>> QueryContext(const ContextPtr& ctx, std::string_view sQuery,
                                                           std::vector<Value> aArgs) = 0;
  // The error of a request whose context ended before it had its turn on the
  // connection (QueryContext is then not called): the context's reason, in
  // the driver's words. Called under the connection's lock.
  virtual Error ContextEndedError(const Error& errContext) { return errContext; }
  virtual Error Ping(const ContextPtr& ctx) = 0;
  // Ends the session. Called once, when its pool discards the connection.
  virtual Error Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Opens one new connection for the data-source text.
  virtual Result<std::unique_ptr<DriverConn>> Open(std::string_view sDataSource) = 0;
};

}  // namespace ostrelda::sql
