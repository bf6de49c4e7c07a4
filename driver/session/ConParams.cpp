/*
 * Reads a JSON object of connection parameters into a ConParams, checks and normalizes it, and
 * renders parameters back out for delegation, reference rows, log lines, cloning and JSON text.
 * The g_aFields table, built from the OSTRELDA_CON_PARAMS rows, pairs each JSON key with a member
 * pointer, a delegation rule and a log rule; key lookup, the reader, duplicate tracking,
 * delegation, description, logging and clone all walk it in row order. ParseConParamsInto resets
 * the target, lets ConParamsReader take events from readJson, then checks fields in a fixed order,
 * returning the first failure and filling the derived fields: cipher list, TLS version, CRC soft
 * fail, SSL mode level and proxy URLs. Proxy values go through a local URL parser whose messages
 * never repeat the input, and every shown proxy text passes through redactURL.
 */
#include "driver/session/ConParams.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <limits>
#include <type_traits>
#include <variant>

#include <re2/re2.h>

#include "driver/protocol/Errors.h"
#include "driver/net/TlsTables.h"
#include "base/StringMaps.h"
#include "base/Text.h"
#include "base/JsonReader.h"

namespace ostrelda {

namespace {

using FieldPtr = std::variant<std::string ConParams::*, bool ConParams::*, int32_t ConParams::*,
                              uint16_t ConParams::*, uint32_t ConParams::*, uint64_t ConParams::*,
                              Secret ConParams::*>;

// Only Inherited rows are copied out by getDelegatedConParams; Own rows are skipped there.
enum class Delegation : bool { Own, Inherited };
// How formatConParamsForLog writes a row: Shown as held, Url through redactURL, Hidden as the
// member name and colon with no value.
enum class LogShow : uint8_t { Shown, Url, Hidden };

// sKey is the JSON key findField matches, sMember the member's spelled name used only in the log
// line, and the variant index of pField picks both the parse rule and the kindWords text.
struct FieldDesc {
  std::string_view sKey;
  std::string_view sMember;
  FieldPtr pField;
  Delegation delegation;
  LogShow log;
};

// One entry per row of OSTRELDA_CON_PARAMS, in its order.
#define OSTRELDA_PARAM_FIELD(sKey, Type, member, vDefault, delegation, log) \
  FieldDesc{sKey, #member, &ConParams::member, Delegation::delegation, LogShow::log},
// A network row has no type or default column, so it goes through the same field macro with those
// two arguments left empty.
#define OSTRELDA_NET_PARAM_FIELD(sKey, member, delegation, log) \
  OSTRELDA_PARAM_FIELD(sKey, , member, , delegation, log)
// The position of an entry here is also its index into ConParamsGiven's flags, so both follow the
// row order of OSTRELDA_CON_PARAMS.
constexpr FieldDesc g_aFields[] = {OSTRELDA_CON_PARAMS(OSTRELDA_PARAM_FIELD, OSTRELDA_NET_PARAM_FIELD)};
#undef OSTRELDA_PARAM_FIELD
#undef OSTRELDA_NET_PARAM_FIELD

// A secret never reaches the log line, and only a text can be shown as a URL.
constexpr bool logColumnFits() {
  // Runs at compile time through the static_assert below, so a Secret row marked Shown or Url, or
  // a Url row that is not a std::string, stops the build.
  for (const FieldDesc& f : g_aFields) {
    if (std::holds_alternative<Secret ConParams::*>(f.pField) && f.log != LogShow::Hidden) return false;
    if (f.log == LogShow::Url && !std::holds_alternative<std::string ConParams::*>(f.pField)) return false;
  }
  return true;
}
static_assert(logColumnFits(), "a secret parameter must be Hidden, and only a text parameter a Url");

// Only A to Z change; every other byte, UTF-8 included, passes through, so "DBS_Port" becomes
// "dbs_port".
std::string asciiLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

std::string asciiUpper(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return r;
}

// Tries the key as given, then its ASCII lowercase, and returns a pointer into g_aFields or
// nullptr; the second pass lets "LogMech" find a row whose key is "logmech".
const FieldDesc* findField(std::string_view sKey) {
  for (const FieldDesc& f : g_aFields) {
    if (f.sKey == sKey) return &f;
  }
  const std::string sLower = asciiLower(sKey);
  for (const FieldDesc& f : g_aFields) {
    if (f.sKey == sLower) return &f;
  }
  return nullptr;
}

// An integer in JSON number syntax (no fraction, exponent or blanks) within T.
template <typename T>
bool parseIntegerLiteral(std::string_view s, T& out) {
  // The hand checks enforce JSON syntax and from_chars enforces the range of T; out is written
  // only when both pass.
  std::string_view sDigits = s;
  const bool bNegative = !s.empty() && s[0] == '-';
  if (bNegative) {
    if constexpr (std::is_unsigned_v<T>) return false;
    sDigits.remove_prefix(1);
  }
  if (sDigits.empty()) return false;
  for (char c : sDigits) {
    if (c < '0' || c > '9') return false;
  }
  // Leading zeros are refused as in JSON: "0" passes, "01" and "-01" fail.
  if (sDigits.size() > 1 && sDigits[0] == '0') return false;
  T v{};
  // from_chars reads all of s, minus sign included, so "-5" into a signed T gives -5, while
  // "70000" into uint16_t yields result_out_of_range and is refused.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = v;
  return true;
}

// The cases follow the alternative order of FieldPtr: index 0 (std::string) and 6 (Secret) both
// fall to "text", so reordering the variant means reordering these cases.
std::string_view kindWords(const FieldPtr& p) {
  switch (p.index()) {
    case 1: return "\"true\" or \"false\"";
    case 2: return "a signed 32-bit integer";
    case 3: return "an unsigned 16-bit integer";
    case 4: return "an unsigned 32-bit integer";
    case 5: return "an unsigned 64-bit integer";
    default: return "text";
  }
}

// Reads one JSON object into a ConParams in text order. The descriptions it
// gives name keys from the table and byte offsets only, never values.
// The text is read by readJson, which keeps no copy of it (its one decoding
// buffer is wiped after each string); a secret goes straight into its Secret
// field.
class ConParamsReader final : public JsonEvents {
 public:
  // Holds a reference, so params must outlive the reader; fields are written as their values
  // arrive.
  explicit ConParamsReader(ConParams& params) : m_params(params) {}

  const std::string& firstError() const { return m_sFirstError; }

  // Every value reaches scalar; only a string carries its text, and a null leaves the field at its
  // default.
  void null() override { scalar(nullptr, "null"); }
  void boolean(bool) override { scalar(nullptr, "boolean"); }
  void number(std::string_view) override { scalar(nullptr, "number"); }
  void string(std::string_view s) override { scalar(&s, "string"); }

  // m_nDepth counts open containers: an object at depth 0 is the expected top object, one at depth
  // 1 is a parameter's value and is reported, and deeper ones are only counted.
  void startObject() override {
    if (m_nDepth == 0) {
      m_bTopObject = true;
    } else if (m_nDepth == 1) {
      valueKindError("object");
    }
    ++m_nDepth;
  }
  void endObject() override { --m_nDepth; }
  // A top-level array is reported at once; an array as a parameter's value is reported against its
  // key; deeper arrays are only counted.
  void startArray() override {
    if (m_nDepth == 0) {
      note("the connection parameters must be a JSON object");
    } else if (m_nDepth == 1) {
      valueKindError("array");
    }
    ++m_nDepth;
  }
  void endArray() override { --m_nDepth; }

  // Only keys directly inside the top object count; an unknown key leaves m_pCurrent null so its
  // value is skipped.
  void key(std::string_view sKey) override {
    if (m_nDepth != 1 || !m_bTopObject) return;
    m_pCurrent = findField(sKey);
    if (m_pCurrent == nullptr) {
      note(unknownKeyText(sKey));
      return;
    }
    // ConParamsGiven matches names through findField, so "LOGMECH" after "logmech" is a repeat;
    // the repeated key still takes its value, but the noted message makes the parse fail.
    if (std::string sTwice = m_given.add(sKey); !sTwice.empty()) note(std::move(sTwice));
  }

 private:
  // A key is quoted back only when it is at most 64 bytes of printable ASCII, so control or
  // non-ASCII bytes never reach an error text.
  static std::string unknownKeyText(std::string_view sKey) {
    bool bPlain = sKey.size() <= 64;
    for (char c : sKey) {
      if (c < 0x20 || c > 0x7e) bPlain = false;
    }
    if (!bPlain) return "unknown connection parameter";
    return fmt::format("unknown connection parameter \"{}\"", sKey);
  }

  // Keeps only the earliest message, so the reported cause is the first fault in text order.
  void note(std::string s) {
    if (m_sFirstError.empty()) m_sFirstError = std::move(s);
  }

  // Clearing m_pCurrent means nothing read inside or after this container pairs with the key.
  void valueKindError(std::string_view sKind) {
    if (m_pCurrent != nullptr) {
      note(fmt::format("connection parameter {} takes a JSON string, not a JSON {}", m_pCurrent->sKey, sKind));
    }
    m_pCurrent = nullptr;
  }

  // Each key takes exactly one value, since m_pCurrent is cleared here; values nested below depth
  // 1 are ignored. With an integer field, "12" sets 12, while a bare 12 gives "takes a JSON
  // string, not a JSON number".
  void scalar(const std::string_view* pValue, std::string_view sKind) {
    if (m_nDepth == 0) {
      note("the connection parameters must be a JSON object");
      return;
    }
    if (m_nDepth != 1) return;
    const FieldDesc* pField = m_pCurrent;
    m_pCurrent = nullptr;
    if (pField == nullptr || sKind == "null") return;
    if (pValue == nullptr) {
      note(fmt::format("connection parameter {} takes a JSON string, not a JSON {}", pField->sKey, sKind));
      return;
    }
    const std::string_view s = *pValue;
    const bool bOk = std::visit(
        [&](auto pm) -> bool {
          using T = std::remove_reference_t<decltype(m_params.*pm)>;
          if constexpr (std::is_same_v<T, Secret>) {
            // The text goes straight into the Secret with no std::string copy made on the way.
            m_params.*pm = Secret(s);
            return true;
          } else if constexpr (std::is_same_v<T, std::string>) {
            m_params.*pm = std::string(s);
            return true;
          } else if constexpr (std::is_same_v<T, bool>) {
            // Only the exact lowercase words count: "True" or "1" is refused with the kindWords
            // message.
            if (s == "true" || s == "false") {
              m_params.*pm = (s == "true");
              return true;
            }
            return false;
          } else {
            return parseIntegerLiteral(s, m_params.*pm);
          }
        },
        pField->pField);
    // The message names the key and the expected kind, never the value, so a bad secret is not
    // echoed.
    if (!bOk) {
      note(fmt::format("connection parameter {} must hold {} in quotes", pField->sKey, kindWords(pField->pField)));
    }
  }

  ConParams& m_params;
  // 1 means inside the top object, where keys and values are taken.
  int m_nDepth = 0;
  bool m_bTopObject = false;
  // The key whose value comes next, or null when no known key is waiting.
  const FieldDesc* m_pCurrent = nullptr;
  // One flag per table row, used to report a key given twice.
  ConParamsGiven m_given;
  std::string m_sFirstError;
};

// Takes no notice of what it reads: for a second reading that only asks
// where the JSON value ends.
class IgnoredEvents final : public JsonEvents {
 public:
  // Every scalar and key is dropped, so this second reading keeps no copy of any value.
  void key(std::string_view) override {}
  void string(std::string_view) override {}
  void number(std::string_view) override {}
  void boolean(bool) override {}
  void null() override {}
};

// The cause of a JSON text that does not parse: bytes after a complete value,
// or the offset where the grammar breaks.
std::string jsonFaultText(std::string_view sText, size_t uFault) {
  IgnoredEvents ignored;
  // The second reading accepts text after a complete value; if it then finds no fault, the first
  // fault was trailing text. "{} x" gives the trailing-text message, "{" the syntax message, both
  // with the offset of the first reading.
  if (!readJson(sText, ignored, /*bTextMayFollow=*/true)) {
    return fmt::format("text follows the JSON object at byte offset {}", uFault);
  }
  return fmt::format("invalid JSON syntax at byte offset {}", uFault);
}

// A port number must name a port: 1 to 65535. The keys that take one:
constexpr std::string_view kPortKeys[] = {"dbs_port", "https_port"};

// Used only by describeConParams to replace the integer range with the port range.
bool isPortKey(std::string_view sKey) {
  return std::find(std::begin(kPortKeys), std::end(kPortKeys), sKey) != std::end(kPortKeys);
}

// An empty Error means success, so callers test it as a bool; 0 and anything above 65535 are
// refused.
Error checkPort(std::string_view sKey, uint32_t uPort) {
  if (uPort >= 1 && uPort <= 65535) return Error();
  return formatError(Error(),
                     "Invalid argument {} was specified for the {} connection parameter, which takes a port number "
                     "from 1 to 65535",
                     uPort, sKey);
}

Error plainError(std::string s) { return Error::make(std::move(s)); }

// What a message may show of a proxy value or of one of its parts: the text
// between "//" (or the start, when there is none) and the last "@" is left
// out together with that "@". The last "@" of the whole text counts, not only
// one inside a well-formed authority, so a password holding an unescaped "/",
// "?" or "#", or a value missing its "//", never shows.
std::string redactURL(std::string_view sURL) {
  const size_t uAt = sURL.rfind('@');
  if (uAt == std::string_view::npos) return std::string(sURL);
  const size_t uSlashes = sURL.find("//");
  // A "//" after the last "@", as in "a@b//c", does not count, so the cut starts at 0 and "b//c"
  // is left.
  const size_t uKeep = uSlashes != std::string_view::npos && uSlashes < uAt ? uSlashes + 2 : 0;
  return std::string(sURL.substr(0, uKeep)) + std::string(sURL.substr(uAt + 1));
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects isHex to have passed; OR with 0x20 folds the letter case, so 'A' and 'a' both give 10.
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Decodes every %XX into one byte, which may be any value, NUL included; "+" stays as is, and an
// escape cut short such as a trailing "%4" fails.
Result<std::string> unescape(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      r.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return plainError("invalid URL escape");
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return plainError("invalid URL escape");
    r.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return r;
}

// Accepts empty or ":" followed by digits only; ":" alone passes and the digits are not range
// checked, so ":99999" passes here.
bool validOptionalPort(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != ':') return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A URL parser for proxy values. Its error texts never repeat the input.
Result<ConParamURL> parseURL(std::string_view sRaw) {
  // Control bytes are refused before any splitting, and every message below is a fixed text.
  for (char c : sRaw) {
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7f) return plainError("invalid control character in URL");
  }
  ConParamURL url;
  std::string_view rest = sRaw;
  // The fragment is cut off first, so a "#" never takes part in splitting the query, authority or
  // path.
  if (size_t uHash = rest.find('#'); uHash != std::string_view::npos) {
    auto frag = unescape(rest.substr(uHash + 1));
    if (!frag) return frag.error();
    url.sFragment = *frag;
    rest = rest.substr(0, uHash);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return plainError("missing protocol scheme");
      url.sScheme = asciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is split from what remains before the authority is looked for.
  if (size_t uQ = rest.find('?'); uQ != std::string_view::npos) {
    url.sRawQuery = std::string(rest.substr(uQ + 1));
    rest = rest.substr(0, uQ);
  }
  // With a scheme and no leading "/", as in "proxy:3128", the URL is returned with no host, path
  // or port. Without a scheme a colon in the first segment fails, as in "1proxy:80".
  if (rest.empty() || rest[0] != '/') {
    if (!url.sScheme.empty()) return url;  // opaque form: no authority, no path
    const std::string_view sSegment = rest.substr(0, rest.find('/'));
    if (sSegment.find(':') != std::string_view::npos) {
      return plainError("first path segment in URL cannot contain colon");
    }
  }
  // An authority needs "//" and either a scheme or no third "/", so "///x" with no scheme is read
  // as a path.
  if (rest.substr(0, 2) == "//" && (!url.sScheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view sAuthority = rest.substr(2);
    const size_t uSlash = sAuthority.find('/');
    rest = uSlash == std::string_view::npos ? std::string_view() : sAuthority.substr(uSlash);
    sAuthority = sAuthority.substr(0, uSlash);
    std::string_view sHost = sAuthority;
    // The last "@" splits user information from host. The password is decoded only to check its
    // escapes, then wiped; only bHasPassword records it.
    if (size_t uAt = sAuthority.rfind('@'); uAt != std::string_view::npos) {
      std::string_view sUserInfo = sAuthority.substr(0, uAt);
      sHost = sAuthority.substr(uAt + 1);
      const size_t uColon = sUserInfo.find(':');
      auto user = unescape(sUserInfo.substr(0, uColon));
      if (!user) return user.error();
      url.sUserName = *user;
      if (uColon != std::string_view::npos) {
        auto pass = unescape(sUserInfo.substr(uColon + 1));
        if (!pass) return pass.error();
        wipeString(*pass);
        url.bHasPassword = true;
      }
    }
    std::string_view sColonPort;
    std::string_view sName = sHost;
    // "[::1]:3128" gives name "::1" and port text ":3128"; otherwise the last ":" splits, so
    // "p:3128" gives "p" and ":3128".
    if (!sHost.empty() && sHost[0] == '[') {
      const size_t uClose = sHost.find(']');
      if (uClose == std::string_view::npos) return plainError("missing ']' in host");
      sColonPort = sHost.substr(uClose + 1);
      sName = sHost.substr(1, uClose - 1);
    } else if (size_t uColon = sHost.rfind(':'); uColon != std::string_view::npos) {
      sColonPort = sHost.substr(uColon);
      sName = sHost.substr(0, uColon);
    }
    // The port text must be empty or ":" and digits; the character check then covers the whole
    // host text, port included.
    if (!validOptionalPort(sColonPort)) return plainError("invalid port after host");
    for (char c : sHost) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
          c == '^' || c == '`') {
        return plainError("invalid character in host name");
      }
    }
    auto name = unescape(sName);
    if (!name) return name.error();
    // sHost keeps the raw host and port text and sHostName the decoded name; sPort is set only
    // when digits follow the ":", so "p:" leaves it empty.
    url.sHost = std::string(sHost);
    url.sHostName = *name;
    if (sColonPort.size() > 1) url.sPort = std::string(sColonPort.substr(1));
  }
  // Whatever follows the authority, or the whole rest when there is none, is decoded as the path.
  auto path = unescape(rest);
  if (!path) return path.error();
  url.sPath = *path;
  return url;
}

}  // namespace

// One flag per table row, indexed by the row's position in g_aFields.
ConParamsGiven::ConParamsGiven() : m_abGiven(std::size(g_aFields)) {}

// Returns an empty text for an unknown name or a first sighting, and the duplicate message on any
// later one.
std::string ConParamsGiven::add(std::string_view sName) {
  const FieldDesc* pField = findField(sName);
  if (pField == nullptr) return {};
  const size_t i = size_t(pField - g_aFields);
  if (m_abGiven[i]) return fmt::format("connection parameter {} is given more than once", pField->sKey);
  m_abGiven[i] = true;
  return {};
}

// Takes exactly one valid UTF-8 character other than CR or LF: "," passes, ",," fails on byte
// count, and a lone 0xFF byte fails as U+FFFD.
bool validFieldDelimiter(std::string_view s) {
  if (s.empty() || s == "\r" || s == "\n") return false;
  const DecodedRune r = decodeRune(s);  // U+FFFD for a byte that is not valid UTF-8
  return r.uByteCount == s.size() && r.cRune != U'\uFFFD';
}

std::string redactConParamURL(std::string_view sURL) { return redactURL(sURL); }

// True when sKey equals, ignoring ASCII case, the key of any Secret row.
bool isSecretConParamKey(std::string_view sKey) {
  for (const FieldDesc& f : g_aFields) {
    if (std::holds_alternative<Secret ConParams::*>(f.pField) && equalFoldAscii(sKey, f.sKey)) return true;
  }
  return false;
}

Result<std::optional<ConParamURL>> parseConParamURL(std::string_view sName, std::string_view sURL) {
  if (sURL.empty()) return std::optional<ConParamURL>();
  // Every message below shows this redacted form, never the raw value.
  const std::string sShown = redactURL(sURL);
  auto parsed = parseURL(sURL);
  if (!parsed) {
    return formatError(parsed.error(), "{} connection parameter value {} is not a valid URI", sName, sShown);
  }
  const ConParamURL& url = *parsed;
  if (url.sScheme.empty()) {
    return formatError(Error(), "{} connection parameter value {} is missing the required scheme http", sName, sShown);
  }
  if (url.sScheme != "http") {
    return formatError(Error(), "{} connection parameter value {} contains invalid scheme {} instead of the required scheme http",
                       sName, sShown, url.sScheme);
  }
  // Only the decoded user name is shown; the password never leaves parseURL.
  if (!url.sUserName.empty()) {
    return formatError(Error(), "{} connection parameter value {} contains user information {} which is not permitted",
                       sName, sShown, url.sUserName);
  }
  if (!url.sPath.empty()) {
    // Path, query and fragment also go through redactURL, since any of them may hold an "@" with
    // text before it.
    return formatError(Error(), "{} connection parameter value {} contains URI path {} which is not permitted", sName,
                       sShown, redactURL(url.sPath));
  }
  if (!url.sRawQuery.empty()) {
    return formatError(Error(), "{} connection parameter value {} contains URI query {} which is not permitted", sName,
                       sShown, redactURL(url.sRawQuery));
  }
  if (!url.sFragment.empty()) {
    return formatError(Error(), "{} connection parameter value {} contains URI fragment {} which is not permitted",
                       sName, sShown, redactURL(url.sFragment));
  }
  if (url.sPort.empty()) {
    return formatError(Error(), "{} connection parameter value {} is missing the required port number", sName, sShown);
  }
  return std::optional<ConParamURL>(url);
}

namespace {

// The checks of one pair of proxy keys, in the order they are reported.
Error checkProxyCredentials(std::string_view sProxyKey, const std::string& sProxy, const std::string& sUser,
                            const Secret& sPassword) {
  // Checks run in this order and the first failure is returned: user "a" with no password and no
  // proxy gives "http_proxy_user requires http_proxy".
  if (!sUser.empty() && sProxy.empty()) return formatError(Error(), "{}_user requires {}", sProxyKey, sProxyKey);
  if (!sPassword.empty() && sProxy.empty()) return formatError(Error(), "{}_password requires {}", sProxyKey, sProxyKey);
  if (!sUser.empty() && sPassword.empty()) {
    return formatError(Error(), "{}_user requires {}_password", sProxyKey, sProxyKey);
  }
  if (!sPassword.empty() && sUser.empty()) {
    return formatError(Error(), "{}_password requires {}_user", sProxyKey, sProxyKey);
  }
  return Error();
}

}  // namespace

// params is reset first so no earlier value survives; on failure it is left holding whatever was
// read and derived up to that point.
Error ParseConParamsInto(std::string_view sConParams, ConParams& params) {
  params = ConParams();

  {
    ConParamsReader reader(params);
    const std::optional<size_t> uFault = readJson(sConParams, reader);
    // A grammar fault is reported ahead of the reader's notes, since the reader only saw events up
    // to the fault.
    const std::string sCause = uFault ? jsonFaultText(sConParams, *uFault) : reader.firstError();
    if (!sCause.empty()) {
      return formatError(Error::make(sCause), "Unable to parse JSON connection parameters");
    }
  }

  // Trimmed and upper-cased before the lookup, so " jwt " is stored and checked as "JWT".
  params.M_sLogMech = asciiUpper(trimSpace(params.M_sLogMech));
  if (params.M_sLogMech.empty()) {
    return formatError(Error(), "A logon mechanism must be specified for the logmech connection parameter");
  }
  static constexpr std::array<std::string_view, 7> kMechs = {"BROWSER", "JWT", "KRB5", "LDAP", "NONE", "QZ2", "QZNEGO"};
  if (std::find(kMechs.begin(), kMechs.end(), params.M_sLogMech) == kMechs.end()) {
    return formatError(Error(), "Invalid argument {} was specified for the logmech connection parameter", params.M_sLogMech);
  }

  params.M_sHostName = trimSpace(params.M_sHostName);
  if (params.M_sHostName.empty()) {
    return formatError(Error(), "A hostname or IP address must be specified for the host connection parameter");
  }

  // Both ports are range-checked first, so the equality message only ever shows a valid port.
  if (Error err = checkPort("dbs_port", params.M_uDbsPort)) return err;
  if (Error err = checkPort("https_port", params.M_uHTTPSPort)) return err;
  if (params.M_uDbsPort == params.M_uHTTPSPort) {
    return formatError(Error(),
                       "Different values must be specified for the dbs_port and https_port connection parameters, but the "
                       "same value {} was specified",
                       params.M_uDbsPort);
  }

  if (!params.M_sSSLCipher.empty()) {
    auto it = g_mapCipherNameToID.find(params.M_sSSLCipher);
    if (it == g_mapCipherNameToID.end()) {
      return formatError(Error(), "Invalid argument {} was specified for the sslcipher connection parameter",
                         params.M_sSSLCipher);
    }
    // A named cipher replaces the cipher list with that one ID.
    params.m_auTLSCiphers.assign(1, static_cast<uint16_t>(it->second));
  }

  // Only ALLOW or REQUIRE in any ASCII case is accepted; an empty value also fails.
  if (equalFoldAscii(params.M_sSSLCRC, "ALLOW")) {
    params.m_bSSLCRCSoftFail = true;
  } else if (equalFoldAscii(params.M_sSSLCRC, "REQUIRE")) {
    params.m_bSSLCRCSoftFail = false;
  } else {
    return formatError(Error(), "Invalid argument {} was specified for the sslcrc connection parameter", params.M_sSSLCRC);
  }

  static constexpr std::array<std::string_view, 6> kModes = {"DISABLE", "ALLOW", "PREFER",
                                                             "REQUIRE", "VERIFY-CA", "VERIFY-FULL"};
  // The level is the 1-based position of the matching mode, so "verify-ca" gives 5 and DISABLE
  // gives 1; 0 is left only when nothing matches.
  params.m_nSSLModeLevel = 0;
  for (size_t i = 0; i < kModes.size(); ++i) {
    if (equalFoldAscii(params.M_sSSLMode, kModes[i])) params.m_nSSLModeLevel = static_cast<int>(i) + 1;
  }
  if (params.m_nSSLModeLevel == 0) {
    return formatError(Error(), "Invalid argument {} was specified for the sslmode connection parameter", params.M_sSSLMode);
  }

  {
    // The value is looked up as held, with no trimming or case change here.
    auto it = g_mapTLSVersionNameToID.find(params.M_sSSLProtocol);
    if (it == g_mapTLSVersionNameToID.end()) {
      return formatError(Error(), "Invalid argument {} was specified for the sslprotocol connection parameter",
                         params.M_sSSLProtocol);
    }
    params.m_uTLSVersion = static_cast<uint16_t>(it->second);
  }

  // Compared case-sensitively, so "ansi" is refused.
  if (params.M_sTMode != "ANSI" && params.M_sTMode != "OSTV" && params.M_sTMode != "DEFAULT") {
    return formatError(Error(), "Invalid argument {} was specified for the tmode connection parameter", params.M_sTMode);
  }

  if (!validFieldDelimiter(params.M_sFieldQuote)) {
    return formatError(Error(), "Invalid argument {} was specified for the field_quote connection parameter",
                       params.M_sFieldQuote);
  }
  if (!validFieldDelimiter(params.M_sFieldSeparator)) {
    return formatError(Error(), "Invalid argument {} was specified for the field_sep connection parameter",
                       params.M_sFieldSeparator);
  }
  // The two delimiters must differ, because one character cannot both quote and separate fields.
  if (params.M_sFieldQuote == params.M_sFieldSeparator) {
    return formatError(Error(),
                       "Different values must be specified for the field_quote and field_sep connection parameters, but "
                       "the same value {} was specified",
                       params.M_sFieldQuote);
  }

  // Trimmed before the dependency checks, so an all-blank value counts as not given.
  params.M_sHTTPProxy = trimSpace(params.M_sHTTPProxy);
  params.M_sHTTPSProxy = trimSpace(params.M_sHTTPSProxy);
  params.M_sProxyBypassHosts = trimSpace(params.M_sProxyBypassHosts);
  if (!params.M_sProxyBypassHosts.empty() && params.M_sHTTPProxy.empty() && params.M_sHTTPSProxy.empty()) {
    return formatError(Error(), "proxy_bypass_hosts requires http_proxy or https_proxy");
  }
  if (Error err = checkProxyCredentials("http_proxy", params.M_sHTTPProxy, params.M_sHTTPProxyUser,
                                        params.M_sHTTPProxyPassword)) {
    return err;
  }
  if (Error err = checkProxyCredentials("https_proxy", params.M_sHTTPSProxy, params.M_sHTTPSProxyUser,
                                        params.M_sHTTPSProxyPassword)) {
    return err;
  }
  {
    // Parsed only after the credential checks, so a missing pair is reported before a URL fault;
    // an empty value stores an empty optional.
    auto url = parseConParamURL("http_proxy", params.M_sHTTPProxy);
    if (!url) return url.error();
    params.m_urlHTTPProxy = *url;
  }
  {
    auto url = parseConParamURL("https_proxy", params.M_sHTTPSProxy);
    if (!url) return url.error();
    params.m_urlHTTPSProxy = *url;
  }
  if (!params.M_sProxyBypassHosts.empty()) {
    // The pattern is compiled only to test it and then dropped; with error logging off, RE2 writes
    // no message of its own, and its error text becomes the cause.
    RE2::Options opts;
    opts.set_log_errors(false);
    const RE2 re(convertProxyBypassHostsToRegex(params.M_sProxyBypassHosts), opts);
    if (!re.ok()) {
      return formatError(Error::make(re.error()),
                         "proxy_bypass_hosts connection parameter value {} contains invalid pattern",
                         params.M_sProxyBypassHosts);
    }
  }
  return Error();
}

// Returns a fresh ConParams, or the first error from ParseConParamsInto.
Result<ConParams> ParseConParams(std::string_view sConParams) {
  ConParams params;
  if (Error err = ParseConParamsInto(sConParams, params)) return err;
  return params;
}

namespace {

// A parameter that is not a secret as its JSON string holds it.
std::string plainParamText(const std::string& s) { return s; }
// "true" and "false" are the exact texts the reader accepts, and std::to_string gives decimal with
// no leading zeros, so these texts read back through ConParamsReader to the same values.
std::string plainParamText(bool b) { return b ? "true" : "false"; }
template <typename T>
std::string plainParamText(T n) {
  return std::to_string(n);
}

}  // namespace

// Builds a key-to-value map of the Inherited rows only, keyed by JSON key; Secrets are cloned and
// every other field becomes its plainParamText, so all values are strings the reader accepts.
std::map<std::string, Secret> ConParams::getDelegatedConParams() const {
  std::map<std::string, Secret> m;
  for (const FieldDesc& f : g_aFields) {
    if (f.delegation != Delegation::Inherited) continue;
    m[std::string(f.sKey)] = std::visit(
        [&](auto pm) -> Secret {
          using T = std::remove_cvref_t<decltype(this->*pm)>;
          if constexpr (std::is_same_v<T, Secret>) {
            return (this->*pm).clone();
          } else {
            return Secret(std::string_view(plainParamText(this->*pm)));
          }
        },
        f.pField);
  }
  return m;
}

// Reads defaults from a default-built ConParams; bool is tested before the other integral types,
// so it shows "boolean". A uint16_t field gives "integer 0 to 65535", and a Secret row keeps an
// empty default.
std::vector<ConParamReference> describeConParams() {
  const ConParams defaults;
  std::vector<ConParamReference> rows;
  for (const FieldDesc& f : g_aFields) {
    ConParamReference row{std::string(f.sKey), "text", ""};
    std::visit(
        [&](auto pm) {
          using T = std::remove_cvref_t<decltype(defaults.*pm)>;
          if constexpr (std::is_same_v<T, bool>) {
            row.sValues = "boolean";
          } else if constexpr (std::is_integral_v<T>) {
            row.sValues = fmt::format("integer {} to {}", std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
          }
          if constexpr (!std::is_same_v<T, Secret>) row.sDefault = plainParamText(defaults.*pm);
        },
        f.pField);
    // Port keys override the type range with the range checkPort enforces.
    if (isPortKey(row.sKey)) row.sValues = "port number 1 to 65535";
    rows.push_back(std::move(row));
  }
  return rows;
}

// Writes "{member:value member:value}" in row order; a Hidden row shows its member name and colon
// with no value, and a Url row shows its redacted form.
std::string formatConParamsForLog(const ConParams& p) {
  std::string s = "{";
  for (const FieldDesc& f : g_aFields) {
    // The text starts as "{", so a size above 1 means an entry is already written and a space goes
    // first.
    if (s.size() > 1) s += ' ';
    s += f.sMember;
    s += ':';
    if (f.log == LogShow::Hidden) continue;
    std::visit(
        [&](auto pm) {
          using T = std::remove_cvref_t<decltype(p.*pm)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (f.log == LogShow::Url) {
              s += redactURL(p.*pm);
            } else {
              s += p.*pm;
            }
          } else if constexpr (!std::is_same_v<T, Secret>) {
            s += plainParamText(p.*pm);
          }
        },
        f.pField);
  }
  s += '}';
  return s;
}

// Copying through the table covers every row, so a new row needs no change here; Secrets are
// cloned rather than assigned.
ConParams ConParams::clone() const {
  ConParams p;
  // Every parameter through the key table, then the fields derived from them.
  for (const FieldDesc& f : g_aFields) {
    std::visit(
        [&](auto pm) {
          using T = std::remove_cvref_t<decltype(this->*pm)>;
          if constexpr (std::is_same_v<T, Secret>) {
            p.*pm = (this->*pm).clone();
          } else {
            p.*pm = this->*pm;
          }
        },
        f.pField);
  }
  // These derived fields are not table rows, so any field of that kind added to ConParams has to
  // be copied here by hand.
  p.m_urlHTTPProxy = m_urlHTTPProxy;
  p.m_urlHTTPSProxy = m_urlHTTPSProxy;
  p.m_auTLSCiphers = m_auTLSCiphers;
  p.m_uTLSVersion = m_uTLSVersion;
  p.m_bSSLCRCSoftFail = m_bSSLCRCSoftFail;
  p.m_nSSLModeLevel = m_nSSLModeLevel;
  return p;
}

Secret composeConParamsJson(const std::map<std::string, Secret>& mapParams) {
  // Every byte may become a six-byte escape: the bound is reserved up front,
  // so the text never moves while it grows.
  size_t nBound = 2;
  // Each pair takes two quotes around the key, two around the value, a colon and a comma: 6 bytes.
  // For one pair "a":"b" the bound is 2 + 6*2 + 6 = 20 against 9 written.
  for (const auto& [k, v] : mapParams) nBound += 6 * (k.size() + v.size()) + 6;
  WipingString s;
  s.reserve(nBound);
  s.push_back('{');
  // std::map iterates in sorted key order, so the same map always gives the same text.
  for (const auto& [k, v] : mapParams) {
    if (s.size() > 1) s.push_back(',');
    appendJSONStringTo(s, k);
    s.push_back(':');
    appendJSONStringTo(s, v.view());
  }
  s.push_back('}');
  // The Secret is built from a view of the buffer, and the WipingString itself ends with this
  // function.
  return Secret(std::string_view(s));
}

}  // namespace ostrelda
