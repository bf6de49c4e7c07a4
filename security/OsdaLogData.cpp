/*
 * Splits a logon string into user, domain, password and named properties, and builds such a string
 * back from a user and password. osdaParseLogData empties its result, trims the input and takes a
 * leading element, which is quoted, runs up to the first space, or is absent. It splits that
 * element into user, domain and password, then reads key=value properties until the text is used
 * up. getSPN escapes the password the way unescapePassword reads it back, and every copy that held
 * a secret passes through wipeString.
 */
#include "security/OsdaLogData.h"

#include <openssl/crypto.h>

namespace ostrelda::sec {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The text between an opening quote and its closing one, doubled quotes made single.
std::string unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') ++i;
  }
  return out;
}

// A backslash before b, n or t yields backspace, line feed or tab, and before any other character
// yields that character, so \@ gives @; a final lone backslash is kept.
std::string unescapePassword(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 'b' ? '\b' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

// True when s begins with key + "=".
bool startsWithKey(std::string_view s, std::string_view key) {
  // The size test makes s[key.size()] valid; "key=" with an empty value still matches.
  return s.size() > key.size() && s.substr(0, key.size()) == key && s[key.size()] == '=';
}

}  // namespace

// The values of the properties are logon data: wiped before they go.
static void clearProperties(std::map<std::string, std::string>* pmap) {
  for (auto& [sKey, sValue] : *pmap) wipeString(&sValue);
  pmap->clear();
}

ParsedLogData::~ParsedLogData() {
  wipeString(&password);
  clearProperties(&mapExtra);
}

void wipeString(std::string* ps) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop as a dead store.
  if (!ps->empty()) OPENSSL_cleanse(ps->data(), ps->size());
  ps->clear();
}

// For "a""b" x with pastQuote 1, the pair at 2 and 3 is skipped and 5 is returned.
int findCloseQuote(std::string_view input, size_t pastQuote) {
  for (size_t i = pastQuote; i < input.size(); ++i) {
    if (input[i] != '"') continue;
    if (i + 1 < input.size() && input[i + 1] == '"') {
      ++i;  // escaped quote
      continue;
    }
    return static_cast<int>(i);
  }
  return -1;
}

QzgssStatus osdaParseLogData(QzgssLogger* pLogger, std::string_view input, const std::vector<std::string>& extraKeys,
                             ParsedLogData* pResult) {
  QzTraceScope trace(pLogger, "osdaParseLogData");

  // Nothing from an earlier parse survives; the secret fields are wiped, not just cleared.
  pResult->user.clear();
  pResult->domain.clear();
  wipeString(&pResult->password);
  clearProperties(&pResult->mapExtra);

  std::string_view s = trim(input);
  std::string element;
  std::string_view rest;
  if (!s.empty() && s.front() == '"') {
    int nClose = findCloseQuote(s, 1);
    if (nClose < 0) {
      QZ_DEBUG(pLogger,
               "Initial token containing User Principal Name (UPN) and password was started but not terminated by a "
               "double-quote character");
      return qzgssFail(kMajorFailure, kMinorParseUnterminatedQuote);
    }
    element = unquote(s.substr(1, nClose - 1));
    rest = trim(s.substr(nClose + 1));
  } else {
    bool bPropertiesOnly = false;
    // Text that opens with a known property has no first element, so user, domain and password
    // stay empty.
    for (const std::string& key : extraKeys) bPropertiesOnly = bPropertiesOnly || startsWithKey(s, key);
    if (bPropertiesOnly) {
      rest = s;
    } else {
      // Only a space ends an unquoted element; a tab stays inside it.
      size_t nBlank = s.find(' ');
      element = std::string(s.substr(0, nBlank));
      rest = nBlank == std::string_view::npos ? std::string_view() : trim(s.substr(nBlank));
    }
  }

  std::string_view userPart = element;
  // The password follows the first "@@", and the rest splits at its first "@": bob@corp@@p\@w
  // gives user bob, domain corp and password p@w.
  size_t nAtAt = userPart.find("@@");
  if (nAtAt != std::string_view::npos) {
    pResult->password = unescapePassword(userPart.substr(nAtAt + 2));
    userPart = userPart.substr(0, nAtAt);
  }
  size_t nAt = userPart.find('@');
  pResult->user = std::string(userPart.substr(0, nAt));
  if (nAt != std::string_view::npos) pResult->domain = std::string(userPart.substr(nAt + 1));
  wipeString(&element);

  while (!rest.empty()) {
    const std::string* pKey = nullptr;
    // The first matching key in extraKeys wins; a repeated property replaces the earlier value.
    for (const std::string& key : extraKeys) {
      if (startsWithKey(rest, key)) {
        pKey = &key;
        break;
      }
    }
    // A failure in this loop leaves the user, domain, password and properties already read in
    // *pResult.
    if (pKey == nullptr) return qzgssFail(kMajorFailure, kMinorParseUnexpectedProperty);
    std::string_view value = rest.substr(pKey->size() + 1);
    if (!value.empty() && value.front() == '"') {
      int nClose = findCloseQuote(value, 1);
      if (nClose < 0) {
        QZ_DEBUG(pLogger, "Property {} value was started but not terminated by a double-quote character", *pKey);
        return qzgssFail(kMajorFailure, kMinorParseUnterminatedQuote);
      }
      pResult->mapExtra[*pKey] = unquote(value.substr(1, nClose - 1));
      rest = trim(value.substr(nClose + 1));
    } else {
      size_t nBlank = value.find(' ');
      pResult->mapExtra[*pKey] = std::string(value.substr(0, nBlank));
      rest = nBlank == std::string_view::npos ? std::string_view() : trim(value.substr(nBlank));
    }
  }
  return qzgssOk();
}

std::string getSPN(std::string_view userName, std::string_view password, std::string_view logdata) {
  if (userName.empty() || password.empty()) return std::string();
  std::string sPassword;
  // Each escaped character becomes two, so twice the length always suffices.
  sPassword.reserve(password.size() * 2);
  for (char c : password) {
    switch (c) {
      case '\\': sPassword += "\\\\"; break;
      case '\b': sPassword += "\\b"; break;
      case '\n': sPassword += "\\n"; break;
      case '\t': sPassword += "\\t"; break;
      case '@': sPassword += "\\@"; break;
      case '/': sPassword += "\\/"; break;
      default: sPassword += c; break;
    }
  }
  // Drops the first character and, if any remain, the last one, without checking that it is a
  // quote.
  auto stripQuotes = [](std::string_view s) -> std::string_view {
    s.remove_prefix(1);
    if (!s.empty()) s.remove_suffix(1);
    return s;
  };
  // Both strings are non-empty here, since escaping never shortens the password; quotes are not
  // escaped, so a password starting with one counts as quoted.
  const bool bUserQuoted = userName.front() == '"';
  const bool bPasswordQuoted = sPassword.front() == '"';
  std::string_view user = bUserQuoted ? stripQuotes(userName) : userName;
  std::string_view pw = bPasswordQuoted ? stripQuotes(sPassword) : std::string_view(sPassword);
  std::string sResult;
  sResult.reserve(user.size() + pw.size() + logdata.size() + 5);
  const bool bQuoted = bUserQuoted || bPasswordQuoted;
  if (bQuoted) sResult += '"';
  sResult += user;
  sResult += "@@";
  sResult += pw;
  if (bQuoted) sResult += '"';
  wipeString(&sPassword);
  if (!logdata.empty()) {
    sResult += ' ';
    sResult += logdata;
  }
  return sResult;
}

}  // namespace ostrelda::sec
