// Values that travel between the SQL-driver framework and a driver.
//
// A Value is one bind argument or one column value: NULL, a boolean, a signed
// 8/16/32/64-bit integer, a double, a text, a byte string, a batch (a list of
// rows, each a list of values, bound as one argument) or a driver-specific
// typed value held opaquely (an Opaque; the driver reads it back with
// typed<T>(), which costs one pointer compare).
// A Value owns everything it holds; copying it copies the data.
//
// ScanType names the kind of value a driver hands out for a column.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ostrelda::sql {

using Bytes = std::vector<uint8_t>;
struct Value;
using Row = std::vector<Value>;
using Batch = std::vector<Row>;

// The kinds, in the order of Value::Variant's alternatives.
// (g++ 12 reports a scoped enumerator as shadowing the type of the same name,
// which it cannot do.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class ValueKind { Null, Bool, Int8, Int16, Int32, Int64, Double, Text, Bytes, Batch, Typed };
#pragma GCC diagnostic pop

// One object of any copyable type, owned on the heap, or nothing. Each type
// has a tag (the address of its static copy/destroy table), so asking for the
// held object as a T is a pointer compare: no type_info is consulted. Tags are
// unique within one linked image; a typed value is never read back across
// the library's boundary.
class Opaque {
 public:
  Opaque() = default;
  template <class T>
  static Opaque make(T&& x) {
    using U = std::decay_t<T>;
    Opaque o;
    o.m_p = new U(std::forward<T>(x));
    o.m_pOps = &kOps<U>;
    return o;
  }
  Opaque(const Opaque& o) : m_pOps(o.m_pOps), m_p(o.m_pOps ? o.m_pOps->clone(o.m_p) : nullptr) {}
  Opaque(Opaque&& o) noexcept : m_pOps(std::exchange(o.m_pOps, nullptr)), m_p(std::exchange(o.m_p, nullptr)) {}
  Opaque& operator=(const Opaque& o) {
    if (this != &o) *this = Opaque(o);
    return *this;
  }
  Opaque& operator=(Opaque&& o) noexcept {
    if (this != &o) {
      reset();
      m_pOps = std::exchange(o.m_pOps, nullptr);
      m_p = std::exchange(o.m_p, nullptr);
    }
    return *this;
  }
  ~Opaque() { reset(); }

  // The held object when it is a T, else nullptr.
  template <class T>
  const T* get() const noexcept {
    return const_cast<Opaque*>(this)->get<T>();
  }
  template <class T>
  T* get() noexcept {
    if (m_pOps != &kOps<std::remove_cv_t<T>>) return nullptr;
    if (m_p == nullptr) __builtin_unreachable();  // a tag always comes with its object
    return static_cast<T*>(m_p);
  }

 private:
  void reset() noexcept {
    if (m_pOps != nullptr) m_pOps->destroy(m_p);
    m_pOps = nullptr;
    m_p = nullptr;
  }

  struct Ops {
    void* (*clone)(const void*);
    void (*destroy)(void*) noexcept;
  };
  template <class U>
  static constexpr Ops kOps = {[](const void* p) -> void* { return new U(*static_cast<const U*>(p)); },
                               [](void* p) noexcept { delete static_cast<U*>(p); }};

  const Ops* m_pOps = nullptr;
  void* m_p = nullptr;
};

struct Value {
  using Variant = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, double, std::string,
                               Bytes, Batch, Opaque>;

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(bool b) : v(b) {}
  Value(int8_t n) : v(n) {}
  Value(int16_t n) : v(n) {}
  Value(int32_t n) : v(n) {}
  Value(int64_t n) : v(n) {}
  template <class T>
    requires(std::is_same_v<T, long long> && !std::is_same_v<long long, int64_t>)
  Value(T n) : v(static_cast<int64_t>(n)) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const char* pc) : v(std::string(pc)) {}
  Value(Bytes aby) : v(std::move(aby)) {}
  Value(Batch rows) : v(std::move(rows)) {}

  // A driver-specific typed value, held opaquely.
  template <class T>
  static Value typed(T&& x) {
    Value val;
    val.v.emplace<Opaque>(Opaque::make(std::forward<T>(x)));
    return val;
  }

  ValueKind kind() const noexcept { return static_cast<ValueKind>(v.index()); }
  bool isNull() const noexcept { return v.index() == 0; }

  // The held alternative, or nullptr when the value is of another kind.
  template <class T>
  const T* as() const noexcept { return std::get_if<T>(&v); }
  template <class T>
  T* as() noexcept { return std::get_if<T>(&v); }

  // The typed value of type T, or nullptr when the value holds no T.
  template <class T>
  const T* typed() const noexcept {
    const Opaque* p = std::get_if<Opaque>(&v);
    return p ? p->get<T>() : nullptr;
  }
  template <class T>
  T* typed() noexcept {
    Opaque* p = std::get_if<Opaque>(&v);
    return p ? p->get<T>() : nullptr;
  }

  Variant v;
};

// A short name of the value's kind for diagnostics ("null", "bool", "int8",
// "int16", "int32", "int64", "float64", "string", "bytes", "batch", "typed").
std::string_view kindName(ValueKind kind) noexcept;
inline std::string_view kindName(const Value& val) noexcept { return kindName(val.kind()); }

// The kind of value a driver hands out for a column; Typed is its own typed value.
// (g++ 12 reports a scoped enumerator as shadowing the type of the same name,
// which it cannot do.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class ScanType { Unknown, Bool, Int8, Int16, Int32, Int64, Float64, String, Bytes, Typed };
#pragma GCC diagnostic pop

// "unknown", "bool", "int8", "int16", "int32", "int64", "float64", "string", "bytes", "typed".
std::string_view scanTypeName(ScanType t) noexcept;

}  // namespace ostrelda::sql
