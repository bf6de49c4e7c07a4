/*
 * Checks the UTF-8 cutting helpers and a few small text helpers. It also checks converting a proxy
 * bypass list to a regex and matching whole text without regard to case. The last test covers
 * merging string maps and writing them as JSON text that a standard JSON reader parses back to the
 * same pairs.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/StringMaps.h"
#include "base/Text.h"

namespace ostrelda {
namespace {

// uMax is a byte budget, and a character that would end beyond it is dropped whole. For example,
// "a" plus the two-byte é with a budget of 2 keeps "a", because é would end at byte 3. Invalid
// bytes and the pieces of broken sequences count as one-byte characters each.
TEST(TextCutting, limitWidthUTF8NeverSplitsACharacter) {
  struct Case {
    std::string_view sInput;
    uint64_t uMax;
    std::string_view sExpected;
  } aCases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"a\xC3\xA9z", 2, "a"},                 // é would end beyond the budget
      {"a\xC3\xA9z", 3, "a\xC3\xA9"},
      {"ab\xFF" "cd", 3, "ab\xFF"},           // an invalid byte is a one-byte character
      {"\xF0\x9F\x98\x80x", 3, ""},           // four-byte character
      {"\xE2\x82", 1, "\xE2"},                // truncated sequence: bytes count one by one
      {"\xED\xA0\x80", 2, "\xED\xA0"},        // an encoded surrogate is not valid UTF-8
      {"abc", 0, ""},
  };
  for (const Case& c : aCases) EXPECT_EQ(limitWidthUTF8(c.sInput, c.uMax), c.sExpected) << c.sInput << " " << c.uMax;
}

// The limit counts characters, not bytes. Two two-byte é give 4 bytes, and an invalid byte counts
// as one character.
TEST(TextCutting, substringToRuneCountsCharacters) {
  std::string s501(501, 'x');
  EXPECT_EQ(substringToRune(s501, 500).size(), 500u);
  EXPECT_EQ(substringToRune("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(substringToRune("a\xFF" "b", 2), "a\xFF");
  EXPECT_EQ(substringToRune("abc", 0), "");
  // A zero or negative count gives empty text. A count beyond the length gives the whole text.
  EXPECT_EQ(substringToRune("abc", -1), "");
  EXPECT_EQ(substringToRune("abc", 10), "abc");
}

TEST(TextHelpers, smallOnes) {
  EXPECT_EQ(coalesce("", "d"), "d");
  EXPECT_EQ(coalesce("s", "d"), "s");
  EXPECT_EQ(yn(true), "Y");
  EXPECT_EQ(yn(false), "N");
  EXPECT_EQ(ternary(true, 1, 2), 1);
  EXPECT_EQ(indexOf("abcabc", "bc", 0), 1);
  EXPECT_EQ(indexOf("abcabc", "bc", 2), 4);
  // Returns -1 when no match starts at or after the start index. A start beyond the text also
  // gives -1, and a negative start counts as 0.
  EXPECT_EQ(indexOf("abcabc", "bc", 5), -1);
  EXPECT_EQ(indexOf("abc", "a", 99), -1);
  EXPECT_EQ(indexOf("abc", "a", -3), 0);
}

TEST(ProxyBypass, listBecomesAnAnchoredCaseInsensitivePattern) {
  // "." is escaped, "*" becomes ".+", brackets are escaped, and the "|" alternatives stay as they
  // are.
  EXPECT_EQ(convertProxyBypassHostsToRegex("localhost|127.*|[::1]"), R"(localhost|127\..+|\[::1\])");
  // The parentheses keep the whole alternation inside the one whole-text match, so
  // "localhost.evil" cannot match through the first alternative alone.
  std::string sPattern = "(" + convertProxyBypassHostsToRegex("localhost|127.*|[::1]|*.example.com") + ")";
  struct Case {
    std::string_view sHost;
    bool bMatch;
  } aCases[] = {
      {"LocalHost", true},   {"127.0.0.1", true},     {"127.", false},  // "*" is one or more characters
      {"[::1]", true},       {"db.example.com", true}, {"example.com", false},
      {"notlocalhost", false}, {"localhost.evil", false}, {"1270.0.0.1", false},
  };
  for (const Case& c : aCases) EXPECT_EQ(matchesPatternIgnoreCase(c.sHost, sPattern), c.bMatch) << c.sHost;
}

TEST(PatternMatch, wholeTextIgnoringCase) {
  EXPECT_TRUE(matchesPatternIgnoreCase("DB.Example.COM", R"(db\.example\.com)"));
  // The pattern must cover the whole text, so a partial match returns false.
  EXPECT_FALSE(matchesPatternIgnoreCase("db.example.com", "example"));  // only part of it
  // A pattern that fails to compile returns false instead of throwing.
  EXPECT_FALSE(matchesPatternIgnoreCase("db", "(db"));                  // does not compile
  EXPECT_FALSE(matchesPatternIgnoreCase("a\nb", "a.*b"));               // "." does not match a line break
  EXPECT_FALSE(matchesPatternIgnoreCase("ab\n", "ab"));                 // "$" is the end of the text only
}

TEST(StringMaps, addAllAndJSONText) {
  StringMap a{{"host", "h1"}, {"user", "u"}};
  StringMap b{{"host", "h2"}, {"log", "1"}};
  // Keys present in both maps take b's value. All other keys from either map are kept.
  EXPECT_EQ(mapStringStringAddAll(a, b), (StringMap{{"host", "h2"}, {"log", "1"}, {"user", "u"}}));
  EXPECT_EQ(mapStringStringAsJSON({}), "{}");
  // Keys come out in byte order, so the upper-case "B" sorts before "a".
  EXPECT_EQ(mapStringStringAsJSON({{"b", "2"}, {"a", "1"}, {"B", "3"}}), R"({"B":"3","a":"1","b":"2"})");

  // Covers quotes, backslashes, HTML characters, control characters including NUL, the two
  // line-separator characters, an invalid byte and valid multi-byte text. The key and value that
  // use multi-byte characters are expected to pass through unescaped.
  StringMap m{{"q\"uote", "back\\slash"}, {"html", "<a&b>"}, {"ctl", std::string("\n\t\x01\0", 4)},
              {"ls", "\xE2\x80\xA8|\xE2\x80\xA9"}, {"bad", "x\xFFy"}, {"\xC3\xA9", "\xF0\x9F\x98\x80"}};
  std::string s = mapStringStringAsJSON(m);
  EXPECT_NE(s.find(R"("html":"\u003ca\u0026b\u003e")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("ctl":"\n\t\u0001\u0000")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("ls":"\u2028|\u2029")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("bad":"x\ufffdy")"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("q\"uote":"back\\slash")"), std::string::npos) << s;
  EXPECT_NE(s.find("\"\xC3\xA9\":\"\xF0\x9F\x98\x80\""), std::string::npos) << s;

  // A JSON reader gets the same pairs back (the invalid byte as U+FFFD).
  nlohmann::json j = nlohmann::json::parse(s, nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  // Same size means no pair was lost or split by the escaping.
  ASSERT_EQ(j.size(), m.size());
  for (const auto& [k, v] : m) {
    if (k == "bad") continue;
    EXPECT_EQ(j.at(k).get<std::string>(), v) << k;
  }
  EXPECT_EQ(j.at("bad").get<std::string>(), "x\xEF\xBF\xBDy");
}

}  // namespace
}  // namespace ostrelda
