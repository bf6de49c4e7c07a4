/*
 * Runs HELP SESSION on a connection, keeps its single answer row, and reads a few settings out of
 * that row by fixed column index. executeHelpSession produces the row, and the get readers then
 * take it as a span. The readers never fail, because textAt turns a short row or a value that is
 * not text into null.
 */
#include "driver/bulk/SessionFacts.h"

#include <algorithm>
#include <memory>

#include "base/Text.h"
#include "driver/bulk/BulkSessions.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "framework/Driver.h"

namespace ostrelda {

namespace {

// Indexes into the HELP SESSION row. textAt checks each one against the row's size before it is
// used.
constexpr size_t kColumnCurrentDatabase = 4;
constexpr size_t kColumnQueryBand = 43;
constexpr size_t kColumnDefaultDatabase = 74;
constexpr size_t kColumnUnicodePassThrough = 124;

const std::string* textAt(std::span<const sql::Value> row, size_t i) {
  return i < row.size() ? row[i].as<std::string>() : nullptr;
}

}  // namespace

Result<std::vector<sql::Value>> executeHelpSession(ostreldaConnection& con, const sql::ContextPtr& ctx,
                                                   RequestEnd* pEnd) {
  Result<std::shared_ptr<OstreldaRows>> rows = queryRecordingItsEnd(con, ctx, kHelpSessionRequest, pEnd);
  if (!rows) return rows.error();
  // The row is sized to the answer's column count so that Next can fill every column.
  std::vector<sql::Value> row((*rows)->Columns().size());
  Error err = (*rows)->Next(row);
  // Close runs before either error is looked at, so the answer is closed on every path. A read
  // error is reported in preference to a close error.
  Error errClose = (*rows)->Close();
  if (err) return rowsReadError(**rows, std::move(err), pEnd);
  if (errClose) return errClose;
  return row;
}

std::array<std::string, 3> getQueryBandFromHelpSessionResult(std::span<const sql::Value> row) {
  std::array<std::string, 3> out;
  const std::string* pBand = textAt(row, kColumnQueryBand);
  if (pBand == nullptr || pBand->empty()) return out;
  const std::string_view band = *pBand;
  constexpr std::string_view kT = "=T> ";
  constexpr std::string_view kS = "=S> ";
  const size_t t = band.find(kT);
  const size_t s = band.find(kS);
  const auto after = [&](size_t at) { return band.substr(at + 4); };
  if (t == std::string_view::npos && s == std::string_view::npos) return out;
  if (t == std::string_view::npos) {
    out[1] = trimSpace(after(s));
  } else if (s == std::string_view::npos) {
    out[0] = trimSpace(after(t));
  } else if (t < s) {
    out[0] = trimSpace(band.substr(t + 4, s - std::min(s, t + 4)));
    out[1] = trimSpace(after(s));
  } else {
    // Example: "=S> x=1; =T> y=2;" has s=0 and t=9. The session band is then the 5 characters from
    // index 4, trimmed to "x=1;", and the transaction band is everything after index 13, "y=2;".
    // std::min keeps the length from going below zero.
    out[1] = trimSpace(band.substr(s + 4, t - std::min(t, s + 4)));
    out[0] = trimSpace(after(t));
  }
  return out;
}

bool getUnicodePassThroughFromHelpSessionResult(std::span<const sql::Value> row) {
  const std::string* p = textAt(row, kColumnUnicodePassThrough);
  return p != nullptr && equalFoldAscii(trimSpace(*p), "S");
}

std::string getDefaultDatabaseFromHelpSessionResult(std::span<const sql::Value> row) {
  // An empty default database falls back to the current database, and only a missing or non-text
  // current database gives "".
  if (const std::string* p = textAt(row, kColumnDefaultDatabase); p != nullptr && !p->empty()) return *p;
  if (const std::string* p = textAt(row, kColumnCurrentDatabase)) return *p;
  return {};
}

std::string doubleSingleQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    out.push_back(c);
    // Example: O'Brien becomes O''Brien. A text without quotes comes back unchanged.
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

std::string quoteIdentifier(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    out.push_back(c);
    // Example: a"b becomes "a""b" once the closing quote is appended.
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

}  // namespace ostrelda
