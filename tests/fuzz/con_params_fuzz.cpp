// Fuzz target of the readers of the connection parameters' JSON text: the
// strict JSON reader, the parameter parser of goParseParams, the default the
// create-connection call adds before its driver parses the text again, the
// redaction of the text for log lines, and goCombineJSON's reading.
//
// Input: the parameter text as it stands. Checks beyond crashes, sanitizer
// reports and leaks, each an abort:
//  - the JSON reader accepts exactly the texts the general JSON parser
//    accepts (bar a byte-order mark, which only that parser skips, a NUL
//    byte, which it takes for the end of the text, nesting beyond the
//    reader's bound, and numbers beyond a double's range, which it
//    refuses), and reports the same value;
//  - a text the parser accepts is accepted by the create-connection path
//    too (the default added, then parsed), with the same parameters, and a
//    text it refuses is refused there;
//  - the parser's error text and the redacted text are the same when the
//    values of the secret members (password, logdata, the proxy passwords)
//    are replaced by others of the same length: no secret reaches them;
//  - a combined text is one JSON value again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/JsonReader.h"
#include "base/StringMaps.h"
#include "boundary/JsonText.h"
#include "driver/session/ConParams.h"
#include "tests/fuzz/FuzzServer.h"

using namespace ostrelda;

namespace {

void check(bool b) {
  if (!b) std::abort();
}

// Builds the value the reader reports, as the general parser would hold it
// (a later duplicate key replacing the earlier).
template <class Json>
class JsonBuilder final : public JsonEvents {
 public:
  Json root;
  bool bNumberOutOfRange = false;  // a number the general parser refuses (beyond a double's range)
  bool bKeyGivenTwice = false;     // in one object

  void startObject() override { open(Json::object()); }
  void endObject() override { m_apOpen.pop_back(); }
  void startArray() override { open(Json::array()); }
  void endArray() override { m_apOpen.pop_back(); }
  void key(std::string_view sKey) override { m_sKey = std::string(sKey); }
  void string(std::string_view s) override { put(std::string(s)); }
  void number(std::string_view sLiteral) override {
    Json j = Json::parse(sLiteral, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) bNumberOutOfRange = true;
    put(std::move(j));
  }
  void boolean(bool b) override { put(b); }
  void null() override { put(nullptr); }

 private:
  Json* put(Json v) {
    if (m_apOpen.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *m_apOpen.back();
    if (top.is_object()) {
      if (top.contains(m_sKey)) bKeyGivenTwice = true;
      Json& slot = top[m_sKey];
      slot = std::move(v);
      return &slot;
    }
    top.push_back(std::move(v));
    return &top.back();
  }
  void open(Json v) { m_apOpen.push_back(put(std::move(v))); }

  std::vector<Json*> m_apOpen;
  std::string m_sKey;
};

bool startsWithBom(std::string_view s) { return s.substr(0, 3) == "\xEF\xBB\xBF"; }

size_t bracketCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (c == '[' || c == '{') ? 1 : 0;
  return n;
}

// The reader against the general parser.
void compareReaders(std::string_view sText) {
  JsonBuilder<nlohmann::json> builder;
  const bool bOurs = !readJson(sText, builder).has_value();
  const bool bGeneral = nlohmann::json::accept(sText);
  if (bOurs && !builder.bNumberOutOfRange) {
    check(bGeneral);
    check(builder.root == nlohmann::json::parse(sText));
  } else if (bGeneral && !bOurs) {
    check(startsWithBom(sText) || sText.find('\0') != std::string_view::npos || bracketCount(sText) > kJsonMaxDepth);
  }
}

std::string errorText(const Result<ConParams>& r) { return r ? std::string() : r.error().text(); }

// Parsing the text, and the create-connection path's parsing of it, agree.
void compareWithCreateConnection(std::string_view sText, const Result<ConParams>& direct) {
  const Result<Secret> combined = addDefaultConParams(sText);
  const Result<ConParams> viaDefault =
      combined ? ParseConParams(combined->view()) : Result<ConParams>(combined.error());
  check(direct.ok() == viaDefault.ok());
  if (!direct) return;
  std::map<std::string, Secret> a = direct->getDelegatedConParams();
  std::map<std::string, Secret> b = viaDefault->getDelegatedConParams();
  a.erase("ostrelda_values");
  b.erase("ostrelda_values");
  check(a.size() == b.size());
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    check(ia->first == ib->first && ia->second.view() == ib->second.view());
  }
}

// The text written again with the string values of its top-level secret
// members replaced by as many 'x' bytes; none where writing it again could
// change what the parser sees (not one JSON object, a key given twice, a
// number beyond a double's range).
std::optional<std::string> withoutSecrets(std::string_view sText) {
  JsonBuilder<nlohmann::ordered_json> builder;
  if (readJson(sText, builder) || builder.bNumberOutOfRange || builder.bKeyGivenTwice) return std::nullopt;
  if (!builder.root.is_object()) return std::nullopt;
  for (auto& [sKey, value] : builder.root.items()) {
    if (isSecretConParamKey(sKey) && value.is_string()) {
      value = std::string(value.template get_ref<const std::string&>().size(), 'x');
    }
  }
  return builder.root.dump();
}

void compareWithoutSecrets(std::string_view sText, const Result<ConParams>& direct) {
  const std::optional<std::string> sReplaced = withoutSecrets(sText);
  if (!sReplaced) return;
  check(errorText(direct) == errorText(ParseConParams(*sReplaced)));
  check(redactedConParams(sText) == redactedConParams(*sReplaced));
}

void checkCombined(std::string_view a, std::string_view b) {
  const auto combined = combineJSON(a, b);
  if (!combined) return;
  JsonBuilder<nlohmann::json> builder;
  check(!readJson(combined->view(), builder).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  fuzz::startLayers();
  const std::string sText(reinterpret_cast<const char*>(pData), nSize);
  compareReaders(sText);
  const Result<ConParams> direct = ParseConParams(sText);
  compareWithCreateConnection(sText, direct);
  compareWithoutSecrets(sText, direct);
  checkCombined(sText, R"({"log":"1"})");
  checkCombined(R"({"host":"h"})", sText);
  return 0;
}
