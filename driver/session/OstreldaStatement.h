// The statement and result objects made from a connection.
//
// An ostreldaStatement pairs a connection with a request text; making one
// sends nothing, closing one changes nothing, and it may be queried or
// executed any number of times, each time through a new rows object
// (newOstreldaRows of the request unit, registered with setRowsFactory). The statement does not own its
// connection; newOstreldaRows copies what it keeps from the statement,
// because the connection's own QueryContext and ExecContext drop their
// statement when they return.
//
// An ostreldaResult holds the rows object of an executed request. The rows
// object is already closed when ExecContext returns, except after a
// send-only request, whose answer a later request reads. RowsAffected is the
// activity count of the first statement response.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "framework/Value.h"

namespace ostrelda {

class ostreldaConnection;
class ostreldaResult;
class OstreldaRowsBase;

class ostreldaStatement {
 public:
  ostreldaStatement(ostreldaConnection* pCon, std::string sRequestText)
      : m_con(pCon), m_sRequestText(std::move(sRequestText)) {}

  // "CONNECTION stmt=0x... sql=TEXT".
  std::string String() const;

  Error Close();
  int NumInput() const;  // -1: the statement does not state its parameter count
  // The deprecated form without a context: always an error.
  Result<std::shared_ptr<OstreldaRowsBase>> Query(std::vector<sql::Value> aBindValues);
  Result<std::shared_ptr<ostreldaResult>> ExecContext(const sql::ContextPtr& ctx, std::vector<sql::Value> aBindValues);
  Result<std::shared_ptr<OstreldaRowsBase>> QueryContext(const sql::ContextPtr& ctx, std::vector<sql::Value> aBindValues);

  ostreldaConnection* m_con;  // not owned
  std::string m_sRequestText;
};

// The context is not used; never fails.
Result<std::shared_ptr<ostreldaStatement>> newOstreldaStatement(ostreldaConnection* pCon, const sql::ContextPtr& ctx,
                                                                std::string_view sRequestText);

class ostreldaResult {
 public:
  // The activity count of the request's first statement response.
  Result<int64_t> RowsAffected() const;
  // Never used by the driver: always an error.
  Result<int64_t> LastInsertId() const;
  // "ROWS res=0x...".
  std::string String() const;

  std::shared_ptr<OstreldaRowsBase> m_rows;
};

// Runs the request and closes its rows object unless it was sent send-only.
Result<std::shared_ptr<ostreldaResult>> newOstreldaResult(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                          std::vector<sql::Value> aBindValues);

// The constructor of rows objects: runs one request on the statement's
// connection (newOstreldaRows of the request unit). The request layer
// registers it at start-up; until then, and in builds without it, every
// query answers "Request execution is not available in this build".
using RowsFactoryFn = Result<std::shared_ptr<OstreldaRowsBase>> (*)(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                                std::vector<sql::Value> aArgs, bool bResultSetExpected);
void setRowsFactory(RowsFactoryFn fn) noexcept;

}  // namespace ostrelda
