#include "base/JsonReader.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace ostrelda {
namespace {

// The events as one line of text, with the views the reader handed over
// checked to point into its own buffer or into the input.
class Recorder final : public JsonEvents {
 public:
  std::string s;
  std::vector<const char*> apDecoded;

  void startObject() override { s += '{'; }
  void endObject() override { s += '}'; }
  void startArray() override { s += '['; }
  void endArray() override { s += ']'; }
  void key(std::string_view k) override {
    s += "k:" + std::string(k) + ';';
    apDecoded.push_back(k.data());
  }
  void string(std::string_view v) override {
    s += "s:" + std::string(v) + ';';
    apDecoded.push_back(v.data());
  }
  void number(std::string_view n) override { s += "n:" + std::string(n) + ';'; }
  void boolean(bool b) override { s += b ? "T;" : "F;"; }
  void null() override { s += "N;"; }
};

TEST(JsonReader, ReadsTheGrammarInTextOrder) {
  struct Case {
    std::string_view sText;
    std::string_view sEvents;
  };
  const Case aCases[] = {
      {R"({"b":"1","a":"2","b":"3"})", "{k:b;s:1;k:a;s:2;k:b;s:3;}"},
      {" \t\r\n{ } \n", "{}"},
      {"[]", "[]"},
      {R"([1,-0,0.5,-1.25e+10,2E-3,true,false,null])", "[n:1;n:-0;n:0.5;n:-1.25e+10;n:2E-3;T;F;N;]"},
      {R"({"o":{"x":["y",{}]},"z":null})", "{k:o;{k:x;[s:y;{}]}k:z;N;}"},
      {R"("\"\\\/\b\f\n\r\t")", "s:\"\\/\b\f\n\r\t;"},
      {R"("\u0041\u00e9\u20AC\ud83d\ude00")", "s:A\u00e9\u20ac\U0001F600;"},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "s:\u00e9\u20ac\U0001F600;"},
      {"\"\"", "s:;"},
  };
  for (const Case& c : aCases) {
    Recorder rec;
    EXPECT_EQ(readJson(c.sText, rec), std::nullopt) << c.sText;
    EXPECT_EQ(rec.s, c.sEvents) << c.sText;
  }
}

TEST(JsonReader, RefusesAnythingElseAtTheFirstFaultyByte) {
  struct Case {
    std::string_view sText;
    size_t uFault;
  };
  const Case aCases[] = {
      {"", 0},
      {"{", 1},
      {R"({"a":"1",})", 9},            // trailing comma
      {R"({"a":"1"} x)", 10},          // text after the value
      {R"({"a":'1'})", 5},             // single quotes
      {R"({a:"1"})", 1},               // bare key
      {R"({"a" "1"})", 5},             // missing colon
      {R"({"a":tru})", 8},             // cut literal
      {R"({"a":TRUE})", 5},            // bare word
      {"[01]", 2},                     // leading zero
      {"[1.]", 3},
      {"[.5]", 1},
      {"[1e]", 3},
      {"[-]", 2},
      {"\"a\nb\"", 2},                 // raw control character
      {"\"\\x\"", 2},                  // unknown escape
      {"\"\\u12g4\"", 3},
      {"\"\\udc00\"", 1},              // lone low surrogate
      {"\"\\ud800x\"", 7},             // high surrogate without its pair
      {"\"\\ud800\\u0041\"", 7},       // high surrogate with a non-low pair
      {"\"\xc0\xaf\"", 1},             // overlong UTF-8
      {"\"\xed\xa0\x80\"", 1},         // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", 1},     // past U+10FFFF
      {"\"\xe2\x82\"", 1},             // cut sequence
      {"\"abc", 4},                    // unterminated string
      {"{\"a\":\"1\"/*c*/}", 8},       // comments
  };
  for (const Case& c : aCases) {
    Recorder rec;
    EXPECT_EQ(readJson(c.sText, rec), std::optional<size_t>(c.uFault)) << c.sText;
  }
}

TEST(JsonReader, TextAfterTheValueIsLeftUnreadWhenAsked) {
  Recorder rec;
  EXPECT_EQ(readJson(R"({"a":"1"} x)", rec, /*bTextMayFollow=*/true), std::nullopt);
  EXPECT_EQ(rec.s, "{k:a;s:1;}");
  EXPECT_EQ(readJson(R"({"a":"1")", rec, /*bTextMayFollow=*/true), std::optional<size_t>(8));
}

TEST(JsonReader, NestingIsBounded) {
  Recorder rec;
  const std::string sDeep = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  EXPECT_EQ(readJson(sDeep, rec), std::nullopt);
  const std::string sTooDeep = std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  EXPECT_EQ(readJson(sTooDeep, rec), std::optional<size_t>(kJsonMaxDepth));
}

// Every string is decoded in the one buffer, reserved up front: a string's
// bytes are overwritten by the next one, never left behind by a move.
class Peeker final : public JsonEvents {
 public:
  std::vector<std::string_view> aSeen;
  std::string sAtNextEvent;  // what the previous string's view held when the next event came

  void key(std::string_view k) override { look(k); }
  void string(std::string_view v) override { look(v); }
  void number(std::string_view) override {}
  void boolean(bool) override {}
  void null() override {}

 private:
  void look(std::string_view s) {
    if (!aSeen.empty()) sAtNextEvent += std::string(aSeen.back().data(), aSeen.back().size()) + '|';
    aSeen.push_back(s);
  }
};

TEST(JsonReader, StringsShareOneBufferThatNeverMoves) {
  Peeker peek;
  const std::string sText = R"({"password":"Secret-Value-123456789","a-key-longer-than-the-value":"x"})";
  ASSERT_EQ(readJson(sText, peek), std::nullopt);
  ASSERT_EQ(peek.aSeen.size(), 4u);
  for (std::string_view s : peek.aSeen) EXPECT_EQ(s.data(), peek.aSeen.front().data());
  // When the value was followed by the next key, the value's bytes held that key.
  const std::string_view sAt = peek.sAtNextEvent;
  const size_t uFirst = sAt.find('|');
  EXPECT_EQ(sAt.substr(uFirst + 1, sAt.find('|', uFirst + 1) - uFirst - 1), "a-key-longer-than-the-");
}

}  // namespace
}  // namespace ostrelda
