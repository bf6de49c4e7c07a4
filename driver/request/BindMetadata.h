// Bind values ready for the wire and their descriptions.
//
// BindValue is the compact form of one bind value: its type code, whether it
// is present, its scale, the byte count of a NULL and a view of its bytes.
// The bytes are not owned: they belong to the request's bind values (the
// caller's texts, byte arrays or typed values, or the caller's own buffer,
// which stays valid for the whole call), or, for fixed-size numbers, to the
// BindValue itself. A BindValue is therefore valid only while the values it
// was made from are, and must not outlive the request.
//
// bindMetadata describes one bind value (or, in a batch, a column) to the
// database. validateOstreldaValue checks that a value can be bound at all;
// setBindMetadata derives a value's description and merges it into a record
// (the record only ever widens). Both are pure functions of their inputs.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "driver/protocol/Framing.h"
#include "driver/request/RowsSettings.h"
#include "base/Error.h"

namespace ostrelda {

class ostreldaConnection;
struct OstreldaValue;

struct BindValue {
  uint16_t m_uCookedDataType = 0;
  bool m_bPresent = false;
  uint8_t m_uScale = 0;         // the value's scale (OstreldaValue::Scale)
  uint64_t m_uNullByteCount = 0;  // the byte count of a NULL
  ByteView m_aby;               // present bytes held elsewhere
  uint8_t m_nInline = 0;        // > 0: the bytes are m_abyInline[0..m_nInline)
  uint8_t m_abyInline[8] = {};

  ByteView bytes() const { return m_nInline != 0 ? ByteView(m_abyInline, m_nInline) : m_aby; }
  uint64_t ByteCount() const { return m_bPresent ? bytes().size() : m_uNullByteCount; }

  static BindValue null(uint16_t uType, uint64_t uByteCount) {
    BindValue v;
    v.m_uCookedDataType = uType;
    v.m_uNullByteCount = uByteCount;
    return v;
  }
  static BindValue view(uint16_t uType, ByteView aby, uint8_t uScale = 0) {
    BindValue v;
    v.m_uCookedDataType = uType;
    v.m_bPresent = true;
    v.m_uScale = uScale;
    v.m_aby = aby;
    return v;
  }
  // A big-endian number of n (1 to 8) bytes, held inline.
  static BindValue number(uint16_t uType, uint64_t u, uint8_t n) {
    BindValue v;
    v.m_uCookedDataType = uType;
    v.m_bPresent = true;
    v.m_nInline = n;
    for (uint8_t i = 0; i < n; ++i) v.m_abyInline[i] = uint8_t(u >> (8 * (n - 1 - i)));
    return v;
  }
};

// A view of a typed value (its error is the caller's to test first).
BindValue bindValueOf(const OstreldaValue& ov);

struct bindMetadata {
  uint16_t m_uCookedDataType = 0;    // 0 while no value has been merged
  uint16_t m_uNullableDataType = 0;  // the code sent: the type with bit 0 set
  uint64_t m_uByteCount = 0;
  uint8_t m_uPrecision = 0;
  uint8_t m_uScale = 0;
  uint16_t m_uIntervalDigits = 0;
  uint16_t m_uServerDataType = 0;    // 0, or 513 / 517 for a declared dataset type
};

// Types that a DataInfo parcel describes by precision and scale (DECIMAL,
// NUMBER, the periods); every other type by its byte count.
constexpr bool hasPrecisionAndScale(uint16_t t) { return t == 484 || t == 604 || (t >= 832 && t <= 848); }

// The checks every bound value passes before it is described; iParam is
// 0-based, the texts count from 1; declared: the type the request declared
// for it (none by default), which the error of a time or interval text of a
// wrong length names. Driver errors of the connection.
Error validateOstreldaValue(const ostreldaConnection& con, const BindValue& v, int iParam,
                            const escParamDataTypeMetadata& declared = {});

// The name of a declared type, as the escapes page writes it.
std::string_view declaredTypeName(uint16_t uType);
// What a bind letter that gives a typed value of uType is called, with the
// letter ("a TIME value (V)"), or "" when no letter gives one.
std::string_view typedBindLetterText(uint16_t uType);

// The check of the descriptions that a DataInfo parcel carries (no
// statement information, no large-object mode): its byte counts are 16 bits
// wide, so a description of more than 65535 bytes (a JSON parameter, a
// deferred dataset) cannot travel, and fails with the text of the value
// length check. Other forms carry any byte count.
Error validateDataInfoLayout(const ostreldaConnection& con, std::span<const bindMetadata> aMetadata);

// Merges v into bmd. bSendSIP: the request describes its values with
// statement information (intervals then carry digits and scale). declared is
// the parameter's declared type or an all-zero record. Logs nothing of the
// values themselves.
void setBindMetadata(bool bSendSIP, const BindValue& v, bindMetadata& bmd, const escParamDataTypeMetadata& declared);

}  // namespace ostrelda
