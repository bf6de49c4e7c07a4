// Maps of texts and their JSON form.
//
// mapStringStringAsJSON writes the byte-exact JSON object text that the
// parameter parser reads back to the same pairs: keys in ascending byte
// order, every value a JSON string. appendJSONString is the string writer
// behind it, usable wherever exact JSON text is needed: it escapes '"', '\\'
// and control characters, writes '<', '>' and '&' as \u003c, \u003e and
// \u0026 and U+2028/U+2029 as \u2028/\u2029, and replaces each byte that is
// not part of valid UTF-8 with U+FFFD.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/Text.h"

namespace ostrelda {

using StringMap = std::map<std::string, std::string>;  // ordered by bytes

// A new map with the entries of a, then those of b (b wins on a shared key).
StringMap mapStringStringAddAll(const StringMap& a, const StringMap& b);

// The JSON object text of m, e.g. {"host":"db1","user":"u"}.
std::string mapStringStringAsJSON(const StringMap& m);

// Appends s as a JSON string literal (with its quotes) to sOut.
void appendJSONString(std::string& sOut, std::string_view s);

// The same for any string type (a WipingString for texts with secrets).
template <class S>
void appendJSONStringTo(S& sOut, std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  if (sOut.capacity() < sOut.size() + s.size() + 2) sOut.reserve(sOut.size() + s.size() + 2);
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
