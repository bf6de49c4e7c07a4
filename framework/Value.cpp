/*
 * Maps the ValueKind and ScanType enumerators to the short names used in diagnostics. Both
 * switches cover every enumerator, and a value outside the enumeration, such as one cast from an
 * integer, falls through to "unknown".
 */
#include "framework/Value.h"

namespace ostrelda::sql {

std::string_view kindName(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "bool";
    case ValueKind::Int8: return "int8";
    case ValueKind::Int16: return "int16";
    case ValueKind::Int32: return "int32";
    case ValueKind::Int64: return "int64";
    // Double and Text are reported as float64 and string, the same names ScanType uses, rather
    // than as their enumerator names.
    case ValueKind::Double: return "float64";
    case ValueKind::Text: return "string";
    case ValueKind::Bytes: return "bytes";
    case ValueKind::Batch: return "batch";
    case ValueKind::Typed: return "typed";
  }
  return "unknown";
}

std::string_view scanTypeName(ScanType t) noexcept {
  switch (t) {
    case ScanType::Unknown: return "unknown";
    case ScanType::Bool: return "bool";
    case ScanType::Int8: return "int8";
    case ScanType::Int16: return "int16";
    case ScanType::Int32: return "int32";
    case ScanType::Int64: return "int64";
    case ScanType::Float64: return "float64";
    case ScanType::String: return "string";
    case ScanType::Bytes: return "bytes";
    case ScanType::Typed: return "typed";
  }
  return "unknown";
}

}  // namespace ostrelda::sql
