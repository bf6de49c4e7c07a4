// The codes and texts of the bulk managers (load and export), and the
// warning texts they keep for ostrelda_get_warnings.
//
// kBulkCodes lists every code with its kind and its text; a text holds "%v"
// where an argument goes. fillBulkText puts the arguments in place, in order
// (a missing argument leaves "%v", a surplus one is dropped); the arguments
// are inserted as they are, never read as a format. Code 569 has one text per
// job (bulkCodeText's second argument).
//
// A warning is a text, not an error:
//   "[Version V] [Session S] [Ostrelda SQL Driver] [Warning C] MESSAGE"
// followed by one "\n at FUNCTION FILE:LINE" line per frame of the caller's
// call chain (at most 64), and "\nCaused by CAUSE" when a cause is given.
// makeBulkError builds the driver error of a code on a session instead.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/Error.h"

namespace ostrelda {

class ostreldaConnection;

enum class BulkJob { Load, Export };

struct BulkCode {
  int nCode;
  bool bWarning;
  std::string_view sText;
};

inline constexpr std::string_view kText504 = "Cannot BrimFill because StatementInfo parcel support is not available";
inline constexpr std::string_view kText505 = "Cannot BrimFill because statement is not an INSERT";
inline constexpr std::string_view kText506 = "Cannot BrimFill a multi-statement request";
inline constexpr std::string_view kText507 = "Cannot BrimFill because no metadata is available";
inline constexpr std::string_view kText508 =
    "Cannot BrimFill because the INSERT statement does not match the required syntax";
inline constexpr std::string_view kText509 =
    "Cannot BrimFill because the potential row data size of %v bytes exceeds 64000 bytes";
inline constexpr std::string_view kText510 =
    "Cannot BrimFill because a data type of %v in column %v of the destination database table is not supported";
inline constexpr std::string_view kText516 =
    "Bound parameter %v type %v (%v) is not supported with target column type %v (%v)";
inline constexpr std::string_view kText532 = "Cannot BrimDrain because statement is not a SELECT";
inline constexpr std::string_view kText533 =
    "Cannot BrimDrain because a data type of %v (%v) in column %v of the selected table %v.%v is not supported";
inline constexpr std::string_view kText569Load =
    "Requested SESSIONS=%v was overridden by the Ostrelda Database as a session count of %v for statement %v";
inline constexpr std::string_view kText569Export =
    "Requested SESSIONS=%v was overridden by a Workload Management rule as a session count of %v for statement %v";

inline constexpr BulkCode kBulkCodes[] = {
    {500, false, "Empty batch contains no rows"},
    {504, false, kText504},
    {505, false, kText505},
    {506, false, kText506},
    {507, false, kText507},
    {508, false, kText508},
    {509, false, kText509},
    {510, false, kText510},
    {511, true,
     "Requested SESSIONS=%v was overridden by the Ostrelda Database AMP limit as a session count of %v for "
     "statement %v"},
    {512, false, "No bound parameter values specified"},
    {513, false, "Batched row %v actual bound parameter count %v differs from expected bound parameter count %v"},
    {514, false, "Actual bound parameter count %v differs from expected bound parameter count %v"},
    {515, false, "Bound parameter %v type %v (%v) differs from expected type %v (%v)"},
    {516, false, kText516},
    {517, false, "Expected row count %v but obtained row count %v from BrimFill error table %v"},
    {518, true,
     "Found %v duplicate or faulty row(s) while ending BrimFill of database table %v: expected a row count of %v, "
     "got a row count of %v"},
    {519, false,
     "A row count of %v was found in BrimFill table %v. A row count of 0 was expected. Row %v has Unique Primary "
     "Index violation for data: %v"},
    {520, true, kText504},
    {521, true, kText505},
    {522, true, kText506},
    {523, true, kText507},
    {524, true, kText508},
    {525, true, kText509},
    {526, true, kText510},
    {527, true, kText516},
    {532, false, kText532},
    {533, false, kText533},
    {534, true, kText532},
    {535, true, kText533},
    {543, false, "Cannot BrimFill because an error occured while reading data from the file %v"},
    {569, true, kText569Load},
};

// The entry of a code, or null for a code outside the table.
const BulkCode* findBulkCode(int nCode);

// The text of a code for a job ("" for an unknown code).
std::string_view bulkCodeText(int nCode, BulkJob job = BulkJob::Load);

// The text with each "%v" replaced by the next argument.
std::string fillBulkTextN(std::string_view sText, const std::string_view* pArgs, size_t nArgs);
inline std::string fillBulkText(std::string_view sText, std::initializer_list<std::string_view> asArgs) {
  return fillBulkTextN(sText, asArgs.begin(), asArgs.size());
}

// The warning text of a code with a ready message (the builder of both
// managers): con gives the session number; sCause is appended when not empty.
std::string makeDriverWarningCode(const ostreldaConnection& con, std::string_view sCause, int nCode,
                                  std::string_view sMessage);

// The driver error of a code with a ready message, on session con.
Error makeBulkErrorText(const ostreldaConnection& con, int nCode, std::string_view sMessage);

// Texts of the arguments as "%v" shows them.
template <typename T>
std::string bulkArg(const T& v) {
  return fmt::format("{}", v);
}

// The message of a code from the table with its arguments.
template <typename... Args>
std::string bulkMessage(BulkJob job, int nCode, const Args&... args) {
  const std::string asArgs[] = {bulkArg(args)..., std::string()};
  std::string_view aViews[sizeof...(Args) + 1];
  for (size_t i = 0; i < sizeof...(Args); ++i) aViews[i] = asArgs[i];
  return fillBulkTextN(bulkCodeText(nCode, job), aViews, sizeof...(Args));
}

// The warning of a code from the table with its arguments.
template <typename... Args>
std::string makeBulkWarning(const ostreldaConnection& con, BulkJob job, int nCode, const Args&... args) {
  return makeDriverWarningCode(con, {}, nCode, bulkMessage(job, nCode, args...));
}

// The driver error of a code from the table with its arguments.
template <typename... Args>
Error makeBulkError(const ostreldaConnection& con, BulkJob job, int nCode, const Args&... args) {
  return makeBulkErrorText(con, nCode, bulkMessage(job, nCode, args...));
}

}  // namespace ostrelda
