#include "boundary/JsonText.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "driver/session/ConParams.h"
#include "base/StringMaps.h"
#include "base/JsonReader.h"
#include "base/Secret.h"

namespace ostrelda {

namespace {

// Deeper texts are refused, so that writing a value back never recurses
// deeply on a host thread's stack.
constexpr int kMaxJSONDepth = 512;

// A strict reading of one JSON value (no trailing text). Texts that may hold
// a secret are read as a WipingJson.
template <class J = nlohmann::json>
Result<J> readJSON(std::string_view sText) {
  bool bTooDeep = false;
  J j = J::parse(
      sText.begin(), sText.end(),
      [&](int nDepth, typename J::parse_event_t, J&) {
        if (nDepth > kMaxJSONDepth) bTooDeep = true;
        return !bTooDeep;
      },
      /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::make(bTooDeep ? "JSON text is nested too deeply" : "invalid JSON text");
  if (bTooDeep) return Error::make("JSON text is nested too deeply");
  return j;
}

template <class S>
void appendNumber(S& out, double f) {
  if (!std::isfinite(f)) {  // cannot come from a JSON text; keep the output valid
    out += "null";
    return;
  }
  if (f == 0) {
    out += std::signbit(f) ? "-0" : "0";
    return;
  }
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sSci(buf, p);
  const double abs = std::fabs(f);
  if (abs < 1e-6 || abs >= 1e21) {
    const size_t n = sSci.size();
    if (n >= 4 && sSci[n - 4] == 'e' && sSci[n - 3] == '-' && sSci[n - 2] == '0') sSci.erase(n - 2, 1);
    out += sSci;
    return;
  }
  // Shortest digits from the scientific form, laid out without an exponent.
  std::string_view s = sSci;
  if (s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t uE = s.find('e');
  int nExp = 0;
  std::from_chars(s.data() + uE + (s[uE + 1] == '+' ? 2 : 1), s.data() + s.size(), nExp);
  std::string sDigits;
  for (char c : s.substr(0, uE)) {
    if (c != '.') sDigits += c;
  }
  const int nPoint = nExp + 1;  // digits before the decimal point
  if (nPoint <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-nPoint), '0');
    out += sDigits;
  } else if (static_cast<size_t>(nPoint) >= sDigits.size()) {
    out += sDigits;
    out.append(static_cast<size_t>(nPoint) - sDigits.size(), '0');
  } else {
    out += sDigits.substr(0, static_cast<size_t>(nPoint));
    out += '.';
    out += sDigits.substr(static_cast<size_t>(nPoint));
  }
}

template <class S, class J>
void appendValue(S& out, const J& j) {
  switch (j.type()) {
    case nlohmann::detail::value_t::object: {
      // nlohmann's object is a std::map: its keys are already in byte order.
      out += '{';
      bool bFirst = true;
      for (const auto& [k, v] : j.items()) {
        if (!bFirst) out += ',';
        bFirst = false;
        appendJSONStringTo(out, std::string_view(k.data(), k.size()));
        out += ':';
        appendValue(out, v);
      }
      out += '}';
      break;
    }
    case nlohmann::detail::value_t::array: {
      out += '[';
      bool bFirst = true;
      for (const auto& v : j) {
        if (!bFirst) out += ',';
        bFirst = false;
        appendValue(out, v);
      }
      out += ']';
      break;
    }
    case nlohmann::detail::value_t::string: {
      const auto& sValue = j.template get_ref<const typename J::string_t&>();
      appendJSONStringTo(out, std::string_view(sValue.data(), sValue.size()));
      break;
    }
    case nlohmann::detail::value_t::boolean: out += j.template get<bool>() ? "true" : "false"; break;
    case nlohmann::detail::value_t::number_integer: appendNumber(out, static_cast<double>(j.template get<int64_t>())); break;
    case nlohmann::detail::value_t::number_unsigned: appendNumber(out, static_cast<double>(j.template get<uint64_t>())); break;
    case nlohmann::detail::value_t::number_float: appendNumber(out, j.template get<double>()); break;
    default: out += "null"; break;
  }
}



// Writes the text read back out without its secret members (see
// isSecretConParamKey; any depth), in text order, so that no parser that
// keeps copies of what it reads ever sees a secret. The writer's own buffer
// wipes on free: it holds everything else of the text.
class SecretDropper final : public JsonEvents {
 public:
  explicit SecretDropper(size_t nReserve) { m_out.reserve(nReserve); }

  const WipingString& text() const { return m_out; }

  void startObject() override { open('{'); }
  void endObject() override { close('}'); }
  void startArray() override { open('['); }
  void endArray() override { close(']'); }
  void key(std::string_view sKey) override {
    if (m_nSkipDepth != 0) return;
    if (isSecretConParamKey(sKey)) {
      m_bSkipNext = true;
      return;
    }
    separate();
    appendJSONStringTo(m_out, sKey);
    m_out += ':';
    m_bAfterKey = true;
  }
  void string(std::string_view s) override {
    if (skipScalar()) return;
    separate();
    appendJSONStringTo(m_out, s);
  }
  void number(std::string_view sLiteral) override { literal(sLiteral); }
  void boolean(bool b) override { literal(b ? "true" : "false"); }
  void null() override { literal("null"); }

