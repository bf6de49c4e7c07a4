// What a CSV export of a table of ids (a column "id", ids from 1) left, as
// the race tests read it: the rows the first line of the call's error says
// a file holds, and the file itself.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace ostrelda::racetest {

// The first line of sError says that file sFile is incomplete: the rows it
// holds, or -1 when it does not.
inline int64_t incompleteRows(const std::string& sError, const std::string& sFile) {
  const std::string sLine = sError.substr(0, sError.find('\n'));
  const std::string sWant = "[Ostrelda SQL Driver] The CSV file " + sFile + " is incomplete: it holds the first ";
  const size_t i = sLine.find(sWant);
  const std::string sEnd = " rows of the result set";
  if (i == std::string::npos || sLine.size() < sEnd.size() || sLine.substr(sLine.size() - sEnd.size()) != sEnd) {
    return -1;
  }
  return std::stoll(sLine.substr(i + sWant.size()));
}

// The file holds the header and ids 1..n, in order.
inline void expectIds(const std::string& sFile, int64_t n) {
  std::string sWant = "id\n";
  for (int64_t i = 1; i <= n; ++i) sWant += std::to_string(i) + "\n";
  std::ifstream f(sFile, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), sWant) << sFile;
}

}  // namespace ostrelda::racetest
