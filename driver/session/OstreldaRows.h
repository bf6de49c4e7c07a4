// What the connection layer knows of a rows object.
//
// The request unit's OstreldaRows (driver/request/OstreldaRows.h) carries one
// request from its SQL text to its last result set and is the framework
// cursor's DriverRows. The statement and result objects of the connection
// only hold it through this interface; the request unit hands it out through
// the rows factory (setRowsFactory, OstreldaStatement.h), registered in its
// start-up step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/Driver.h"
#include "framework/Value.h"

namespace ostrelda {

class OstreldaRowsBase : public sql::DriverRows {
 public:
  // True once the rows object has been closed (by the cursor or directly).
  virtual bool IsClosed() const = 0;

  // A later Close sends nothing to the server.
  virtual void AvoidFreeingSpool() = 0;

  // The request's POSIXlt flag.
  virtual bool ResultPOSIXlt() const = 0;

  struct Activity {
    uint64_t uActivityCount = 0;
    uint16_t uActivityType = 0;
    std::string sActivityName;  // the ACTIVITY table's name, or "unknown"
  };
  // Of the current statement response (the first until the next result set);
  // readable after Close.
  virtual Activity ActivityCount() const = 0;

  // Sent as send-only: its answer is read by a later request.
  virtual bool IsSendOnly() const = 0;

  // Text form for log lines.
  virtual std::string String() const = 0;
};

// The rows handle the exported interface gives a request directly: a typed
// value after the request's arguments, which the request takes off before it
// looks at them (the framework and the connection pass arguments on
// unchanged). The request then carries that handle, as if its text had
// opened with the rows-handle escape, and is found through its cursor.
struct GivenRowsHandle {
  uint64_t uRowsHandle = 0;
};

// The value that gives a request uRowsHandle (to append to its arguments),
// and the given rows handle that ends aArgs, taken off (0 when there is
// none). Out of line: g++ 12 misreads the inlined value's ownership.
sql::Value givenRowsHandleValue(uint64_t uRowsHandle);
uint64_t takeGivenRowsHandle(std::vector<sql::Value>& aArgs);

}  // namespace ostrelda
