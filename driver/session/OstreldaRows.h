// The driver's rows object, as the connection and the boundary use it.
//
// An OstreldaRows carries one request from its SQL text to its last result
// set; it is the framework cursor's DriverRows. This header states what the
// callers outside request execution rely on; the request unit supplies the
// object itself (newOstreldaRows) and may turn the pure operations below into
// its implementation. Tests may derive fakes from it.
//
// Rows-handle map: the boundary prefixes every request text with
// "{fn ostrelda_rows_handle(N)}"; the request takes that rows handle and
// registers its rows object under it (registerOstreldaRows) before the request
// is sent; Close removes it (unregisterOstreldaRows) under the write lock.
// OstreldaRowsFromHandle looks a handle up under the read lock. The map is
// process-wide, created empty at start-up, and safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Context.h"
#include "framework/Driver.h"
#include "base/Error.h"
#include "framework/Value.h"

namespace ostrelda {

class ostreldaStatement;  // the framework statement of a connection

class OstreldaRows : public sql::DriverRows {
 public:
  // True once the rows object has been closed (by the cursor or directly).
  virtual bool IsClosed() const = 0;

  // The first call closes: removes the rows handle from the map and, unless
  // AvoidFreeingSpool was called, tells the server to release the response
  // (Continue with Cancel) and checks its answer. Later calls return none.
  Error Close() override = 0;

  // A later Close sends nothing to the server.
  virtual void AvoidFreeingSpool() = 0;

  // The request's POSIXlt flag.
  virtual bool ResultPOSIXlt() const = 0;

  struct Activity {
    uint64_t uActivityCount = 0;
    uint16_t uActivityType = 0;
    std::string sActivityName;  // the ACTIVITY table's name, or "unknown"
  };
  virtual Activity ActivityCount() const = 0;

  // Text form for log lines.
  virtual std::string String() const = 0;

  // Read by the statement and result objects.
  bool m_bSendOnly = false;       // sent as send-only; its answer is read by a later request
  uint64_t m_uActivityCount = 0;  // of the first statement response; readable after Close
};

// Runs one request on the statement's connection up to the processing of its
// first response. bResultSetExpected: true from QueryContext, false from
// newOstreldaResult (only then may the large-object transfer mode be used).
// Implemented by the request unit, which registers it with setRowsFactory
// (OstreldaStatement.h) in its start-up step.
Result<std::shared_ptr<OstreldaRows>> newOstreldaRows(ostreldaStatement& stmt, const sql::ContextPtr& ctx,
                                                      std::vector<sql::Value> aArgs, bool bResultSetExpected);

// The rows object registered under the rows handle, or null. With TRACE in
// uLog it writes "> enter OstreldaRowsFromHandle uRowsHandle=N".
std::shared_ptr<OstreldaRows> OstreldaRowsFromHandle(uint64_t uLog, uint64_t uRowsHandle);

// Registers rows under uRowsHandle (replacing nothing: false when the handle
// is already taken) and removes it again. Handle 0 is never registered.
bool registerOstreldaRows(uint64_t uRowsHandle, std::shared_ptr<OstreldaRows> rows);
// (The map holds a reference: a rows object that unregisters itself is kept
// alive by its caller's reference, e.g. the cursor's.)
void unregisterOstreldaRows(uint64_t uRowsHandle);

// The start-up step that builds the rows-handle map (idempotent).
void startupRowsHandleMap();

// Number of registered rows objects (for tests and diagnostics).
std::size_t countOstreldaRows();

}  // namespace ostrelda