 private:
  // A member's value directly after its key takes no comma.
  void separate() {
    if (m_bAfterKey) {
      m_bAfterKey = false;
      return;
    }
    if (m_bNeedComma) m_out += ',';
    m_bNeedComma = true;
  }
  bool skipScalar() {
    if (m_nSkipDepth != 0) return true;
    if (m_bSkipNext) {
      m_bSkipNext = false;
      return true;
    }
    return false;
  }
  void literal(std::string_view s) {
    if (skipScalar()) return;
    separate();
    m_out += s;
  }
  void open(char c) {
    if (m_nSkipDepth != 0 || m_bSkipNext) {
      m_bSkipNext = false;
      ++m_nSkipDepth;
      return;
    }
    separate();
    m_out += c;
    m_bNeedComma = false;
  }
  void close(char c) {
    if (m_nSkipDepth != 0) {
      --m_nSkipDepth;
      return;
    }
    m_out += c;
    m_bNeedComma = true;
  }

  WipingString m_out;
  size_t m_nSkipDepth = 0;
  bool m_bSkipNext = false;
  bool m_bAfterKey = false;
  bool m_bNeedComma = false;
};

// Whether a text is one JSON object (or null), and whether the object holds
// a member of a given name in any letter case at its top level.
class TopLevelScan final : public JsonEvents {
 public:
  explicit TopLevelScan(std::string_view sKey) : m_sKey(sKey) {}

  bool isNull() const { return m_bNull; }
  bool isObject() const { return m_bObject; }
  bool hasMembers() const { return m_bMembers; }
  bool hasKey() const { return m_bKey; }

  void startObject() override {
    if (m_nDepth++ == 0) m_bObject = true;
  }
  void endObject() override { --m_nDepth; }
  void startArray() override { ++m_nDepth; }
  void endArray() override { --m_nDepth; }
  void key(std::string_view sKey) override {
    if (m_nDepth != 1) return;
    m_bMembers = true;
    if (equalFoldAscii(sKey, m_sKey)) m_bKey = true;
  }
  void string(std::string_view) override {}
  void number(std::string_view) override {}
  void boolean(bool) override {}
  void null() override {
    if (m_nDepth == 0) m_bNull = true;
  }

 private:
  std::string_view m_sKey;
  int m_nDepth = 0;
  bool m_bNull = false;
  bool m_bObject = false;
  bool m_bMembers = false;
  bool m_bKey = false;
};

}  // namespace

Error decodeJSONObjectInto(std::string_view sText, JsonObject& target) {
  auto j = readJSON(sText);
  if (!j) return j.error();
  if (j->is_null()) {
    target.reset();
    return Error();
  }
  if (!j->is_object()) return Error::make("the JSON text is not an object");
  if (!target) target = nlohmann::json::object();
  for (auto& [k, v] : j->items()) (*target)[k] = std::move(v);
  return Error();
}

std::string encodeJSON(const nlohmann::json& j) {
  std::string out;
  appendValue(out, j);
  return out;
}

std::string encodeJSON(const JsonObject& obj) { return obj ? encodeJSON(*obj) : std::string("null"); }

Result<std::string> combineJSON(std::string_view sFirst, std::string_view sSecond) {
  JsonObject obj = nlohmann::json::object();
  if (Error err = decodeJSONObjectInto(sFirst, obj)) return err;
  if (Error err = decodeJSONObjectInto(sSecond, obj)) return err;
  return encodeJSON(obj);
}

Result<Secret> addDefaultConParams(std::string_view sConnectParams) {
  // The text holds the password: it is checked by a reader that keeps no
  // copy, and the member is added to the text as it is (in text order, so
  // that a later duplicate key still wins), in one wiping buffer sized up
  // front.
  TopLevelScan scan("ostrelda_values");
  if (const std::optional<size_t> uFault = readJson(sConnectParams, scan)) {
    return Error::make(fmt::format("invalid JSON text (at byte offset {})", *uFault));
  }
  if (scan.isNull()) return Secret("null");
  if (!scan.isObject()) return Error::make("the JSON text is not an object");
  if (scan.hasKey()) return Secret(sConnectParams);
  static constexpr std::string_view kMember = "\"ostrelda_values\":\"true\"";
  // A JSON object ends with its closing brace and then white space only.
  const size_t uClose = sConnectParams.rfind('}');
  WipingString out;
  out.reserve(sConnectParams.size() + kMember.size() + 1);
  out.append(sConnectParams.data(), uClose);
  if (scan.hasMembers()) out += ',';
  out.append(kMember.data(), kMember.size());
  out.append(sConnectParams.data() + uClose, sConnectParams.size() - uClose);
  return Secret(std::string_view(out.data(), out.size()));
}

std::optional<std::string> redactedConParams(std::string_view sText) {
  // The secrets are dropped by a reader that keeps no copy; only the text
  // without them reaches the general JSON parser, which lays it out.
  SecretDropper dropper(sText.size() + 2);
  if (readJson(sText, dropper)) return std::nullopt;
  const WipingString& sClean = dropper.text();
  auto j = readJSON(std::string_view(sClean.data(), sClean.size()));
  if (!j || !j->is_object()) return std::nullopt;
  std::string out;
  appendValue(out, *j);
  return out;
}

}  // namespace ostrelda
