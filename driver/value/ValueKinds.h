// The kinds of value a result column hands out, as the framework names them.
//
// Compile-time data, read-only, safe from any thread.
#pragma once

#include <array>

#include "framework/Value.h"

namespace ostrelda {

// The kinds of value a result column hands out (its scan type), as the
// framework names them.
inline constexpr sql::ScanType T_byteSlice = sql::ScanType::Bytes;
inline constexpr sql::ScanType T_float64 = sql::ScanType::Float64;
inline constexpr sql::ScanType T_int8 = sql::ScanType::Int8;
inline constexpr sql::ScanType T_int16 = sql::ScanType::Int16;
inline constexpr sql::ScanType T_int32 = sql::ScanType::Int32;
inline constexpr sql::ScanType T_int64 = sql::ScanType::Int64;
inline constexpr sql::ScanType T_string = sql::ScanType::String;
inline constexpr sql::ScanType T_OstreldaValue = sql::ScanType::Typed;  // every column while ostrelda_values is on

// The scan types of the nine columns of a description (fake) result set, in column order.
inline constexpr std::array<sql::ScanType, 9> g_atDescriptionScanTypes = {
    T_string, T_int32, T_int32, T_int16, T_int64, T_int32, T_string, T_string, T_string};

}  // namespace ostrelda
