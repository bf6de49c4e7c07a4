// Reading an error's lines, for the tests of the reporter (CallReport.h):
// the message of a line after its head ("[Version V] [Session S] [Ostrelda
// SQL Driver] " or "[Ostrelda Database] ", and its "[Error C] "), its code,
// and the lines of an error that follow one another ("Followed by ").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"

namespace ostrelda::errorlines {

struct Line {
  std::string sMessage;
  int64_t nCode = 0;
  bool operator==(const Line&) const = default;
};

// The message of an error's line, or the whole line; its code (0: none).
inline Line lineOf(std::string_view sLine) {
  Line out;
  for (const std::string_view sSource : {"[Ostrelda SQL Driver] ", "[Ostrelda Database] "}) {
    if (const size_t k = sLine.find(sSource); k != std::string_view::npos) {
      sLine.remove_prefix(k + sSource.size());
      break;
    }
  }
  if (sLine.starts_with("[Error ")) {
    const size_t k = sLine.find("] ");
    out.nCode = std::stoll(std::string(sLine.substr(7, k - 7)));
    sLine.remove_prefix(k + 2);
  }
  out.sMessage = std::string(sLine);
  return out;
}

inline Line firstLineOf(const Error& err) {
  return lineOf(std::string_view(err.text()).substr(0, err.text().find('\n')));
}

// The lines of an error that follow one another ("Followed by "), each its
// first line (one empty line for none).
inline std::vector<Line> followedLines(const Error& err) {
  std::vector<Line> out;
  const std::string& s = err.text();
  size_t at = 0;
  for (;;) {
    const size_t end = s.find('\n', at);
    out.push_back(lineOf(std::string_view(s).substr(at, end == std::string::npos ? std::string::npos : end - at)));
    const size_t next = s.find("\nFollowed by ", at);
    if (next == std::string::npos) break;
    at = next + std::string_view("\nFollowed by ").size();
  }
  return out;
}

}  // namespace ostrelda::errorlines
