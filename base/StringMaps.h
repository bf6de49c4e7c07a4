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

namespace ostrelda {

using StringMap = std::map<std::string, std::string>;  // ordered by bytes

// A new map with the entries of a, then those of b (b wins on a shared key).
StringMap mapStringStringAddAll(const StringMap& a, const StringMap& b);

// The JSON object text of m, e.g. {"host":"db1","user":"u"}.
std::string mapStringStringAsJSON(const StringMap& m);

// Appends s as a JSON string literal (with its quotes) to sOut.
void appendJSONString(std::string& sOut, std::string_view s);

}  // namespace ostrelda
