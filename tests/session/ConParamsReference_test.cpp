// The parameter reference of docs/parameters.md held to the parser: one row
// per key of the table the parser reads with, each row's value kind and
// default as the code has them, and every value a row lists after "One of"
// accepted where "xyz" is refused.
#include "driver/session/ConParams.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrelda {
namespace {

struct DocRow {
  std::string sValues;
  std::string sDefault;  // "" for "(empty)"
  std::string sMeaning;
};

std::string trim(std::string s) {
  const size_t b = s.find_first_not_of(' ');
  const size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// "`x`" -> "x"; anything else unchanged.
std::string unquote(const std::string& s) {
  return s.size() >= 2 && s.front() == '`' && s.back() == '`' ? s.substr(1, s.size() - 2) : s;
}

// The rows of the page's table: "| `key` | value | default | meaning |".
std::map<std::string, DocRow> readReference(const std::string& sPath) {
  std::ifstream in(sPath);
  EXPECT_TRUE(in.good()) << "cannot read " << sPath;
  std::map<std::string, DocRow> rows;
  for (std::string sLine; std::getline(in, sLine);) {
    if (sLine.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    size_t uStart = 1;
    for (int i = 0; i < 3; ++i) {
      const size_t uBar = sLine.find('|', uStart);
      if (uBar == std::string::npos) break;
      cells.push_back(trim(sLine.substr(uStart, uBar - uStart)));
      uStart = uBar + 1;
    }
    if (cells.size() < 3) {
      ADD_FAILURE() << "a row of fewer than four cells: " << sLine;
      continue;
    }
    std::string sMeaning = trim(sLine.substr(uStart));
    if (!sMeaning.empty() && sMeaning.back() == '|') sMeaning = trim(sMeaning.substr(0, sMeaning.size() - 1));
    const std::string sKey = unquote(cells[0]);
    EXPECT_EQ(rows.count(sKey), 0u) << "two rows for " << sKey;
    rows[sKey] = DocRow{cells[1], cells[2] == "(empty)" ? "" : unquote(cells[2]), sMeaning};
  }
  return rows;
}

// The values listed as "One of `A`, `B`, `C`" in a meaning, or none.
std::vector<std::string> listedValues(const std::string& sMeaning) {
  std::vector<std::string> values;
  size_t u = sMeaning.find("One of `");
  if (u == std::string::npos) return values;
  u += 7;
  while (u < sMeaning.size() && sMeaning[u] == '`') {
    const size_t uEnd = sMeaning.find('`', u + 1);
    if (uEnd == std::string::npos) break;
    values.push_back(sMeaning.substr(u + 1, uEnd - u - 1));
    u = uEnd + 1;
    if (sMeaning.compare(u, 2, ", ") != 0) break;
    u += 2;
  }
  return values;
}

bool parses(const std::string& sKey, const std::string& sValue) {
  return ParseConParams(fmt::format(R"({{"host":"h","{}":"{}"}})", sKey, sValue)).ok();
}

TEST(ConParamsReference, EveryParameterHasOneRowWithTheKindAndDefaultOfTheCode) {
  std::map<std::string, DocRow> doc = readReference(OST_DOCS_DIR "/parameters.md");
  for (const ConParamReference& p : describeConParams()) {
    const std::string sDefault = p.sDefault.empty() ? "(empty)" : "`" + p.sDefault + "`";
    const std::string sExpected = fmt::format("| `{}` | {} | {} |", p.sKey, p.sValues, sDefault);
    auto it = doc.find(p.sKey);
    if (it == doc.end()) {
      ADD_FAILURE() << "docs/parameters.md has no row for " << p.sKey << "; it begins: " << sExpected;
      continue;
    }
    EXPECT_EQ(it->second.sValues, p.sValues) << "the row should begin: " << sExpected;
    EXPECT_EQ(it->second.sDefault, p.sDefault) << "the row should begin: " << sExpected;
    EXPECT_FALSE(it->second.sMeaning.empty()) << p.sKey << " has no meaning";
    doc.erase(it);
  }
  for (const auto& [sKey, row] : doc) ADD_FAILURE() << "docs/parameters.md names " << sKey << ", which the parser does not know";
}

TEST(ConParamsReference, ListedValuesAreAcceptedAndOthersRefused) {
  size_t nLists = 0;
  for (const auto& [sKey, row] : readReference(OST_DOCS_DIR "/parameters.md")) {
    const std::vector<std::string> values = listedValues(row.sMeaning);
    if (values.empty()) continue;
    ++nLists;
    for (const std::string& v : values) EXPECT_TRUE(parses(sKey, v)) << sKey << " " << v;
    EXPECT_FALSE(parses(sKey, "xyz")) << sKey;
  }
  // logmech, sslcrc, sslmode, sslprotocol, tmode
  EXPECT_EQ(nLists, 5u);
}

}  // namespace
}  // namespace ostrelda
