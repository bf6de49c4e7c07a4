// Facts of the application session that a bulk job copies to its control
// session, read from the one-row answer of HELP SESSION.
//
// executeHelpSession runs HELP SESSION on a connection (executed, without fake
// result sets, with plain values) and returns its first row, one value per
// column; the answer is closed on every path. An answer without a row gives
// the end-of-data error. The row, which may come in several messages, is
// read under ctx (queryRecordingItsEnd): once a cancel has ended ctx no
// Continue goes out, and the one kept back fails the request with the
// interruption. pEnd, when given, is told what became of the request
// (RequestOutcome.h). The readers never fail: a short row or a column of
// another type than text reads as an empty band, a false flag, no database.
//   column 4   current database      column 43   query band
//   column 74  default database      column 124  UNICODE PASS THROUGH ("S": on)
// The query band holds the transaction band after "=T> " and the session band
// after "=S> ", in either order, either missing.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "driver/session/RequestOutcome.h"
#include "framework/Value.h"

namespace ostrelda {

class ostreldaConnection;

inline constexpr std::string_view kHelpSessionRequest =
    "{fn ostrelda_rpo(E)}{fn ostrelda_fake_result_sets_off}{fn ostrelda_values_off}HELP SESSION";

Result<std::vector<sql::Value>> executeHelpSession(ostreldaConnection& con, const sql::ContextPtr& ctx,
                                                   RequestEnd* pEnd = nullptr);

// [0] transaction band, [1] session band, [2] always empty; each trimmed.
std::array<std::string, 3> getQueryBandFromHelpSessionResult(std::span<const sql::Value> row);

// True when column 124 is text that reads "S" (trimmed, any case).
bool getUnicodePassThroughFromHelpSessionResult(std::span<const sql::Value> row);

// Column 74 when it is non-empty text, else column 4 when it is text, else "".
std::string getDefaultDatabaseFromHelpSessionResult(std::span<const sql::Value> row);

// A text as an SQL character literal's content: every single quote doubled.
std::string doubleSingleQuotes(std::string_view s);
// A name as a quoted identifier: in double quotes, every double quote doubled.
std::string quoteIdentifier(std::string_view s);

}  // namespace ostrelda
