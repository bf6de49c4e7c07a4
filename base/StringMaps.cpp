/*
 * Merges two string maps and writes a map as a JSON object, handing each key and value to the
 * templated escaper.
 */
#include "base/StringMaps.h"

#include "base/Text.h"

namespace ostrelda {

StringMap mapStringStringAddAll(const StringMap& a, const StringMap& b) {
  StringMap m = a;
  // insert_or_assign overwrites a's value on a shared key, where insert would keep a's value.
  for (const auto& [k, v] : b) m.insert_or_assign(k, v);
  return m;
}

std::string mapStringStringAsJSON(const StringMap& m) {
  std::string s = "{";
  bool bFirst = true;
  for (const auto& [k, v] : m) {
    if (!bFirst) s.push_back(',');
    bFirst = false;
    appendJSONString(s, k);
    s.push_back(':');
    appendJSONString(s, v);
  }
  s.push_back('}');
  return s;
}

void appendJSONString(std::string& sOut, std::string_view s) { appendJSONStringTo(sOut, s); }

}  // namespace ostrelda
