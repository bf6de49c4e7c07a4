/*
 * Exercises osdaParseLogData, which splits logon data into user, domain, password and named
 * properties, along with findCloseQuote and getSPN, which builds such text from a user, password
 * and extra logon data. Table rows check status codes and parsed fields. They also check that
 * neither secret text nor rejected text reaches the captured log. A round-trip case feeds getSPN
 * output back through the parser to show that the two agree.
 */
#include "security/OsdaLogData.h"

#include <gtest/gtest.h>

#include "TestLogger.h"

namespace ostrelda::sec {
namespace {

// Only these property names are accepted once properties have begun. The table shows that an
// unknown key there fails with minor 0x10, yet the same text placed first is taken as the leading
// user element.
const std::vector<std::string> kKeys = {"user", "profile"};

// One table row: expected major and minor, and, for rows whose major is zero, the expected user,
// domain, password and extra properties.
struct ParseCase {
  const char* pcName;
  std::string sInput;
  uint32_t uMajor;
  uint32_t uMinor;
  std::string sUser, sDomain, sPassword;
  std::map<std::string, std::string> extra;
};

TEST(OsdaParseLogData, Cases) {
  // A leading element splits at its first @ into user and domain and at @@ into password, so
  // "a@b@c@@x@y" gives user a, domain "b@c" and password "x@y". Inside quotes a doubled quote
  // stands for one. Backslash b, n and t become control characters, any other escaped character
  // stands for itself, and a lone trailing backslash is kept.
  const ParseCase kCases[] = {
      {"empty", "", 0, 0, "", "", "", {}},
      {"blanks only", "  \t ", 0, 0, "", "", "", {}},
      {"user realm no password", "alice@EXAMPLE.COM@@", 0, 0, "alice", "EXAMPLE.COM", "", {}},
      {"properties only", "profile=p1 user=u1", 0, 0, "", "", "", {{"profile", "p1"}, {"user", "u1"}}},
      {"unknown property", "user=u1 other=x", 0xD0000, 0x10, "", "", "", {}},
      {"element looks like a property", "other=x user=u1", 0, 0, "other=x", "", "", {{"user", "u1"}}},
      {"unterminated element", "\"alice@@pw", 0xD0000, 0x1B, "", "", "", {}},
      {"unterminated property", "bob@@pw profile=\"abc", 0xD0000, 0x1B, "", "", "", {}},
      {"trailing backslash kept", "bob@@pw\\", 0, 0, "bob", "", "pw\\", {}},
      {"escapes undone", "bob@@a\\bb\\nc\\td\\@e\\/f\\\\g\\x", 0, 0, "bob", "", "a\bb\nc\td@e/f\\gx", {}},
      {"repeated key replaces", "u@@p user=a user=\"b c\"", 0, 0, "u", "", "p", {{"user", "b c"}}},
      {"first at splits domain", "a@b@c@@x@y", 0, 0, "a", "b@c", "x@y", {}},
      {"quoted element doubled quotes", "\"a\"\"b@@p\"  profile=\"x \"\"y\"\"\"", 0, 0, "a\"b", "", "p",
       {{"profile", "x \"y\""}}},
      {"key prefix needs equals", "user u1", 0xD0000, 0x10, "", "", "", {}},
  };
  for (const ParseCase& c : kCases) {
    testing::CaptureLogger logger;
    ParsedLogData out;
    QzgssStatus st = osdaParseLogData(&logger, c.sInput, kKeys, &out);
    EXPECT_EQ(st.Major, c.uMajor) << c.pcName;
    EXPECT_EQ(st.Minor, c.uMinor) << c.pcName;
    // The error object is set exactly when the major status is non-zero.
    EXPECT_EQ(static_cast<bool>(st.Err), c.uMajor != 0) << c.pcName;
    // Parsed fields are compared only for successful rows.
    if (c.uMajor == 0) {
      EXPECT_EQ(out.user, c.sUser) << c.pcName;
      EXPECT_EQ(out.domain, c.sDomain) << c.pcName;
      EXPECT_EQ(out.password, c.sPassword) << c.pcName;
      EXPECT_EQ(out.mapExtra, c.extra) << c.pcName;
    }
    // Neither the input's secret parts nor the unexpected text reach the log.
    EXPECT_FALSE(logger.contains("pw")) << c.pcName;
    // This holds even for the row where "other=x" was accepted as the user, so parsed values are
    // kept out of the log too.
    EXPECT_FALSE(logger.contains("other=x")) << c.pcName;
    // Every call, failing or not, logs an entry line and a leave line.
    EXPECT_TRUE(logger.contains("> enter osdaParseLogData"));
    EXPECT_TRUE(logger.contains("< leave osdaParseLogData"));
  }
}

// On an unterminated quote the logged text names which part was left open: the leading element, or
// the property by its key.
TEST(OsdaParseLogData, FailureDebugTexts) {
  testing::CaptureLogger logger;
  ParsedLogData out;
  osdaParseLogData(&logger, "\"never closed", kKeys, &out);
  EXPECT_TRUE(logger.contains("Initial token containing User Principal Name (UPN) and password was started but not "
                              "terminated by a double-quote character"));
  osdaParseLogData(&logger, "profile=\"open", kKeys, &out);
  EXPECT_TRUE(logger.contains("Property profile value was started but not terminated by a double-quote character"));
}

// findCloseQuote is given the index just past an opening quote and returns the index of the
// closing quote, skipping doubled quotes, or -1 when none closes. Tracing "\"a\"\"b\" x" from 1:
// the quotes at 2 and 3 pair up as one escaped quote, so the closer is at 5.
TEST(FindCloseQuote, Cases) {
  struct Case {
    const char* pcInput;
    size_t nPast;
    int nExpected;
  };
  for (const Case& c : {Case{"\"abc\"", 1, 4}, Case{"\"a\"\"b\" x", 1, 5}, Case{"\"abc", 1, -1}, Case{"\"a\"\"", 1, -1},
                        Case{"\"\"", 1, 1}, Case{"", 0, -1}, Case{"\"a\"\"\"", 1, 4}}) {
    EXPECT_EQ(findCloseQuote(c.pcInput, c.nPast), c.nExpected) << c.pcInput;
  }
}

TEST(GetSPN, BuildsCredentialNames) {
  struct Case {
    const char* pcUser;
    const char* pcPassword;
    const char* pcLogdata;
    const char* pcExpected;
  };
  const Case kCases[] = {
      {"", "pw", "x=1", ""},
      {"u", "", "", ""},
      {"u", "p", "", "u@@p"},
      {"\"us\"\"er\"", "\"a@b/c\\d\"", "", "\"us\"\"er@@a\\@b\\/c\\\\d\""},
      {"\"us\"\"er\"", "\"a@b/c\\d\"", "profile=x", "\"us\"\"er@@a\\@b\\/c\\\\d\" profile=x"},
      {"\"", "\"p\"", "", "\"@@p\""},
      {"u", "a\tb\nc\bd", "", "u@@a\\tb\\nc\\bd"},
  };
  for (const Case& c : kCases) EXPECT_EQ(getSPN(c.pcUser, c.pcPassword, c.pcLogdata), c.pcExpected) << c.pcUser;
}

// The parsed user loses its quotes and doubling, the password escapes are undone, and the domain
// stays empty because the user holds no single @. The parser is called here with a null logger.
TEST(GetSPN, ParsesBackToTheSameCredentials) {
  // The driver passes user and password quoted, inner quotes doubled.
  std::string sName = getSPN("\"jo\"\"hn\"", "\"p@s/s\\w\td\"", "user=u2 profile=\"a b\"");
  ParsedLogData out;
  QzgssStatus st = osdaParseLogData(nullptr, sName, kKeys, &out);
  ASSERT_EQ(st.Major, 0u) << st.Err.text();
  EXPECT_EQ(out.user, "jo\"hn");
  EXPECT_EQ(out.domain, "");
  EXPECT_EQ(out.password, "p@s/s\\w\td");
  EXPECT_EQ(out.mapExtra.at("user"), "u2");
  EXPECT_EQ(out.mapExtra.at("profile"), "a b");
}

}  // namespace
}  // namespace ostrelda::sec
