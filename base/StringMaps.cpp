#include "base/StringMaps.h"

#include "base/Text.h"

namespace ostrelda {

StringMap mapStringStringAddAll(const StringMap& a, const StringMap& b) {
  StringMap m = a;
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

void appendJSONString(std::string& sOut, std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  sOut.reserve(sOut.size() + s.size() + 2);
  sOut.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto by = static_cast<uint8_t>(s[i]);
    if (by < 0x80) {
      switch (by) {
        case '"': sOut += "\\\""; break;
        case '\\': sOut += "\\\\"; break;
        case '\n': sOut += "\\n"; break;
        case '\r': sOut += "\\r"; break;
        case '\t': sOut += "\\t"; break;
        default:
          if (by < 0x20 || by == '<' || by == '>' || by == '&') {
            sOut += "\\u00";
            sOut.push_back(kHex[by >> 4]);
            sOut.push_back(kHex[by & 0x0f]);
          } else {
            sOut.push_back(static_cast<char>(by));
          }
          break;
      }
      ++i;
      continue;
    }
    DecodedRune r = decodeRune(s.substr(i));
    if (r.uByteCount == 1) {
      sOut += "\\ufffd";
    } else if (r.cRune == 0x2028 || r.cRune == 0x2029) {
      sOut += r.cRune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      sOut.append(s.substr(i, r.uByteCount));
    }
    i += r.uByteCount;
  }
  sOut.push_back('"');
}

}  // namespace ostrelda
