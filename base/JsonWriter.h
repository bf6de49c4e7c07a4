// Writes JSON values back out as compact text, one event at a time, in the
// order readJson reports them: the commas between members and items and the
// colon after a key come from here. For handlers that pass a text on with
// some of it left out or picked out (the output may be a WipingString).
#pragma once

#include <string_view>

#include "base/StringMaps.h"

namespace ostrelda {

template <class S>
class JsonTextWriter {
 public:
  explicit JsonTextWriter(S& out) : m_out(out) {}

  void open(char c) {
    separate();
    m_out += c;
    m_bNeedComma = false;
  }
  void close(char c) {
    m_out += c;
    m_bNeedComma = true;
  }
  void key(std::string_view sKey) {
    separate();
    appendJSONStringTo(m_out, sKey);
    m_out += ':';
    m_bAfterKey = true;
  }
  void string(std::string_view s) {
    separate();
    appendJSONStringTo(m_out, s);
  }
  // A number, true, false or null, as its literal.
  void literal(std::string_view s) {
    separate();
    m_out += s;
  }
  // Starts over at the beginning of a value (the text itself is the caller's).
  void restart() {
    m_bNeedComma = false;
    m_bAfterKey = false;
  }

 private:
  // A member's value directly after its key takes no comma.
  void separate() {
    if (m_bAfterKey) {
      m_bAfterKey = false;
      return;
    }
    if (m_bNeedComma) m_out += ',';
    m_bNeedComma = true;
  }

  S& m_out;
  bool m_bNeedComma = false;
  bool m_bAfterKey = false;
};

}  // namespace ostrelda
