/*
 * Builds csvDelimiters from the first UTF-8 character of each setting, refusing empty, invalid or
 * line-break settings and an equal pair, and formats the error of a failed system call.
 */
#include "driver/bulk/CsvFormat.h"

#include <system_error>

#include <fmt/format.h>

#include "base/Text.h"

namespace ostrelda {

namespace {

// The first character of one setting: its code point and UTF-8 bytes.
Error firstCharacter(std::string_view sSetting, std::string_view sWhat, char32_t& rOut, std::string& sOut) {
  if (sSetting.empty()) return Error::make(fmt::format("the field {} is empty", sWhat));
  const DecodedRune d = decodeRune(sSetting);
  // A U+FFFD spelled out in UTF-8 takes three bytes, so only a one-byte U+FFFD marks an invalid
  // sequence.
  if (d.cRune == U'\uFFFD' && d.uByteCount == 1) {
    return Error::make(fmt::format("the field {} does not begin with a valid UTF-8 character", sWhat));
  }
  if (d.cRune == U'\r' || d.cRune == U'\n') {
    return Error::make(fmt::format("the field {} must not be a line break", sWhat));
  }
  rOut = d.cRune;
  sOut.assign(sSetting.substr(0, d.uByteCount));
  return Error();
}

}  // namespace

Result<csvDelimiters> csvDelimitersFromSettings(std::string_view sFieldSeparator, std::string_view sFieldQuote) {
  csvDelimiters d;
  if (Error err = firstCharacter(sFieldSeparator, "separator", d.rFieldSeparator, d.sSeparator)) return err;
  if (Error err = firstCharacter(sFieldQuote, "quote", d.rFieldQuote, d.sQuote)) return err;
  // Only first characters count: a separator ";x" and a quote ";" are refused, since both become
  // ";".
  if (d.rFieldSeparator == d.rFieldQuote) return Error::make("the field separator and the field quote must differ");
  return d;
}

Error fileSystemError(std::string_view sOp, std::string_view sPath, int nErrno) {
  return Error::make(fmt::format("{} {}: {}", sOp, sPath, std::system_category().message(nErrno)));
}

}  // namespace ostrelda
