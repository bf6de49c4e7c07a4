// Values that travel between the SQL-driver framework and a driver.
//
// A Value is one bind argument or one column value: NULL, a boolean, a signed
// 8/16/32/64-bit integer, a double, a text, a byte string, a batch (a list of
// rows, each a list of values, bound as one argument) or a driver-specific
// typed value held opaquely (std::any; the driver reads it back with typed<T>()).
// A Value owns everything it holds; copying it copies the data.
//
// ScanType names the kind of value a driver hands out for a column.
#pragma once

#include <any>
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
enum class ValueKind { Null, Bool, Int8, Int16, Int32, Int64, Double, Text, Bytes, Batch, Typed };

struct Value {
  using Variant = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, double, std::string,
                               Bytes, Batch, std::any>;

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
    val.v.emplace<std::any>(std::forward<T>(x));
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
    const std::any* p = std::get_if<std::any>(&v);
    return p ? std::any_cast<T>(p) : nullptr;
  }
  template <class T>
  T* typed() noexcept {
    std::any* p = std::get_if<std::any>(&v);
    return p ? std::any_cast<T>(p) : nullptr;
  }

  Variant v;
};

// A short name of the value's kind for diagnostics ("null", "bool", "int8",
// "int16", "int32", "int64", "float64", "string", "bytes", "batch", "typed").
std::string_view kindName(ValueKind kind) noexcept;
inline std::string_view kindName(const Value& val) noexcept { return kindName(val.kind()); }

// The kind of value a driver hands out for a column; Typed is its own typed value.
enum class ScanType { Unknown, Bool, Int8, Int16, Int32, Int64, Float64, String, Bytes, Typed };

// "unknown", "bool", "int8", "int16", "int32", "int64", "float64", "string", "bytes", "typed".
std::string_view scanTypeName(ScanType t) noexcept;

}  // namespace ostrelda::sql
