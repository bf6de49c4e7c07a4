// Error values shared by every layer of the library.
//
// An Error is either none (the default, false in a boolean test) or a value
// carrying one final text. Errors are immutable once built and cheap to copy.
// Inside the library an error may also carry its numeric code beside the
// text, so that code never has to be parsed back out of outside text; the
// text itself is exactly what callers see. Result<T> carries a value or an
// error. Nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ostrelda {

class Error {
 public:
  Error() = default;  // none

  // An error with the given final text and, optionally, its code (0: none).
  static Error make(std::string sText, int64_t nCode = 0) {
    Error e;
    e.m_p = std::make_shared<const Rep>(Rep{std::move(sText), nCode});
    return e;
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

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.text() == b.text() && a.isNone() == b.isNone(); }

 private:
  struct Rep {
    std::string sText;
    int64_t nCode;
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
