// Error values shared by every layer of the library.
//
// An Error is either none (the default, false in a boolean test) or a value
// carrying one final text. Errors are immutable once built and cheap to copy.
// Inside the library an error may also carry its numeric code and its kind
// beside the text, so that neither has to be recognised from the text; the
// text itself is exactly what callers see. withText keeps code and kind when
// a caller puts its own words around an error. Result<T> carries a value or
// an error. Nothing here throws (except std::bad_alloc from make).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ostrelda {

// What kind of failure an error reports, for code that reacts to it.
enum class ErrorKind : uint8_t {
  Other = 0,
  Timeout,         // an I/O deadline passed; the stream may be used again
  EndOfStream,     // the peer closed the stream in order
  ConnectionLost,  // the connection broke (reset by the peer, broken pipe)
  Canceled,        // a context was canceled
  DeadlineExceeded,  // a context's deadline passed
};

class Error {
 public:
  Error() = default;  // none

  // An error with the given final text and, optionally, its code (0: none).
  static Error make(std::string sText, int64_t nCode = 0) { return make(ErrorKind::Other, std::move(sText), nCode); }
  static Error make(ErrorKind kind, std::string sText, int64_t nCode = 0) {
    Error e;
    e.m_p = std::make_shared<const Rep>(Rep{std::move(sText), nCode, kind});
    return e;
  }

  // An error of the same code and kind with a new text (none stays none).
  Error withText(std::string sText) const {
    return m_p ? make(m_p->kind, std::move(sText), m_p->nCode) : Error();
  }

  // True when this is an error, false for none.
  explicit operator bool() const noexcept { return m_p != nullptr; }
  bool isNone() const noexcept { return m_p == nullptr; }

  // The text; empty for none.
  const std::string& text() const noexcept {
    static const std::string s_empty;
    return m_p ? m_p->sText : s_empty;
  }

  // The code this error was built with (0 for none or an error without one).
  int64_t code() const noexcept { return m_p ? m_p->nCode : 0; }

  // The kind this error was built with (Other for none).
  ErrorKind kind() const noexcept { return m_p ? m_p->kind : ErrorKind::Other; }
  bool is(ErrorKind k) const noexcept { return m_p != nullptr && m_p->kind == k; }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.text() == b.text() && a.isNone() == b.isNone(); }

 private:
  struct Rep {
    std::string sText;
    int64_t nCode;
    ErrorKind kind;
  };
  std::shared_ptr<const Rep> m_p;
};

// A value or an error. A Result built from none is a programming mistake and
// holds the error "internal error: empty error" so it is never mistaken for a value.
template <class T>
class Result {
 public:
  Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error err)                                                    // NOLINT(implicit)
      : m_v(std::in_place_index<1>, err ? std::move(err) : Error::make("internal error: empty error")) {}

  bool ok() const noexcept { return m_v.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The error; none when this holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(m_v); }

  T& value() & { return std::get<0>(m_v); }
  const T& value() const& { return std::get<0>(m_v); }
  T&& value() && { return std::get<0>(std::move(m_v)); }
  T* operator->() { return &std::get<0>(m_v); }
  const T* operator->() const { return &std::get<0>(m_v); }
  T& operator*() & { return std::get<0>(m_v); }
  const T& operator*() const& { return std::get<0>(m_v); }

 private:
  std::variant<T, Error> m_v;
};

}  // namespace ostrelda
