// The bodies of functions that a C library calls back (libbacktrace's frame
// callbacks, the TLS library's BIO methods) and of C entry points.
//
// An exception must never unwind through a C library's frames: that ends the
// process. guardCallback(failure, body) runs body and returns what it
// returns; when body throws, it returns failure instead, the value by which
// the callback tells the library that it failed. The void form drops the
// exception. Both are noexcept and cost nothing while nothing throws.
#pragma once

#include <utility>

namespace ostrelda {

template <typename R, typename Body>
R guardCallback(R failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

template <typename Body>
void guardCallback(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

}  // namespace ostrelda
