// Status model of the security library.
//
// Every operation of the security library reports a QzgssStatus: a major
// status laid out as in the GSS-API (calling error in bits 24-31, routine
// error in bits 16-23, supplementary bits 0-15), the library's own 32-bit
// minor code (severity bits 31-30, bit 29 set, facility bits 28-24, number in
// bits 15-0) and an error value. A failing status built by this library always
// carries an error; a success carries none (or, rarely, a warning text).
//
// The crypto contexts are the one exception to the major convention: they
// report major 1 for success and 0 for failure.
//
// The formatters never fail and treat every status text as data. qzgssError
// builds an error text with the call chain of its caller and an optional
// cause, one "\nCaused by " per wrapped layer.
#pragma once

#include <cstdint>
#include "base/SourceLocation.h"
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/Error.h"

namespace ostrelda::sec {

struct QzgssStatus {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  Error Err;
};

// Major statuses (GSS-API layout).
inline constexpr uint32_t kMajorComplete = 0x0;
inline constexpr uint32_t kMajorContinueNeeded = 0x1;
inline constexpr uint32_t kMajorBadMech = 0x10000;
inline constexpr uint32_t kMajorBadName = 0x20000;
inline constexpr uint32_t kMajorBadMic = 0x60000;
inline constexpr uint32_t kMajorNoCred = 0x70000;
inline constexpr uint32_t kMajorNoContext = 0x80000;
inline constexpr uint32_t kMajorDefectiveToken = 0x90000;
inline constexpr uint32_t kMajorFailure = 0xD0000;
inline constexpr uint32_t kMajorBadQop = 0xE0000;
inline constexpr uint32_t kMajorUnavailable = 0x100000;
inline constexpr uint32_t kMajorInaccessibleRead = 0x1000000;
// Supplementary bits set by the per-message sequence checks.
inline constexpr uint32_t kMajorDuplicateToken = 0x2;
inline constexpr uint32_t kMajorOldToken = 0x4;
inline constexpr uint32_t kMajorUnseqToken = 0x8;
inline constexpr uint32_t kMajorGapToken = 0x10;
// The security session's own checks.
inline constexpr uint32_t kMajorSessionLogonData = 0x4B1;
inline constexpr uint32_t kMajorSessionInit = 0x4BF;
inline constexpr uint32_t kMajorSessionCharSet = 0x4C0;

// Crypto-context majors.
inline constexpr uint32_t kCryptoOk = 1;
inline constexpr uint32_t kCryptoFail = 0;

// Minor codes used across the library (texts in the minor table).
inline constexpr uint32_t kMinorLibSuccess = 0x21000064;
inline constexpr uint32_t kMinorQz2Success = 0x23000190;
inline constexpr uint32_t kMinorLdapSuccess = 0x230001F4;
inline constexpr uint32_t kMinorJwtSuccess = 0x2300044C;
inline constexpr uint32_t kMinorCryptoSuccess = 0x240000C8;
inline constexpr uint32_t kMinorInitSecContextFailed = 0xE1000089;  // could not initialize a security context
inline constexpr uint32_t kMinorQopArgInvalid = 0xE10000CD;         // An argument was not valid.
inline constexpr uint32_t kMinorQopParcelDecode = 0xE10000E1;       // error while decoding a QOP PARCEL
inline constexpr uint32_t kMinorAsn1TagInvalid = 0xE10000F4;        // QZGSS ASN.1 tag is invalid.
inline constexpr uint32_t kMinorAsn1ClassInvalid = 0xE10000F8;      // The class tag is invalid.
inline constexpr uint32_t kMinorAsn1TagNotFound = 0xE10000FB;       // The ASN.1 tag not found.
inline constexpr uint32_t kMinorAsn1DecodeType = 0xE10000FC;        // Invalid decode types requested.
inline constexpr uint32_t kMinorBadMechIndex = 0xE10000FE;          // mech index invalid or out of range
inline constexpr uint32_t kMinorNullContext = 0xE100010B;           // Invalid or null security context.
inline constexpr uint32_t kMinorQz2TokenNotExpected = 0xE300019D;
inline constexpr uint32_t kMinorQz2Continue = 0x230001A4;
inline constexpr uint32_t kMinorQz2Internal = 0xE30001A0;           // QZ2 internal failure.
inline constexpr uint32_t kMinorQz2AlgCtx = 0xE30001A3;
inline constexpr uint32_t kMinorQz2Trailer = 0xE30001A7;            // QZ2 Trailer Generation Failed.
inline constexpr uint32_t kMinorQz2NotReady = 0xE30001AD;
inline constexpr uint32_t kMinorQz2InputInvalid = 0xE30001AE;       // The input is NULL or invalid
inline constexpr uint32_t kMinorQz2QopCount = 0xE30001AF;
inline constexpr uint32_t kMinorQz2LegacyQop = 0xE30001B0;
inline constexpr uint32_t kMinorQz2BadArg = 0xE30001B2;             // An argument was not valid.
// Raw minors without text (logon-data parser).
inline constexpr uint32_t kMinorParseUnexpectedProperty = 0x10;
inline constexpr uint32_t kMinorParseUnterminatedQuote = 0x1B;

// Shared minor indexes returned by the token helpers; each mechanism
// translates them through its own map.
enum SharedMinor : uint32_t {
  kSharedSuccess = 0,
  kSharedContinue = 1,
  kSharedInternal = 2,
  kSharedAlgCtx = 3,
  kSharedQopCount = 4,
  kSharedLegacyQop = 5,
  kSharedTokenNotExpected = 6,
  kSharedNotReady = 7,
  kSharedInputInvalid = 8,
};
inline constexpr int kSharedMinorCount = 9;
using MinorStatusMap = uint32_t[kSharedMinorCount];  // 0: no entry

inline constexpr MinorStatusMap qz2MinorStatusMap = {0x23000190, 0x230001A4, 0xE30001A0, 0xE30001A3, 0xE30001AF,
                                                      0xE30001B0, 0xE300019D, 0xE30001AD, 0xE30001AE};
inline constexpr MinorStatusMap ldapMinorStatusMap = {0x230001F4, 0x230001F4, 0xE3000215, 0xE3000215, 0xE300022B,
                                                       0xE300022C, 0xE3000226, 0xE3000225, 0xE3000227};
inline constexpr MinorStatusMap jwtMinorStatusMap = {0x2300044C, 0x23000463, 0xE3000465, 0xE3000459, 0xE3000464,
                                                      0,          0xE300045C, 0xE300045A, 0xE300045B};

// The map's entry for a shared minor index; a minor without a (non-zero)
// entry stays as it was.
constexpr uint32_t translateMinor(const MinorStatusMap& map, uint32_t uMinor) {
  return (uMinor < kSharedMinorCount && map[uMinor] != 0) ? map[uMinor] : uMinor;
}

// The library's version, sent in the client config request and in every
// handshake init message.
inline constexpr uint8_t OstvGSSMajorVersion = 20;
inline constexpr uint8_t OstvGSSMinorVersion = 0;
inline constexpr uint8_t OstvGSSMaintVersion = 0;
inline constexpr uint8_t OstvGSSEfixVersion = 0;

// Text of a major value from the major table; nullptr when it has none.
const char* majorStatusText(uint32_t uValue);
// Text of a minor code from the minor table; nullptr when it has none.
const char* minorStatusText(uint32_t uCode);
// Severity name of a minor code ("SUCCESS", "INFO", "WARNING", "ERROR").
const char* severityName(uint32_t uCode);
// Number of rows in the minor table.
size_t minorStatusCount();

// "majorStatus=%d (0x%X) " then the bracketed calling, routine and supplementary texts.
std::string formatMajorStatusErrOnly(const QzgssStatus& status);
// "minorStatus=%d (0x%X) SEVERITY: text".
std::string formatMinorStatusErrOnly(const QzgssStatus& status);
// The two above with no separator.
std::string formatQzgssStatusErrOnly(const QzgssStatus& status);
// "FILE:LINE " (the caller's source location) followed by formatQzgssStatusErrOnly.
std::string formatQzgssStatus(const QzgssStatus& status, SourceLocation loc = SourceLocation::current());

// An error whose text is sText (used as data, never as a format), the call
// chain of the caller (nSkip further frames left out) and, when errCause is
// not none, "\nCaused by " and the cause's text.
Error qzgssErrorText(const Error& errCause, std::string_view sText, int nSkip = 0);

// As qzgssErrorText with a compile-time format and its arguments.
template <typename... Args>
__attribute__((noinline)) Error qzgssError(const Error& errCause, fmt::format_string<Args...> sFormat, Args&&... args) {
  Error err = qzgssErrorText(errCause, fmt::format(sFormat, std::forward<Args>(args)...), 1);
  asm volatile("" ::: "memory");  // keep this frame: the chain starts at our caller
  return err;
}

// A failing status whose error is built from its own formatted text and the cause.
QzgssStatus qzgssFail(uint32_t uMajor, uint32_t uMinor, const Error& errCause = Error(), int nSkip = 0);

// Success status with the given minor.
inline QzgssStatus qzgssOk(uint32_t uMinor = 0) { return QzgssStatus{kMajorComplete, uMinor, Error()}; }

}  // namespace ostrelda::sec
