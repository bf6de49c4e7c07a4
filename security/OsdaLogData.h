// The direct sign-on credential name and its parser.
//
// getSPN joins user and password into one credential name: user, "@@" and
// the password with its special characters escaped (backslash, backspace,
// line feed, tab, "@", "/"), inside double quotes when either was given
// quoted, then one blank and the logon data when there is any.
//
// osdaParseLogData reverses it: it splits the first element into user,
// domain and password and reads the properties (key=value or key="value",
// doubled quotes standing for one) named in extraKeys. Failures: an
// unterminated quoted element or value {0xD0000, 0x1B}; text that is no
// known property {0xD0000, 0x10}. Neither the input nor the password is ever
// logged. The result wipes its password and property values when destroyed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "security/Qzgss.h"
#include "security/QzgssLogger.h"

namespace ostrelda::sec {

struct ParsedLogData {
  std::string user;
  std::string domain;
  std::string password;
  std::map<std::string, std::string> mapExtra;

  ParsedLogData() = default;
  ParsedLogData(const ParsedLogData&) = delete;
  ParsedLogData& operator=(const ParsedLogData&) = delete;
  ~ParsedLogData();
};

QzgssStatus osdaParseLogData(QzgssLogger* pLogger, std::string_view input, const std::vector<std::string>& extraKeys,
                             ParsedLogData* pResult);

// Index of the double quote that closes a quoted text, searching input from
// pastQuote (just after the opening quote); a pair of double quotes is an
// escaped quote. -1 when there is none.
int findCloseQuote(std::string_view input, size_t pastQuote);

// The credential name of direct sign-on; empty when user or password is empty.
std::string getSPN(std::string_view userName, std::string_view password, std::string_view logdata);

// Overwrites the bytes of a text that held a secret, then empties it.
void wipeString(std::string* ps);

}  // namespace ostrelda::sec
