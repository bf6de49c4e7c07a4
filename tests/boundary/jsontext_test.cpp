/*
 * Tests two helpers for JSON connection parameters. addDefaultConParams writes the object back
 * with sorted keys and adds "ostrelda_values":"true" unless that key is already there in any
 * letter case. It refuses a parameter given twice, a non-object, trailing text and a trailing
 * comma, and passes null through. redactedConParams drops password, logdata and proxy-password
 * keys at any depth, arrays included, and gives nullopt for input it cannot parse.
 */
#include "boundary/JsonText.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ostrelda {
namespace {

TEST(JsonText, DefaultConParamsAddTheValuesMember) {
  struct Case {
    std::string_view sIn;
    // An input must be refused only when sOut is empty; " null " shows that an accepted result is
    // never empty.
    std::string_view sOut;  // empty: an error
  };
  const Case aCases[] = {
      // written back with sorted keys; a parameter given twice (in any letter
      // case) is refused, another key given twice is left to the parser
      {R"({"user":"a","USER":"b"})", ""},
      {R"({"user":"a","user":"c"})", ""},
      {R"({"zz":"a","Host":"h","zz":"b"})", R"({"Host":"h","ostrelda_values":"true","zz":"b"})"},
      {"{ }\n", R"({"ostrelda_values":"true"})"},
      {R"({"Ostrelda_Values":"false","password":"p"})", R"({"Ostrelda_Values":"false","password":"p"})"},
      {R"({"o":{"ostrelda_values":"x"},"n":[1,2.5e3,true,null]})",
       R"({"n":[1,2500,true,null],"o":{"ostrelda_values":"x"},"ostrelda_values":"true"})"},
      {" null ", "null"},
      {"[1]", ""},
      {R"({"a":"1"} x)", ""},
      {R"({"a":"1",})", ""},
  };
  for (const Case& c : aCases) {
    Result<Secret> r = addDefaultConParams(c.sIn);
    if (c.sOut.empty()) {
      EXPECT_FALSE(r.ok()) << c.sIn;
      continue;
    }
    // gtest evaluates the streamed message only on failure, so r.error() is read just for a
    // refused input.
    ASSERT_TRUE(r.ok()) << c.sIn << ": " << r.error().text();
    EXPECT_EQ(r->view(), c.sOut) << c.sIn;
  }
}

TEST(JsonText, RedactedConParamsDropEverySecretAtAnyDepth) {
  struct Case {
    std::string_view sIn;
    // nullopt marks input that is not a well-formed object, such as an array or a cut-off text.
    std::optional<std::string> sOut;
  };
  const Case aCases[] = {
      {R"({"user":"u","Password":"pw1","logdata":{"a":["pw2"]},"https_proxy_password":"pw3","n":[1.5,true,null]})",
       R"({"n":[1.5,true,null],"user":"u"})"},
      {R"({"o":{"PASSWORD":"pw1","k":"v"},"a":[{"logdata":"pw2"}]})", R"({"a":[{}],"o":{"k":"v"}})"},
      {R"({"password":"pw1"})", "{}"},
      {"[1]", std::nullopt},
      {R"({"password":"pw1",)", std::nullopt},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(redactedConParams(c.sIn), c.sOut) << c.sIn;
  }
}

}  // namespace
}  // namespace ostrelda
