// Status parcels: Success, Failure/Error, statement status, and the check of
// a whole response by its first parcel.
#include <gtest/gtest.h>

#include "tests/session/conn/ConnFixtures.h"

namespace ostrelda::conntest {
namespace {

// The connection has no socket, since the parcel readers work on byte vectors alone.
class StatusParcels : public ::testing::Test {
 protected:
  std::unique_ptr<ostreldaConnection> m_con = makeConnection(nullptr);
};

TEST_F(StatusParcels, SuccessParcelFieldsAndWarning) {
  StatementResponse r;
  // The arguments give statement 2, activity count 70000, warning code 0, the text, activity type
  // 5 and field count 3. Each appears in a field of r.
  ASSERT_FALSE(m_con->processSuccessParcel(successParcel(2, 70000, 0, "careful", 5, 3), r));
  EXPECT_EQ(r.uStatementNumber, 2u);
  EXPECT_EQ(r.uActivityCount, 70000u);
  EXPECT_EQ(r.uActivityType, 5);
  EXPECT_EQ(r.uFieldCount, 3u);
  EXPECT_EQ(r.warning.uWarningCode, 0);  // a warning text without a code still gives a warning
  EXPECT_EQ(r.warning.sRawWarningMsg, "careful");
  EXPECT_EQ(r.warning.sWarningMsg, "[Ostrelda Database] [Warning 0] careful");

  // Reading a parcel without warning text into the same r clears the earlier warning message.
  ASSERT_FALSE(m_con->processSuccessParcel(successParcel(1, 0, 0, ""), r));
  EXPECT_EQ(r.warning.sWarningMsg, "");
}

TEST_F(StatusParcels, ErrorParcelsAndWarningCodes) {
  ErrorParcelDetails d;
  ASSERT_FALSE(m_con->retrieveErrorParcelDetails(errorParcel(PCLFAILURE, 4, 3807, "Object does not exist"), d));
  EXPECT_EQ(d.uStatementNumber, 4);
  EXPECT_EQ(d.uErrorCode, 3807);
  EXPECT_EQ(d.sErrorMsg, "Object does not exist");

  WarningInfo w;
  // With no cause, error 3747 returns no error and fills w as a warning.
  EXPECT_FALSE(m_con->processErrorParcel(Error(), errorParcel(PCLERROR, 1, 3747, "just a warning"), w));
  EXPECT_EQ(w.uWarningCode, 3747);
  EXPECT_EQ(w.sRawWarningMsg, "just a warning");
  EXPECT_EQ(w.sWarningMsg, "[Ostrelda Database] [Warning 3747] just a warning");
  // Code 3514 with empty text keeps the code but gives an empty message.
  EXPECT_FALSE(m_con->processErrorParcel(Error(), errorParcel(PCLERROR, 1, 3514, ""), w));
  EXPECT_EQ(w.uWarningCode, 3514);
  EXPECT_EQ(w.sWarningMsg, "");

  // Error 2652 with a cause comes back as an error that starts with the version and session prefix
  // and chains the cause behind "\nCaused by". w's code is reset to 0.
  Error err = m_con->processErrorParcel(Error::make("the cause"), errorParcel(PCLERROR, 1, 2652, "locked"), w);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("[Version ", 0), 0u);
  EXPECT_NE(err.text().find("[Session 0] [Ostrelda Database] [Error 2652] locked"), std::string::npos);
  EXPECT_NE(err.text().find("\nCaused by the cause"), std::string::npos);
  EXPECT_EQ(w.uWarningCode, 0);
}

TEST_F(StatusParcels, StatementStatusWarningsJoinedAndItemsSkipped) {
  // Status 0, statement 9, activity type 7, and an activity count above 32 bits. The items are
  // warning 100, an item of kind 5 with 3 bytes, warning 200 with empty text, and warning 300.
  Bytes p = statementStatusParcel(0, 9, 7, 0x1'0000'0002ull,
                                  {warningItem(100, "first"), {5, Bytes{1, 2, 3}}, warningItem(200, ""),
                                   warningItem(300, "second")});
  p.insert(p.end(), {0, 1, 0});  // fewer than 6 bytes left: not an item
  // The 16-bit big-endian parcel length at bytes 2 and 3 is rewritten to cover the three appended
  // bytes.
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  StatementResponse r;
  ASSERT_FALSE(m_con->processStatementStatusParcel(p, r));
  // The unknown kind 5 item is skipped. The empty-text warning 200 adds no line. The last warning
  // supplies the code and raw text, while the messages of 100 and 300 are joined with a newline.
  EXPECT_EQ(r.uStatementNumber, 9u);
  EXPECT_EQ(r.uActivityType, 7);
  EXPECT_EQ(r.uActivityCount, 0x1'0000'0002ull);
  EXPECT_EQ(r.warning.uWarningCode, 300);
  EXPECT_EQ(r.warning.sRawWarningMsg, "second");
  EXPECT_EQ(r.warning.sWarningMsg,
            "[Ostrelda Database] [Warning 100] first\n[Ostrelda Database] [Warning 300] second");
}

TEST_F(StatusParcels, StatementStatusFailureIs549WithFields) {
  StatementResponse r;
  // Status 3 is not successful, so the reader returns error 549 naming statement 2. The statement
  // number and activity count are still filled in, but no warning is collected.
  Error err = m_con->processStatementStatusParcel(statementStatusParcel(3, 2, 1, 5, {warningItem(1, "x")}), r);
  ASSERT_TRUE(err);
  EXPECT_EQ(getErrorCode(err), 549);
  EXPECT_NE(err.text().find("The Ostrelda Database reported non-successful status code 3 for statement 2"),
            std::string::npos);
  EXPECT_EQ(r.uStatementNumber, 2u);
  EXPECT_EQ(r.uActivityCount, 5u);
  EXPECT_EQ(r.warning.sWarningMsg, "");
}

// Every reader stops at the parcel's end: cut parcels and lying lengths.
TEST_F(StatusParcels, TruncatedAndLyingParcelsAreErrors) {
  // cut keeps the first nKeep bytes. lie overwrites one byte at nOffset, for example to inflate a
  // length field.
  auto cut = [](Bytes p, size_t nKeep) {
    p.resize(nKeep);
    return p;
  };
  auto lie = [](Bytes p, size_t nOffset, uint8_t by) {
    p[nOffset] = by;
    return p;
  };
  Bytes success = successParcel(1, 1, 0, "warning text");
  Bytes failure = errorParcel(PCLFAILURE, 1, 3807, "text");
  Bytes status = statementStatusParcel(0, 1, 1, 1, {warningItem(1, "abc")});
  struct Case {
    const char* pcName;
    Bytes parcel;
    int nReader;  // 0 success, 1 error details, 2 statement status
  };
  // Offsets count from the parcel's 4-byte header. The success warning length sits at 4+12 and
  // 4+13 (set to 0x7FFF). Status items start at 4+28, with the item length at item offset 2 and
  // the warning length at item offset 6+4.
  const Case cases[] = {
      {"success header only", cut(success, 4), 0},
      {"success text cut", cut(success, success.size() - 3), 0},
      {"success parcel length past the bytes", lie(success, 3, 0xFF), 0},
      {"success warning length past the parcel", lie(lie(success, 4 + 12, 0x7F), 4 + 13, 0xFF), 0},
      {"parcel shorter than its header", Bytes{0, 8}, 0},
      {"failure text cut", cut(failure, failure.size() - 1), 1},
      {"failure header only", cut(failure, 4), 1},
      {"status fixed fields cut", cut(status, 4 + 20), 2},
      {"status item length past the parcel", lie(status, 4 + 28 + 2, 0x40), 2},
      {"status warning length past the item", lie(status, 4 + 28 + 6 + 4, 0x10), 2},
  };
  for (const Case& c : cases) {
    // Re-derive the parcel length field so only the named lie remains.
    Bytes p = c.parcel;
    // Cases named for the parcel length, or for being shorter than the header, keep their broken
    // length field. All others get a true length.
    if (p.size() >= 4 && std::string_view(c.pcName).find("parcel length") == std::string_view::npos &&
        std::string_view(c.pcName).find("shorter than") == std::string_view::npos) {
      p[2] = uint8_t(p.size() >> 8);
      p[3] = uint8_t(p.size());
    }
    StatementResponse r;
    ErrorParcelDetails d;
    Error err = c.nReader == 0   ? m_con->processSuccessParcel(p, r)
                : c.nReader == 1 ? m_con->retrieveErrorParcelDetails(p, d)
                                 : m_con->processStatementStatusParcel(p, r);
    ASSERT_TRUE(err) << c.pcName;
    // Every malformed parcel is reported as a driver error, never as a database one.
    EXPECT_NE(err.text().find("[Ostrelda SQL Driver]"), std::string::npos) << c.pcName;
  }
}

TEST_F(StatusParcels, MessageCheckByFirstParcel) {
  Bytes other = unwrap(makeParcel(PCLENDREQUEST, {}));
  struct Case {
    const char* pcName;
    Bytes message;
    bool bRequired;
    const char* pcExpected;  // nullptr: no error
  };
  // bRequired demands that the first parcel be a status parcel. An unexpected or missing first
  // parcel fails only when it is true, while a Failure, Error or failed statement status fails
  // either way.
  const Case cases[] = {
      {"success", responseMessage(kMessageKindLogoff, {successParcel(1, 0, 0, "")}), true, nullptr},
      {"failure", responseMessage(kMessageKindLogoff, {errorParcel(PCLFAILURE, 1, 8017, "bad password")}), false,
       "[Ostrelda Database] [Error 8017] bad password"},
      {"error code 3747 is not special here",
       responseMessage(kMessageKindLogoff, {errorParcel(PCLERROR, 1, 3747, "warn")}), false, "[Error 3747] warn"},
      {"failed statement status", responseMessage(kMessageKindAbort, {statementStatusParcel(3, 2, 1, 0)}), false,
       "[Error 549]"},
      {"good statement status", responseMessage(kMessageKindAbort, {statementStatusParcel(0, 2, 1, 0)}), true, nullptr},
      {"unexpected parcel required", responseMessage(kMessageKindLogoff, {other, successParcel(1, 0, 0, "")}), true,
       "Logoff Response message contains unexpected parcel PCLENDREQUEST 12"},
      {"unexpected parcel accepted", responseMessage(kMessageKindAbort, {other}), false, nullptr},
      {"no parcel required", responseMessage(kMessageKindConnect, {}), true, "Connect Response message contains no parcel"},
      {"no parcel accepted", responseMessage(kMessageKindAbort, {}), false, nullptr},
      {"half a parcel header", [] {
         // Two bytes after the header are fewer than a parcel header, so the message counts as
         // having no parcel.
         Bytes m = responseMessage(kMessageKindLogoff, {});
         m.push_back(0);
         m.push_back(8);
         return m;
       }(), true, "contains no parcel"},
  };
  for (const Case& c : cases) {
    // Cases with pcExpected null must pass. Otherwise the error text must contain pcExpected.
    Error err = m_con->processMessageSuccessOrError(c.message, c.bRequired);
    if (c.pcExpected == nullptr) {
      EXPECT_FALSE(err) << c.pcName << ": " << err.text();
    } else {
      ASSERT_TRUE(err) << c.pcName;
      EXPECT_NE(err.text().find(c.pcExpected), std::string::npos) << c.pcName << ": " << err.text();
    }
  }
}

}  // namespace
}  // namespace ostrelda::conntest
