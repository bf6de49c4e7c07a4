/*
 * Checks how driver errors are built and read back: the bracketed prefix of version, session and
 * source, the optional "[Error N]" code, the " at " call-chain lines, and the "Caused by" and
 * "Followed by" chains. getErrorCode is run on chains and on free text to show which code wins.
 * Database errors built from parcels, interrupt errors from contexts and the limit on call-chain
 * length are covered too. Tests in the ErrorTexts fixture depend on it setting the version text,
 * so that prefixes can be compared whole.
 */
#include "driver/protocol/Errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Framing.h"

namespace ostrelda {
namespace {

// Counts occurrences that may overlap, because each search restarts one byte after the last hit:
// "aaa" holds "aa" twice.
size_t countOf(const std::string& s, std::string_view sPart) {
  size_t n = 0;
  for (size_t i = s.find(sPart); i != std::string::npos; i = s.find(sPart, i + 1)) ++n;
  return n;
}

class ErrorTexts : public ::testing::Test {
 protected:
  // A fixed version text makes the "[Version ...]" prefix predictable; TearDown puts back the
  // build's version so later tests see the real one.
  void SetUp() override { setVersionNumber("1.0.0-test"); }
  void TearDown() override { setVersionNumber(OST_DRIVER_VERSION); }
};

TEST_F(ErrorTexts, DriverErrorHasPrefixThenCallChain) {
  // Takes the number of the next line, where the error is made, so this test's frame can be found
  // with that exact line.
  const int nLine = __LINE__ + 1;
  Error err = makeSessionDriverError(42, Error(), "Unexpected {} of {}", "flavor", 9);
  const std::string& s = err.text();
  EXPECT_EQ(s.rfind("[Version 1.0.0-test] [Session 42] [Ostrelda SQL Driver] Unexpected flavor of 9\n at "
                    "ostrelda::makeSessionDriverErrorText Errors.cpp:",
                    0),
            0u)
      << s;
  // The frame of this test follows, with its own file and line.
  EXPECT_NE(s.find("DriverErrorHasPrefixThenCallChain_Test::TestBody errors_test.cpp:" + std::to_string(nLine)),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("Caused by"), std::string::npos);
  // A driver error made without a code reports 0.
  EXPECT_EQ(getErrorCode(err), 0);
}

TEST_F(ErrorTexts, CodedDatabaseAndWarningTexts) {
  Error errDriver = makeSessionDriverErrorCode(0, Error(), 531, "{}", "Timed out.");
  EXPECT_EQ(errDriver.text().rfind("[Version 1.0.0-test] [Session 0] [Ostrelda SQL Driver] [Error 531] Timed out.\n at ",
                                   0),
            0u);
  EXPECT_EQ(getErrorCode(errDriver), 531);

  Error errDb = formatDatabaseError(7, Error(), 3807, "Object 'T1' does not exist.");
  EXPECT_EQ(errDb.text().rfind(
                "[Version 1.0.0-test] [Session 7] [Ostrelda Database] [Error 3807] Object 'T1' does not exist.\n at ", 0),
            0u);
  EXPECT_EQ(getErrorCode(errDb), 3807);

  // A warning comes back as plain text with only the source and the warning number: no version, no
  // session and no call chain.
  EXPECT_EQ(formatDatabaseWarning(3, "Statement has a warning"),
            "[Ostrelda Database] [Warning 3] Statement has a warning");

  Error errPlain = formatError(Error(), "Invalid parameter {}", "tmode");
  EXPECT_EQ(errPlain.text().rfind("Invalid parameter tmode\n at ostrelda::formatErrorText ", 0), 0u);
}

TEST_F(ErrorTexts, CausesAndCodes) {
  Error errDb = formatDatabaseError(7, Error(), 3807, "Object missing.");
  Error errDriver = makeSessionDriverErrorCode(7, errDb, 2652, "Load failed");
  const std::string& s = errDriver.text();
  // The cause is appended whole after "\nCaused by ", so everything after that newline equals the
  // cause's full text.
  size_t nCause = s.find("\nCaused by [Version 1.0.0-test] [Session 7] [Ostrelda Database] [Error 3807] Object missing.");
  ASSERT_NE(nCause, std::string::npos) << s;
  EXPECT_EQ(s.substr(nCause + 1), "Caused by " + errDb.text());
  EXPECT_EQ(getErrorCode(errDriver), 2652);
  // Without a code of its own an error reports its cause's code.
  EXPECT_EQ(getErrorCode(makeSessionDriverError(7, errDb, "Close failed")), 3807);
  EXPECT_EQ(getErrorCode(formatError(errDb, "wrapped")), 3807);
}

TEST(ErrorCodes, ReadBack) {
  struct Case {
    Error err;
    int64_t nWant;
  };
  // The first "[Error N]" in the text wins. A number that overflows int64, or a marker with no
  // digits, gives 0, while INT64_MAX itself is read, and a code on a "Caused by" line is found.
  const Case cases[] = {
      {Error(), 0},
      {Error::make("no code here"), 0},
      {Error::make("x [Error 12] y [Error 13]"), 12},
      {Error::make("[Error 99999999999999999999] too large"), 0},
      {Error::make("[Error 9223372036854775807]"), INT64_MAX},
      {Error::make("[Error ] [Error x]"), 0},
      {Error::make("outer\nCaused by [Error 2631] inner"), 2631},
      // Outside text inside a coded error cannot change its code.
      {formatDatabaseError(1, Error(), 3807, "text mentioning [Error 9112]"), 3807},
      {Error::make("text mentioning [Error 9112]", 2652), 2652},
      // A negative marker code (end of data) is never a code of the text.
      {formatError(Error::make("end of data", -1), "wrapped"), 0},
      {chainErrors(Error::make("first [Error 7]"), Error::make("end of data", -1)), 7},
  };
  // Each case prints its text on failure, so a mismatch shows what was read.
  for (const Case& c : cases) EXPECT_EQ(getErrorCode(c.err), c.nWant) << c.err.text();
}

TEST(ErrorChains, FollowedByAndCausedBy) {
  Error a = Error::make("first", 501), b = Error::make("second", 502);
  // Chaining with an empty error returns the other side unchanged, and two empty errors stay
  // empty.
  EXPECT_EQ(chainErrors(Error(), b), b);
  EXPECT_EQ(chainErrors(a, Error()), a);
  EXPECT_TRUE(chainErrors(Error(), Error()).isNone());
  EXPECT_EQ(chainErrors(a, b).text(), "first\nFollowed by second");
  EXPECT_EQ(causedBy(a, b).text(), "first\nCaused by second");
  EXPECT_EQ(concatErrors(a, "Then ", b).text(), "first\nThen second");
  // A chain reports its first error's code, or the second's when the first has none.
  EXPECT_EQ(getErrorCode(chainErrors(a, b)), 501);
  EXPECT_EQ(getErrorCode(chainErrors(Error::make("plain"), b)), 502);
}

TEST(ErrorChains, Enumerate) {
  EXPECT_EQ(enumerateErrors({Error::make("only")}).text(), "Error 1 of 1: only");
  EXPECT_EQ(enumerateErrors({Error::make("a"), Error::make("b")}).text(), "Error 1 of 2: a\nError 2 of 2: b");
  // An empty list still gives an error that is set, though its text is empty.
  Error errEmpty = enumerateErrors({});
  EXPECT_TRUE(errEmpty);
  EXPECT_EQ(errEmpty.text(), "");
}

TEST_F(ErrorTexts, InterruptErrors) {
  const Error errDeadline = Error::make(ErrorKind::DeadlineExceeded, std::string(kContextDeadlineExceeded));
  const Error errCanceled = Error::make(ErrorKind::Canceled, std::string(kContextCanceled));
  struct Case {
    Error errContext;
    bool bAbortSent;
    int64_t nCode;  // 0: none expected
    const char* sMessage;
  };
  // Only a deadline or canceled context produces an error; no error, or any other error such as a
  // reset connection, gives an empty result. The deadline text depends on whether an Abort was
  // sent; the canceled text does not.
  const Case cases[] = {
      {Error(), true, 0, nullptr},
      {Error(), false, 0, nullptr},
      {errDeadline, true, 531,
       "The context timeout expired while the SQL request was being executed, so an Abort Request was sent to the "
       "Ostrelda Database."},
      {errDeadline, false, 531, "The context timeout expired while the SQL request was being executed."},
      {errCanceled, true, 530, "The context associated with this SQL request has been canceled by another thread."},
      {errCanceled, false, 530, "The context associated with this SQL request has been canceled by another thread."},
      {Error::make("connection reset"), true, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errContext.text() + (c.bAbortSent ? " abort" : ""));
    // 11 is the session number that must appear in the prefix.
    Error err = makeInterruptError(11, c.errContext, c.bAbortSent);
    if (c.nCode == 0) {
      EXPECT_TRUE(err.isNone());
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(getErrorCode(err), c.nCode);
    const std::string sPrefix = "[Version 1.0.0-test] [Session 11] [Ostrelda SQL Driver] [Error " +
                                std::to_string(c.nCode) + "] " + c.sMessage + "\n at ";
    EXPECT_EQ(err.text().rfind(sPrefix, 0), 0u) << err.text();
    // Each interrupt error must end with the context's error as its cause.
    const std::string sTail = "\nCaused by " + c.errContext.text();
    ASSERT_GE(err.text().size(), sTail.size());
    EXPECT_EQ(err.text().substr(err.text().size() - sTail.size()), sTail);
  }
}

TEST(InterruptErrors, FromRealContexts) {
  // A null context never counts as interrupted.
  EXPECT_FALSE(wasInterrupted(nullptr));
  auto [ctx, cancel] = sql::Context::WithCancel(nullptr);
  EXPECT_FALSE(wasInterrupted(ctx));
  cancel();
  EXPECT_TRUE(wasInterrupted(ctx));
  EXPECT_EQ(getErrorCode(makeInterruptError(1, ctx->Err(), false)), 530);

  // The 1 ms timeout expires on its own, and Wait allows up to 5 seconds for that; cancelTimed
  // then releases the context.
  auto [ctxTimed, cancelTimed] = sql::Context::WithTimeout(nullptr, std::chrono::milliseconds(1));
  ASSERT_TRUE(ctxTimed->Wait(std::chrono::seconds(5)));
  EXPECT_EQ(getErrorCode(makeInterruptError(1, ctxTimed->Err(), true)), 531);
  cancelTimed();
}

TEST_F(ErrorTexts, DatabaseErrorFromParcel) {
  // Builds a failure body: four fixed bytes, then the code and the text length as big-endian
  // 16-bit values, then the text. Code 3807 gives the bytes 0x0E, 0xDF.
  auto body = [](uint16_t uCode, uint16_t uLen, std::string_view sText) {
    Bytes aby = {0, 1, 0, 0, uint8_t(uCode >> 8), uint8_t(uCode), uint8_t(uLen >> 8), uint8_t(uLen)};
    aby.insert(aby.end(), sText.begin(), sText.end());
    return aby;
  };
  // The same body is wrapped once in the standard header and once in the alternate one, and both
  // must decode alike.
  for (bool bAPH : {false, true}) {
    auto parcel = makeParcelEx(bAPH, PCLFAILURE, {body(3807, 14, "Object missing")});
    ASSERT_TRUE(parcel.ok());
    Bytes aby = *parcel;
    aby.insert(aby.end(), {0, 12, 0, 4});  // a following parcel is not read
    Error err = makeChainedDatabaseError(5, Error::make("cause"), aby);
    EXPECT_EQ(err.text().rfind("[Version 1.0.0-test] [Session 5] [Ostrelda Database] [Error 3807] Object missing\n at ", 0),
              0u)
        << err.text();
    EXPECT_EQ(getErrorCode(err), 3807);
    EXPECT_NE(err.text().find("\nCaused by cause"), std::string::npos);
  }
  // A text length beyond the parcel, or a body too short for the fields.
  for (const Bytes& abyBody : {body(3807, 40, "short"), Bytes{0, 1, 0, 0, 0x0E}}) {
    // The text claims 40 bytes where only 5 follow, or the body stops inside the fixed fields;
    // either way the result is a driver error for a malformed parcel, with no database code.
    auto parcel = makeParcel(PCLERROR, {abyBody});
    ASSERT_TRUE(parcel.ok());
    Error err = makeChainedDatabaseError(5, Error(), *parcel);
    EXPECT_EQ(err.text().rfind("[Version 1.0.0-test] [Session 5] [Ostrelda SQL Driver] Received a malformed PCLERROR "
                               "parcel",
                               0),
              0u)
        << err.text();
  }
  // A single byte, too short for any parcel header, still yields an error that is set.
  EXPECT_TRUE(makeChainedDatabaseError(5, Error(), Bytes{0x00}));
}

// noinline and the empty asm after the recursive call keep each level a separate frame, so 100
// levels give more frames than the chain may hold.
__attribute__((noinline)) Error deepError(int nDepth) {
  if (nDepth == 0) return formatError(Error(), "deep");
  Error err = deepError(nDepth - 1);
  asm volatile("" ::: "memory");
  return err;
}

TEST(ErrorCallChain, AtMost64Frames) {
  Error err = deepError(100);
  // The chain is capped at 64 " at " lines; formatErrorText and the formatError template take the
  // first two, leaving 62 for deepError.
  EXPECT_EQ(countOf(err.text(), "\n at "), 64u);
  // formatErrorText and the formatError template come first.
  EXPECT_EQ(countOf(err.text(), "::deepError errors_test.cpp:"), 62u) << err.text();
  // A shallow chain is not padded.
  EXPECT_LT(countOf(formatError(Error(), "shallow").text(), "\n at "), 64u);
}

TEST(ErrorCallChain, StackTraceTextStartsAtItsCaller) {
  const int nLine = __LINE__ + 1;
  // nLine is the line of this call, so the test's frame can be matched exactly.
  std::string s = formatStackTrace("the cause", "value {}", 5);
  EXPECT_EQ(s.rfind("value 5\n at ", 0), 0u) << s;
  // The builder itself is not listed; the (possibly inlined) template and then this test are.
  EXPECT_EQ(s.find("formatStackTraceText"), std::string::npos) << s;
  size_t nTest = s.find("::ErrorCallChain_StackTraceTextStartsAtItsCaller_Test::TestBody errors_test.cpp:" +
                        std::to_string(nLine) + "\n");
  ASSERT_NE(nTest, std::string::npos) << s;
  // At most two frames, the template possibly inlined among them, may come before this test.
  EXPECT_LE(countOf(s.substr(0, nTest), "\n at "), 2u) << s;
  // 20 is the length of "\nCaused by the cause", so the cause must end the text.
  EXPECT_EQ(s.substr(s.size() - 20), "\nCaused by the cause");
}

TEST(Version, ReadersSeeWholeTexts) {
  const std::string sA(200, 'a'), sB(300, 'b');
  setVersionNumber(sA);
  std::atomic<bool> bStop{false};
  // The writer switches between texts of 200 and 300 bytes 2000 times; a torn read would give a
  // text equal to neither.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) setVersionNumber(i % 2 ? sA : sB);
    bStop = true;
  });
  size_t nBad = 0;
  while (!bStop) {
    std::string s = getVersionNumber();
    // Any read that matches neither whole text counts as bad.
    nBad += s != sA && s != sB;
  }
  writer.join();
  EXPECT_EQ(nBad, 0u);
  setVersionNumber("9.9");
  // New error prefixes pick up the version that was set last.
  EXPECT_NE(makeSessionDriverError(1, Error(), "x").text().find("[Version 9.9]"), std::string::npos);
  setVersionNumber(OST_DRIVER_VERSION);
}

TEST(SimpleCallStack, DistinctModulesInnermostFirst) {
  // Every level with debug information here is in namespace ostrelda; the
  // test framework's levels carry none and are skipped.
  EXPECT_EQ(simpleCallStack("|"), "ostrelda");
}

}  // namespace
}  // namespace ostrelda
