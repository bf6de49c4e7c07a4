// The bulk load as the request path sees it.
//
// newOstreldaRows hands an INSERT marked for bulk load to a job
// (runBrimFillInsert), ends or rolls back the connection's loads around a
// commit, ABORT or ROLLBACK (runBrimFillCommitHook). The job itself lives in the
// bulk unit; its factory is registered at start-up (registerBrimFillFactory).
// Without one, a request for a bulk load answers "Bulk load is not available
// in this build".
//
// runBrimFillInsert converts the bound values by the request's declared
// types first (applyDeclaredTypesToExecute), so that a value they refuse
// fails the request before anything is sent, as it fails a single row; then
// it makes the job's view of the application request (makeBrimFillRequest:
// its settings, the prepare request on the application connection, and the
// row source of each execute: plain values are read in place, anything else
// is converted with the batch rules and no deferred values), finds or builds
// the job under the trimmed request text, and runs the execute. It returns true when the rows went through the
// bulk load, false when the request is to run the ordinary way (a try-mode
// refusal).
//
// A load fed from a CSV file gets the request's file reader for the execute
// and gives it back when the execute returns, so the file is closed with the
// request. A stored job is reused only by a request of its own kind (file or
// bound values); while it is loading, a request of the other kind with the
// same text is refused, since a second job could not begin loading the table.
#pragma once

#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "driver/request/BrimFillRequests.h"
#include "framework/Value.h"

namespace ostrelda {

class OstreldaRows;

void registerBrimFillFactory(BrimFillFactory factory);

BrimFillRequest makeBrimFillRequest(OstreldaRows& rows);

Result<bool> runBrimFillInsert(OstreldaRows& rows, std::vector<sql::Value>& aBindValues, const sql::ContextPtr& ctx);

// The bound values of one execute converted by the request's declared types
// (the job's prepared request has no escapes that declare them): one row, or
// a batch (a bind buffer decoded first), each row converted and checked as a
// request's (applyDeclaredTypes), so that a value its declared type refuses
// fails with a single row's error. A CHAR declared without a length becomes
// its text.
Error applyDeclaredTypesToExecute(OstreldaRows& rows, std::vector<sql::Value>& aBindValues);

// The rows of one execute of a load fed from bound values (the source
// makeBrimFillRequest's openRows gives), converted by the prepared rows p,
// which declare no types: the request's declared types are in the values
// already (typed values). Plain values are read in place; any other row
// goes through the batch rules, and each column takes the type of its load
// field: a value of a type without a field type of its own as its text or
// bytes (a declared BYTE(n) as its bytes padded to n, a DECIMAL as its text
// such as ".75"), every other type as itself (a CHAR(n) in a CHAR field).
Result<std::unique_ptr<BrimFillRowSource>> openBrimFillRows(OstreldaRows& p, std::vector<sql::Value>& aBindValues);

// The commit hook over a snapshot of the connection's jobs; errors chained.
Error runBrimFillCommitHook(OstreldaRows& rows, const sql::ContextPtr& ctx);

// True for the texts that roll a load back: ABORT, ROLLBACK, ROLLBACK WORK
// (any case, blanks between and around, one closing semicolon).
bool isRollbackRequest(std::string_view sText);

// The largest size of the row parcels one data-session request of the
// connection carries (room is kept for the response-size parcel).
uint64_t brimFillRowRoom(const ostreldaConnection& con);

}  // namespace ostrelda
