// A strict reader of one JSON text that keeps no copy of what it reads.
//
// readJson walks the text once and reports what it finds, in text order, to
// a JsonEvents handler. A string (key or value) is decoded into one buffer
// that the reader reserves at the text's length before reading (a decoded
// string is never longer than its source, so the buffer never moves); the
// handler sees a view of it that is valid during the call only, and the
// reader overwrites those bytes with zeros before it reads on and frees the
// buffer wiped. Numbers are reported as their literal text (a view of the
// input). Nothing else of the text is copied, so a password read from it
// lingers only where the caller's handler puts it.
//
// The grammar is RFC 8259's and nothing more: no comments, no trailing
// commas, no bare words, strings of valid UTF-8 without raw control
// characters, \u escapes with their surrogate pairs, one value and then only
// white space (with bTextMayFollow, whatever follows the value is not read).
// Objects and arrays nest at most kJsonMaxDepth deep. The result
// is the byte offset of the first byte that breaks the grammar (the text's
// length when it ends early), or none; events already reported stand.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ostrelda {

inline constexpr size_t kJsonMaxDepth = 512;

class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual void startObject() {}
  virtual void endObject() {}
  virtual void startArray() {}
  virtual void endArray() {}
  virtual void key(std::string_view sKey) = 0;
  virtual void string(std::string_view s) = 0;
  virtual void number(std::string_view sLiteral) = 0;
  virtual void boolean(bool b) = 0;
  virtual void null() = 0;
};

// The offset of the first grammar fault, or none when the text is one JSON value.
std::optional<size_t> readJson(std::string_view sText, JsonEvents& events, bool bTextMayFollow = false);

}  // namespace ostrelda
