// The stand-in driver's requests, for the tests of the rows calls.
//
// fakeRowsQuery takes the rows handle the boundary gives the request
// (GivenRowsHandle after the arguments), makes a fake OstreldaRows carrying it
// (as the real driver does) and scripts the result by the text:
//   "echo"        one result set holding the bound rows (a batch: one row per
//                 batch row), one column per value, typed by the values
//   "sets A,B"    result sets of A and B rows (any count of sets): columns
//                 id INTEGER, name VARCHAR(20) (NULL in every third row) and
//                 amount DECIMAL(10,2), all as typed values
//   "mixed N"     N rows of INTEGER, BIGINT, DECIMAL(18,2), FLOAT,
//                 VARCHAR(40), CHAR(10), DATE, TIMESTAMP(6), NUMBER, BYTE(2)
//                 with a NULL in every fifth row of each column
//   "fetch-error" three rows; the second fetch fails with "fake fetch failed"
//   "unregistered" rows that do not carry their handle (the boundary does not
//                 find them)
//   "slow-string" "sets 1" whose text form (asked by DEBUG lines) holds its
//                 caller until "slow-string-release" (at most 10 s, scaled)
//   "slow-string-entered" one row when a text form of "slow-string" is being
//                 held, none otherwise; "slow-string-release" (no rows) ends
//                 the hold
//   "fail"        the request fails with "fake request failed"
//   "close-fails" one row; closing the rows fails with "fake rows close failed
//                 (handle N)"
// A text containing "posixlt" sets the POSIXlt flag. Activity: type 1
// ("Select") and the row count of the first result set.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/Context.h"
#include "framework/Driver.h"
#include "base/Error.h"
#include "framework/Value.h"

namespace ostrelda {

Result<std::shared_ptr<sql::DriverRows>> fakeRowsQuery(const sql::ContextPtr& ctx, std::string_view sQuery,
                                                       std::vector<sql::Value> aArgs);

}  // namespace ostrelda
