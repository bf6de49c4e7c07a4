#include "boundary/JsonText.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "driver/protocol/Errors.h"
#include "driver/session/ConParams.h"
#include "base/StringMaps.h"
#include "base/JsonReader.h"
#include "base/JsonWriter.h"
#include "base/WipingJson.h"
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
    m_writer.key(sKey);
  }
  void string(std::string_view s) override {
    if (!skipScalar()) m_writer.string(s);
  }
  void number(std::string_view sLiteral) override { literal(sLiteral); }
  void boolean(bool b) override { literal(b ? "true" : "false"); }
  void null() override { literal("null"); }

 private:
  bool skipScalar() {
    if (m_nSkipDepth != 0) return true;
    if (m_bSkipNext) {
      m_bSkipNext = false;
      return true;
    }
    return false;
  }
  void literal(std::string_view s) {
    if (!skipScalar()) m_writer.literal(s);
  }
  void open(char c) {
    if (m_nSkipDepth != 0 || m_bSkipNext) {
      m_bSkipNext = false;
      ++m_nSkipDepth;
      return;
    }
    m_writer.open(c);
  }
  void close(char c) {
    if (m_nSkipDepth != 0) {
      --m_nSkipDepth;
      return;
    }
    m_writer.close(c);
  }

  WipingString m_out;
  JsonTextWriter<WipingString> m_writer{m_out};
  size_t m_nSkipDepth = 0;
  bool m_bSkipNext = false;
};

// Builds a WipingJson from what readJson reports, so that the general JSON
// parser (whose token buffer is not wiped) never reads a text holding a
// secret. A later duplicate key replaces the earlier one; every number is
// kept as a double (which is how the text is written back). The first
// connection parameter that the top-level object gives twice (in any letter
// case) is noted.
class WipingJsonBuilder final : public JsonEvents {
 public:
  WipingJson root;
  std::string sParameterGivenTwice;  // the first such fault, or empty

  void startObject() override { m_apOpen.push_back(put(WipingJson::object())); }
  void endObject() override { m_apOpen.pop_back(); }
  void startArray() override { m_apOpen.push_back(put(WipingJson::array())); }
  void endArray() override { m_apOpen.pop_back(); }
  void key(std::string_view sKey) override {
    m_sKey.assign(sKey.data(), sKey.size());
    if (m_apOpen.size() != 1) return;
    if (std::string sTwice = m_given.add(sKey); !sTwice.empty() && sParameterGivenTwice.empty()) {
      sParameterGivenTwice = std::move(sTwice);
    }
  }
  void string(std::string_view s) override { put(WipingJson(WipingString(s.data(), s.size()))); }
  void number(std::string_view sLiteral) override {
    double f = 0;
    std::from_chars(sLiteral.data(), sLiteral.data() + sLiteral.size(), f);
    put(WipingJson(f));
  }
  void boolean(bool b) override { put(WipingJson(b)); }
  void null() override { put(WipingJson(nullptr)); }

 private:
  // Where the value went. The open containers stay where they are: only the
  // innermost one grows.
  WipingJson* put(WipingJson v) {
    if (m_apOpen.empty()) {
      root = std::move(v);
      return &root;
    }
    WipingJson& top = *m_apOpen.back();
    if (top.is_object()) {
      WipingJson& slot = top[m_sKey];
      slot = std::move(v);
      wipeMemory(m_sKey.data(), m_sKey.size());
      m_sKey.clear();
      return &slot;
    }
    top.push_back(std::move(v));
    return &top.back();
  }

  std::vector<WipingJson*> m_apOpen;
  WipingString m_sKey;
  ConParamsGiven m_given;  // the top-level object's parameters
};

}  // namespace

namespace {

// Merges one text into target: null makes target none; an object's members
// replace equal keys (none becomes an empty object first); anything else is
// an error. Read by the wiping reader: the texts hold the password.
Error mergeObjectText(std::string_view sText, std::optional<WipingJson>& target) {
  WipingJsonBuilder builder;
  if (readJson(sText, builder)) return Error::make("invalid JSON text");
  WipingJson& j = builder.root;
  if (j.is_null()) {
    target.reset();
    return Error();
  }
  if (!j.is_object()) return Error::make("the JSON text is not an object");
  if (!target) target = WipingJson::object();
  for (auto& [k, v] : j.items()) (*target)[k] = std::move(v);
  return Error();
}

}  // namespace

Result<Secret> combineJSON(std::string_view sFirst, std::string_view sSecond) {
  std::optional<WipingJson> obj = WipingJson::object();
  if (Error err = mergeObjectText(sFirst, obj)) return err;
  if (Error err = mergeObjectText(sSecond, obj)) return err;
  // Reserved at a bound of the written text (every byte escaped), so the
  // text is never moved while it grows.
  WipingString out;
  out.reserve(6 * (sFirst.size() + sSecond.size()) + 64);
  if (obj) {
    appendValue(out, *obj);
  } else {
    out = "null";
  }
  return Secret(std::string_view(out.data(), out.size()));
}

Result<Secret> addDefaultConParams(std::string_view sConnectParams) {
  // Read by a reader that keeps no copy into wiping strings, and written
  // through a wiping buffer: the text holds the password.
  WipingJsonBuilder builder;
  if (readJson(sConnectParams, builder)) return Error::make("invalid JSON text");
  if (!builder.sParameterGivenTwice.empty()) {
    return formatError(Error::make(builder.sParameterGivenTwice), "Unable to parse JSON connection parameters");
  }
  WipingJson& j = builder.root;
  WipingString out;
  if (j.is_null()) {
    out = "null";
    return Secret(std::string_view(out.data(), out.size()));
  }
  if (!j.is_object()) return Error::make("the JSON text is not an object");
  bool bPresent = false;
  for (const auto& [k, v] : j.items()) bPresent = bPresent || equalFoldAscii(std::string_view(k.data(), k.size()), "ostrelda_values");
  if (!bPresent) j["ostrelda_values"] = "true";
  // Reserved at a bound of the written text (every byte escaped), so the
  // text is never moved while it grows.
  out.reserve(6 * sConnectParams.size() + 64);
  appendValue(out, j);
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
