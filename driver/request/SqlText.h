// Small scanners of SQL text that steps of a request share: where a comment
// ends, where a quoted piece ends. Offsets are into the text given.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace ostrelda {

// The offset just past the first occurrence of sEnd at or after i, or the
// end of s when there is none.
inline size_t skipPast(std::string_view s, size_t i, std::string_view sEnd) {
  const size_t k = s.find(sEnd, i);
  return k == std::string_view::npos ? s.size() : k + sEnd.size();
}

// The end of the comment that begins at i ("--" to the end of its line,
// "/*" past "*/"), or i when none begins there.
inline size_t skipComment(std::string_view s, size_t i) {
  const std::string_view sRest = s.substr(std::min(i, s.size()));
  if (sRest.starts_with("--")) return std::min(s.find_first_of("\r\n", i), s.size());
  if (sRest.starts_with("/*")) return skipPast(s, i + 2, "*/");
  return i;
}

}  // namespace ostrelda
