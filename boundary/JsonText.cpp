#include "boundary/JsonText.h"

#include <charconv>
#include <cmath>

#include "driver/session/ConParams.h"
#include "base/StringMaps.h"
#include "base/WipingJson.h"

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

template <class J>
void removeSecrets(J& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end();) {
      if (isSecretConParamKey(std::string_view(it.key().data(), it.key().size()))) {
        it = j.erase(it);
      } else {
        removeSecrets(*it);
        ++it;
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) removeSecrets(v);
  }
}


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
  // Read and written through wiping strings: the text holds the password.
  auto j = readJSON<WipingJson>(sConnectParams);
  if (!j) return j.error();
  WipingString out;
  if (j->is_null()) {
    out = "null";
    return Secret(std::string_view(out.data(), out.size()));
  }
  if (!j->is_object()) return Error::make("the JSON text is not an object");
  bool bPresent = false;
  for (const auto& [k, v] : j->items()) bPresent = bPresent || equalFoldAscii(std::string_view(k.data(), k.size()), "ostrelda_values");
  if (!bPresent) (*j)["ostrelda_values"] = "true";
  // Reserved at a bound of the written text (every byte escaped), so the
  // text is never moved while it grows.
  out.reserve(6 * sConnectParams.size() + 64);
  appendValue(out, *j);
  return Secret(std::string_view(out.data(), out.size()));
}

std::optional<std::string> redactedConParams(std::string_view sText) {
  auto j = readJSON<WipingJson>(sText);
  if (!j || !j->is_object()) return std::nullopt;
  removeSecrets(*j);
  std::string out;
  appendValue(out, *j);
  return out;
}

}  // namespace ostrelda
