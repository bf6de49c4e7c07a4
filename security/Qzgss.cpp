/*
 * Turns major and minor status values into readable text and builds the errors that failing
 * statuses carry. A major value is split into its calling, routine and supplementary parts, and
 * each part is looked up in a linear table. A minor code is found by binary search in the minor
 * table and preceded by the severity taken from its top two bits. qzgssErrorText and qzgssFail
 * both end in finishErrorText, which appends the call chain and an optional cause. The noinline
 * attributes and empty asm barriers keep each frame on the stack, so the nSkip counts match the
 * real callers.
 */
#include "security/Qzgss.h"

#include "base/HexDump.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "base/CallStack.h"
#include "security/MinorStatusTable.h"
#include "security/QzgssLogger.h"


namespace ostrelda::sec {
namespace {

struct MajorRow {
  uint32_t uValue;
  const char* pcText;
};

// Calling errors, routine errors and each supplementary bit are separate rows, and
// appendMajorStatus looks each part up on its own. For example, 0x90002 matches no row as a whole
// but prints "[Defective token]" from 0x90000 and "[Duplicate token]" from 0x2.
constexpr std::array<MajorRow, 39> kMajorStatusCodes = {{
    {0x0, "Successful"},
    {0x10000, "Bad mechanism"},
    {0x20000, "Bad name"},
    {0x30000, "Bad name type"},
    {0x40000, "Bad bindings"},
    {0x50000, "Bad status"},
    {0x60000, "Bad MIC"},
    {0x70000, "No credential"},
    {0x80000, "No context"},
    {0x90000, "Defective token"},
    {0xA0000, "Defective credential"},
    {0xB0000, "Credentials expired"},
    {0xC0000, "Context expired"},
    {0xD0000, "Failure"},
    {0xE0000, "Bad QoP"},
    {0xF0000, "Unauthorized"},
    {0x100000, "Unavailable"},
    {0x110000, "Duplicate element"},
    {0x120000, "Name not mechanism name"},
    {0x130000, "Continue"},
    {0x1000000, "Inaccessible read"},
    {0x2000000, "Inaccessible write"},
    {0x3000000, "Bad structure"},
    {0x1, "Continue needed"},
    {0x2, "Duplicate token"},
    {0x4, "Old token"},
    {0x8, "Unsequenced token"},
    {0x10, "Gap token"},
    {0x20, "UNUSED SUPPLEMENTAL BIT 5"},
    {0x40, "UNUSED SUPPLEMENTAL BIT 6"},
    {0x80, "UNUSED SUPPLEMENTAL BIT 7"},
    {0x100, "UNUSED SUPPLEMENTAL BIT 8"},
    {0x200, "UNUSED SUPPLEMENTAL BIT 9"},
    {0x400, "UNUSED SUPPLEMENTAL BIT 10"},
    {0x800, "UNUSED SUPPLEMENTAL BIT 11"},
    {0x1000, "UNUSED SUPPLEMENTAL BIT 12"},
    {0x2000, "UNUSED SUPPLEMENTAL BIT 13"},
    {0x4000, "UNUSED SUPPLEMENTAL BIT 14"},
    {0x8000, "UNUSED SUPPLEMENTAL BIT 15"},
}};

// Only '/' counts as a separator, so a path with none comes back whole, and "a/b/Qzgss.cpp" gives
// "Qzgss.cpp".
std::string_view baseName(std::string_view sPath) {
  size_t n = sPath.find_last_of('/');
  return n == std::string_view::npos ? sPath : sPath.substr(n + 1);
}

}  // namespace

// The first matching row wins, and a value with no row (any combined major, for instance) gives
// nullptr.
const char* majorStatusText(uint32_t uValue) {
  for (const MajorRow& row : kMajorStatusCodes)
    if (row.uValue == uValue) return row.pcText;
  return nullptr;
}

const char* minorStatusText(uint32_t uCode) {
  const MinorStatusRow* pEnd = kMinorStatusRows + kMinorStatusRowCount;
  // lower_bound needs kMinorStatusRows sorted ascending by uCode. It returns the first row not
  // below uCode, and an exact match is still required, so a code that falls between two rows gives
  // nullptr.
  const MinorStatusRow* p = std::lower_bound(kMinorStatusRows, pEnd, uCode,
                                             [](const MinorStatusRow& r, uint32_t u) { return r.uCode < u; });
  return (p != pEnd && p->uCode == uCode) ? p->pcText : nullptr;
}

size_t minorStatusCount() { return kMinorStatusRowCount; }

const char* severityName(uint32_t uCode) {
  // Only bits 31-30 decide. 0xE100010B has both set and reads "ERROR"; 0x23000190 has neither and
  // reads "SUCCESS".
  switch (uCode & 0xC0000000u) {
    case 0x00000000u: return "SUCCESS";
    case 0x40000000u: return "INFO";
    case 0x80000000u: return "WARNING";
    default: return "ERROR";
  }
}

namespace {

// The status texts are built in one string sized once: a failing reader
// builds one per failure.
constexpr size_t kStatusTextReserve = 256;

void putBracketed(std::string* ps, const char* pcText) {
  ps->push_back('[');
  ps->append(pcText);
  ps->push_back(']');
}

// "<name>=<decimal> (0x<HEX>) "
void putCode(std::string* ps, const char* pcName, uint32_t u) {
  char ac[48];
  // The longest text here, "minorStatus=4294967295 (0xFFFFFFFF) ", is 36 bytes and fits in the 48,
  // so n is the full length written.
  const int n = std::snprintf(ac, sizeof ac, "%s=%u (0x%X) ", pcName, u, u);
  ps->append(ac, static_cast<size_t>(n));
}

void appendMajorStatus(std::string* ps, uint32_t u) {
  putCode(ps, "majorStatus", u);
  // The calling part appears only when bits 24-31 are non-zero. The routine part always appears,
  // so a plain 0 still prints "[Successful]" from the zero row.
  if ((u & 0xFF000000u) != 0) {
    const char* pc = majorStatusText(u & 0xFF000000u);
    putBracketed(ps, pc ? pc : "UNKNOWN CALLING ERROR");
  }
  const char* pcRoutine = majorStatusText(u & 0x00FF0000u);
  putBracketed(ps, pcRoutine ? pcRoutine : "UNKNOWN MAJORSTATUS ERROR");
  // Each set low bit adds its own bracket after the routine text; for example, 0x1 adds "[Continue
  // needed]".
  for (int nBit = 0; nBit < 16; ++nBit) {
    uint32_t uBit = 1u << nBit;
    if (u & uBit) putBracketed(ps, majorStatusText(uBit));  // every supplementary bit has a text
  }
}

void appendMinorStatus(std::string* ps, uint32_t u) {
  const char* pcText = minorStatusText(u);
  const char* pcSeverity = severityName(u);
  // A missing or empty text forces the severity to "ERROR" whatever the top bits say, so an
  // unknown success-class code still reads as an error.
  if (pcText == nullptr || *pcText == '\0') {
    pcText = "UNKNOWN MINORSTATUS CODE";
    pcSeverity = "ERROR";
  }
  putCode(ps, "minorStatus", u);
  ps->append(pcSeverity);
  ps->append(": ");
  ps->append(pcText);
}

std::string reservedText() {
  std::string s;
  s.reserve(kStatusTextReserve);
  return s;
}

}  // namespace

std::string formatMajorStatusErrOnly(const QzgssStatus& status) {
  std::string s = reservedText();
  appendMajorStatus(&s, status.Major);
  return s;
}

std::string formatMinorStatusErrOnly(const QzgssStatus& status) {
  std::string s = reservedText();
  appendMinorStatus(&s, status.Minor);
  return s;
}

std::string formatQzgssStatusErrOnly(const QzgssStatus& status) {
  std::string s = reservedText();
  appendMajorStatus(&s, status.Major);
  appendMinorStatus(&s, status.Minor);
  return s;
}

std::string formatQzgssStatus(const QzgssStatus& status, SourceLocation loc) {
  std::string s = reservedText();
  s += baseName(loc.file_name());
  char ac[16];
  // The ":" plus a line number of up to 10 digits plus a space fits the 16 bytes.
  s.append(ac, static_cast<size_t>(std::snprintf(ac, sizeof ac, ":%u ", static_cast<unsigned>(loc.line()))));
  appendMajorStatus(&s, status.Major);
  appendMinorStatus(&s, status.Minor);
  return s;
}

namespace {

// Appends the call chain (of the caller nSkip frames above this one) and the
// cause to a text and makes the error of it.
__attribute__((noinline)) Error finishErrorText(std::string s, const Error& errCause, int nSkip) {
  // The extra 1 leaves out this function's own frame. Each public entry above adds its own 1, so
  // the chain starts at the code that called the library.
  const std::string sChain = callChainLines(1 + nSkip);
  constexpr std::string_view kCausedBy = "\nCaused by ";
  const std::string& sCause = errCause.text();
  // The final size is reserved before the appends, so the chain and cause are copied in without
  // regrowing the string.
  s.reserve(s.size() + sChain.size() + (errCause ? kCausedBy.size() + sCause.size() : 0));
  s += sChain;
  // A none cause adds no "Caused by" line at all.
  if (errCause) {
    s += kCausedBy;
    s += sCause;
  }
  Error err = Error::make(std::move(s));
  asm volatile("" ::: "memory");  // no tail call: frame counting depends on this frame
  return err;
}

}  // namespace

__attribute__((noinline)) Error qzgssErrorText(const Error& errCause, std::string_view sText, int nSkip) {
  // 1 + nSkip also drops this frame, because finishErrorText counts from its own caller.
  Error err = finishErrorText(std::string(sText), errCause, 1 + nSkip);
  asm volatile("" ::: "memory");  // no tail call: frame counting depends on this frame
  return err;
}

__attribute__((noinline)) QzgssStatus qzgssFail(uint32_t uMajor, uint32_t uMinor, const Error& errCause, int nSkip) {
  QzgssStatus status{uMajor, uMinor, Error()};
  // The status text is the start of the error's text: built once, in place.
  std::string s = reservedText();
  appendMajorStatus(&s, uMajor);
  appendMinorStatus(&s, uMinor);
  status.Err = finishErrorText(std::move(s), errCause, 1 + nSkip);
  asm volatile("" ::: "memory");
  return status;
}

std::string qzgssHexDump(std::span<const uint8_t> aby) {
  std::string s = hexDump(aby);
  // An empty dump is left empty instead of being popped.
  if (!s.empty()) s.pop_back();  // the log line adds its own line break
  return s;
}

}  // namespace ostrelda::sec
