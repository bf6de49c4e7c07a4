/*
 * Parses one JSON text by recursive descent over a view of it, reporting each token to a
 * JsonEvents handler as soon as it is complete. Reader keeps the cursor m_i, the fault offset and
 * one decoded-string buffer. value dispatches to container, member, string, number and literal,
 * and these call back into value for nested items. Strings are decoded into the buffer, shown to
 * the handler as a view and zeroed before reading goes on, while any failure records its offset
 * through fail and unwinds by returning false up to run.
 */
#include "base/JsonReader.h"

#include <cstdint>

#include "base/Secret.h"

namespace ostrelda {

namespace {

// Used once per readJson call: its cursor and fault offset are never reset.
class Reader {
 public:
  Reader(std::string_view sText, JsonEvents& events) : m_s(sText), m_events(events) {
    m_sDecoded.reserve(sText.size());
  }
  // Also zeroes a string left half decoded when parsing failed inside it.
  ~Reader() { wipeDecoded(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // With bTextMayFollow nothing after the value, not even white space, is looked at; otherwise "1
  // x" returns 2, the offset of x.
  std::optional<size_t> run(bool bTextMayFollow) {
    skipSpace();
    if (!value(0)) return m_uFault;
    if (bTextMayFollow) return std::nullopt;
    skipSpace();
    if (m_i != m_s.size()) return m_i;
    return std::nullopt;
  }

 private:
  // Every caller returns its false at once, so the first fault recorded is the one run reports.
  bool fail(size_t uAt) {
    m_uFault = uAt;
    return false;
  }
  bool atEnd() const { return m_i >= m_s.size(); }
  char peek() const { return m_s[m_i]; }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++m_i;
  }

  // Depth counts only brackets, so a top-level array is depth 1. Any byte that starts no other
  // value goes to number, which fails on it.
  bool value(size_t nDepth) {
    if (atEnd()) return fail(m_i);
    switch (peek()) {
      case '{': return container(nDepth + 1, true);
      case '[': return container(nDepth + 1, false);
      case '"': {
        if (!string()) return false;
        m_events.string(std::string_view(m_sDecoded.data(), m_sDecoded.size()));
        wipeDecoded();
        return true;
      }
      // The comma operator reports the event only after the whole word matched.
      case 't': return literal("true") && (m_events.boolean(true), true);
      case 'f': return literal("false") && (m_events.boolean(false), true);
      case 'n': return literal("null") && (m_events.null(), true);
      default: return number();
    }
  }

  // On a mismatch the fault is at the first differing byte: "trux" fails at m_i + 3, and a text
  // ending in "tr" fails at its length.
  bool literal(std::string_view sWord) {
    if (m_s.substr(m_i, sWord.size()) != sWord) {
      size_t u = m_i;
      while (u < m_s.size() && u - m_i < sWord.size() && m_s[u] == sWord[u - m_i]) ++u;
      return fail(u);
    }
    m_i += sWord.size();
    return true;
  }

  // An object or an array; m_i is at its opening bracket.
  bool container(size_t nDepth, bool bObject) {
    // The 513th nested bracket fails at its own offset, before any start event for it.
    if (nDepth > kJsonMaxDepth) return fail(m_i);
    const char cClose = bObject ? '}' : ']';
    ++m_i;
    bObject ? m_events.startObject() : m_events.startArray();
    skipSpace();
    // An empty container is taken here, so the loop below always demands an item and "[1,]" fails
    // at the ']'.
    if (!atEnd() && peek() == cClose) {
      ++m_i;
      bObject ? m_events.endObject() : m_events.endArray();
      return true;
    }
    for (;;) {
      skipSpace();
      if (bObject && !member(nDepth)) return false;
      if (!bObject && !value(nDepth)) return false;
      skipSpace();
      if (atEnd()) return fail(m_i);
      if (peek() == ',') {
        ++m_i;
        continue;
      }
      if (peek() != cClose) return fail(m_i);
      ++m_i;
      bObject ? m_events.endObject() : m_events.endArray();
      return true;
    }
  }

  // One "key": value member of an object at depth nDepth.
  bool member(size_t nDepth) {
    if (atEnd() || peek() != '"') return fail(m_i);
    if (!string()) return false;
    m_events.key(std::string_view(m_sDecoded.data(), m_sDecoded.size()));
    wipeDecoded();
    skipSpace();
    if (atEnd() || peek() != ':') return fail(m_i);
    ++m_i;
    skipSpace();
    return value(nDepth);
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // A leading zero ends the integer part, so "01" reports 0 and leaves 1 for the caller to reject;
  // "-", "1." and "1e" fail at the byte after them.
  bool number() {
    const size_t uStart = m_i;
    if (!atEnd() && peek() == '-') ++m_i;
    if (atEnd() || !isDigit(peek())) return fail(m_i);
    if (peek() == '0') {
      ++m_i;
    } else {
      while (!atEnd() && isDigit(peek())) ++m_i;
    }
    if (!atEnd() && peek() == '.') {
      ++m_i;
      if (atEnd() || !isDigit(peek())) return fail(m_i);
      while (!atEnd() && isDigit(peek())) ++m_i;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++m_i;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++m_i;
      if (atEnd() || !isDigit(peek())) return fail(m_i);
      while (!atEnd() && isDigit(peek())) ++m_i;
    }
    m_events.number(m_s.substr(uStart, m_i - uStart));
    return true;
  }

  int hex4(size_t u) const {
    // At every call u is at most the text's length, so the subtraction cannot wrap; fewer than
    // four bytes left gives -1.
    if (m_s.size() - u < 4) return -1;
    int n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = m_s[u + k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      n = n * 16 + d;
    }
    return n;
  }

  // U+00E9 becomes C3 A9; inputs stay at or below 0x10FFFF, the largest a surrogate pair yields.
  void appendCodePoint(uint32_t u) {
    if (u < 0x80) {
      m_sDecoded.push_back(char(u));
    } else if (u < 0x800) {
      m_sDecoded.push_back(char(0xC0 | (u >> 6)));
      m_sDecoded.push_back(char(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
      m_sDecoded.push_back(char(0xE0 | (u >> 12)));
      m_sDecoded.push_back(char(0x80 | ((u >> 6) & 0x3F)));
      m_sDecoded.push_back(char(0x80 | (u & 0x3F)));
    } else {
      m_sDecoded.push_back(char(0xF0 | (u >> 18)));
      m_sDecoded.push_back(char(0x80 | ((u >> 12) & 0x3F)));
      m_sDecoded.push_back(char(0x80 | ((u >> 6) & 0x3F)));
      m_sDecoded.push_back(char(0x80 | (u & 0x3F)));
    }
  }

  // The length of the well-formed UTF-8 sequence at u (lead byte 0x80 or
  // above), or 0.
  size_t utf8Length(size_t u) const {
    const auto b = [&](size_t k) { return uint8_t(m_s[u + k]); };
    const uint8_t c = b(0);
    size_t n;
    // The second-byte limits reject overlong forms (E0 80, F0 80), encoded surrogates (ED A0) and
    // values past U+10FFFF (F4 90); E2 82 AC gives 3.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    // Checked before any continuation byte is read, so a sequence cut off by the end of the text
    // gives 0.
    if (m_s.size() - u < n) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (size_t k = 2; k < n; ++k) {
      if (b(k) < 0x80 || b(k) > 0xBF) return 0;
    }
    return n;
  }

  // Decodes the string at m_i (its opening quote) into m_sDecoded.
  bool string() {
    wipeDecoded();
    ++m_i;
    for (;;) {
      if (atEnd()) return fail(m_i);
      const uint8_t c = uint8_t(peek());
      if (c == '"') {
        ++m_i;
        return true;
      }
      // Raw control characters fail at their own offset.
      if (c < 0x20) return fail(m_i);
      if (c >= 0x80) {
        const size_t n = utf8Length(m_i);
        if (n == 0) return fail(m_i);
        m_sDecoded.append(m_s.data() + m_i, n);
        m_i += n;
        continue;
      }
      if (c != '\\') {
        m_sDecoded.push_back(char(c));
        ++m_i;
        continue;
      }
      // A backslash as the last byte fails at the text's length.
      if (m_s.size() - m_i < 2) return fail(m_s.size());
      const char e = m_s[m_i + 1];
      m_i += 2;
      switch (e) {
        case '"': m_sDecoded.push_back('"'); break;
        case '\\': m_sDecoded.push_back('\\'); break;
        case '/': m_sDecoded.push_back('/'); break;
        case 'b': m_sDecoded.push_back('\b'); break;
        case 'f': m_sDecoded.push_back('\f'); break;
        case 'n': m_sDecoded.push_back('\n'); break;
        case 'r': m_sDecoded.push_back('\r'); break;
        case 't': m_sDecoded.push_back('\t'); break;
        case 'u': {
          const int n = hex4(m_i);
          if (n < 0) return fail(m_i);
          m_i += 4;
          uint32_t u = uint32_t(n);
          // A lone low surrogate fails at the backslash of its escape.
          if (u >= 0xDC00 && u <= 0xDFFF) return fail(m_i - 6);
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (m_s.size() - m_i < 6 || m_s[m_i] != '\\' || m_s[m_i + 1] != 'u') return fail(m_i);
            const int nLow = hex4(m_i + 2);
            // A bad hex digit gives -1, which this range test also rejects.
            if (nLow < 0xDC00 || nLow > 0xDFFF) return fail(m_i);
            m_i += 6;
            u = 0x10000 + ((u - 0xD800) << 10) + (uint32_t(nLow) - 0xDC00);
          }
          appendCodePoint(u);
          break;
        }
        // An unknown escape fails at its letter.
        default: return fail(m_i - 1);
      }
    }
  }

  // Zeros what the last string left in the buffer; the buffer itself stays
  // (reserved once, it is never moved).
  void wipeDecoded() noexcept {
    wipeMemory(m_sDecoded.data(), m_sDecoded.size());
    m_sDecoded.clear();
  }

  std::string_view m_s;
  JsonEvents& m_events;
  size_t m_i = 0;
  size_t m_uFault = 0;
  WipingString m_sDecoded;
};

}  // namespace

std::optional<size_t> readJson(std::string_view sText, JsonEvents& events, bool bTextMayFollow) {
  Reader reader(sText, events);
  return reader.run(bTextMayFollow);
}

}  // namespace ostrelda
