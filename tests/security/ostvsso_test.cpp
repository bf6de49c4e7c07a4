/*
 * Drives an Ostvsso session. The session learns the server's mechanisms from
 * authentication-mechanism parcels and takes the user's mechanism name and logon data. GssInit
 * then creates a context through the mechanism factory, configures it and acquires credentials,
 * after which GssCall, GssWrap, GssUnwrap and GssTerm forward to that context. Parcels are
 * assembled byte by byte here to probe each malformation. For the session tests the KRB5 factory
 * is swapped for FakeMech, whose results come from the global g_script, so a test sets g_script
 * before a call and reads back what the session passed in.
 */
#include "security/Ostvsso.h"

#include <gtest/gtest.h>

#include "TestLogger.h"
#include "security/Gssp2Ldap.h"
#include "security/Mechanisms.h"

namespace ostrelda::sec {
namespace {

// Builds an authentication-mechanism parcel: flavor, length, extension flag,
// identifier content, then the property records.
Bytes authMechParcel(const ObjectIdentifier& oid, uint32_t uExtension = 0, const Bytes& properties = {},
                     uint16_t uFlavor = kAuthMechParcelFlavor) {
  // Only the identifier's content is written; its byte count goes in a separate 32-bit field.
  Bytes content = *encodeOidContent(oid);
  Bytes p;
  auto put16 = [&](uint16_t u) { p.push_back(u >> 8); p.push_back(u & 0xFF); };
  auto put32 = [&](uint32_t u) { for (int i = 3; i >= 0; --i) p.push_back(static_cast<uint8_t>(u >> (8 * i))); };
  put16(uFlavor);
  // The 16-bit length counts the 12 fixed bytes (flavor, this length, extension word, identifier
  // length) plus identifier and properties, that is, the whole parcel. A 10-byte identifier with
  // no properties gives 22.
  put16(static_cast<uint16_t>(12 + content.size() + properties.size()));
  put32(uExtension);
  put32(static_cast<uint32_t>(content.size()));
  p.insert(p.end(), content.begin(), content.end());
  p.insert(p.end(), properties.begin(), properties.end());
  return p;
}

// Lays out a 16-bit id, a 16-bit declared length, a fixed word of 1, a 32-bit value, then nExtra
// filler bytes. The declared length is written as passed rather than measured, so rows can make a
// record claim more or fewer bytes than it holds. The usual 12 equals the 8 leading bytes plus the
// value.
Bytes propRecord(uint16_t uId, uint16_t uLength, uint32_t uValue, size_t nExtra = 0) {
  Bytes r = {static_cast<uint8_t>(uId >> 8), static_cast<uint8_t>(uId), static_cast<uint8_t>(uLength >> 8),
             static_cast<uint8_t>(uLength), 0, 0, 0, 1};
  for (int i = 3; i >= 0; --i) r.push_back(static_cast<uint8_t>(uValue >> (8 * i)));
  r.insert(r.end(), nExtra, 0xEE);
  return r;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(AuthMechParcel, GoodAndMalformedParcels) {
  const Bytes qz2 = authMechParcel(oidQz2());
  struct Case {
    const char* pcName;
    Bytes parcel;
    uint32_t uMajor;
    uint32_t uMinor;
    const char* pcMechs;  // FormatAvailableMechs afterwards
    const char* pcDebug;  // expected DEBUG text, or null
  };
  // A record with id 0x10 and a non-zero value makes the parcel's mechanism the default. A zero
  // value or a leading 0x70 record ends reading, and other ids are skipped by their declared
  // length. A declared length under 12 ends reading, and records are read when the extension word
  // is 1 but ignored when it is 2. Truncation at each fixed field fails with the same status and
  // logs which field was missing.
  const Case kCases[] = {
      {"plain QZ2", qz2, 0, 0, "default= mechs=[QZ2]", "GssAppendCommonMechsList mechname: QZ2"},
      {"other flavor ignored", authMechParcel(oidQz2(), 0, {}, 0xA6), 0, 0, "default= mechs=[]", nullptr},
      {"unknown identifier ignored", authMechParcel({1, 2, 3, 4}), 0, 0, "default= mechs=[]", nullptr},
      {"default mechanism", authMechParcel(oidKrb5(), 1, propRecord(0x10, 12, 1)), 0, 0, "default=KRB5 mechs=[KRB5]",
       nullptr},
      {"default with value 0 stops reading",
       authMechParcel(oidKrb5(), 1, concat({propRecord(0x10, 12, 0), propRecord(0x10, 12, 1)})), 0, 0,
       "default= mechs=[KRB5]", nullptr},
      {"nego record first stops reading",
       authMechParcel(oidLdap(), 1, concat({propRecord(0x70, 12, 1), propRecord(0x10, 12, 1)})), 0, 0,
       "default= mechs=[LDAP]", nullptr},
      {"other records skipped", authMechParcel(oidJwt(), 1, concat({propRecord(0x20, 16, 1, 4), propRecord(0x10, 12, 7)})),
       0, 0, "default=JWT mechs=[JWT]", nullptr},
      {"record shorter than 12 skips the rest",
       authMechParcel(oidJwt(), 1, concat({propRecord(0x20, 4, 1), propRecord(0x10, 12, 7)})), 0, 0,
       "default= mechs=[JWT]", nullptr},
      {"properties ignored without the flag", authMechParcel(oidJwt(), 2, propRecord(0x10, 12, 7)), 0, 0,
       "default= mechs=[JWT]", nullptr},
      {"empty", {}, 0xD0000, 0x4B1, "default= mechs=[]",
       "GssAppendCommonMechsList failed: The input authentication mechanism parcel is empty."},
      {"one byte", {0x00}, 0xD0000, 0x4B1, "default= mechs=[]",
       "Unable to retrieve the parcel flavor contained in the authentication mechanism parcel."},
      {"no length", {0x00, 0xA7, 0x00}, 0xD0000, 0x4B1, "default= mechs=[]",
       "Unable to retrieve the authentication mechanism parcel's length."},
      {"no flag", {0x00, 0xA7, 0x00, 0x10, 0, 0, 0}, 0xD0000, 0x4B1, "default= mechs=[]",
       "Unable to retrieve the mechanism configuration extension contained in the authentication mechanism parcel."},
      {"no identifier length", {0x00, 0xA7, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0}, 0xD0000, 0x4B1, "default= mechs=[]",
       "Unable to retrieve the length of the mechanism OID contained in the authentication mechanism parcel."},
      {"identifier overruns", Bytes(qz2.begin(), qz2.end() - 1), 0xD0000, 0x4B1, "default= mechs=[]",
       "Unable to retrieve the mechanism OID contained in the authentication mechanism parcel."},
      {"huge identifier length", {0x00, 0xA7, 0x00, 0x10, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x2A}, 0xD0000, 0x4B1,
       "default= mechs=[]", "Unable to retrieve the mechanism OID"},
      {"bad identifier", {0x00, 0xA7, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 2, 0x2A, 0x86}, 0xD0000, 0, "default= mechs=[]",
       "Unable to unmarshal the mechanism OID."},
      {"empty identifier", {0x00, 0xA7, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}, 0xD0000, 0, "default= mechs=[]",
       "Unable to unmarshal the mechanism OID."},
      {"short property record keeps the mechanism", concat({authMechParcel(oidQz2(), 1), Bytes{0, 0x10, 0}}), 0xD0000,
       0x4B1, "default= mechs=[QZ2]", "(err: unexpected EOF)."},
  };
  // A fresh session and logger per row keep mechanisms and log lines from carrying over.
  for (const Case& c : kCases) {
    testing::CaptureLogger logger;
    auto session = NewOstvsso(&logger);
    QzgssStatus st = session->GssAppendCommonMechsList(c.parcel);
    EXPECT_EQ(st.Major, c.uMajor) << c.pcName;
    EXPECT_EQ(st.Minor, c.uMinor) << c.pcName;
    EXPECT_EQ(static_cast<bool>(st.Err), c.uMajor != 0) << c.pcName;
    if (st.Err) {
      // The error text opens with exactly what formatQzgssStatusErrOnly prints for the same
      // status.
      EXPECT_EQ(st.Err.text().rfind(formatQzgssStatusErrOnly(st), 0), 0u) << c.pcName;
    }
    // The list is checked on failure too, because a failing parcel may already have added its
    // mechanism, as the last row shows.
    EXPECT_EQ(session->FormatAvailableMechs(), c.pcMechs) << c.pcName;
    if (c.pcDebug) {
      EXPECT_TRUE(logger.contains(c.pcDebug)) << c.pcName << "\n" << logger.all();
    }
  }
}

// Grows the identifier one arc at a time until its content reaches 128 bytes. The parcel's fields
// are consistent, yet the call fails with minor 0 and a nested cause.
TEST(AuthMechParcel, IdentifierOfOneHundredTwentyEightBytesNeverDecodes) {
  ObjectIdentifier oid{1, 3};
  while (encodeOidContent(oid)->size() < 128) oid.push_back(1);
  auto session = NewOstvsso(nullptr);
  QzgssStatus st = session->GssAppendCommonMechsList(authMechParcel(oid));
  EXPECT_EQ(st.Major, kMajorFailure);
  EXPECT_EQ(st.Minor, 0u);
  EXPECT_NE(st.Err.text().find("\nCaused by "), std::string::npos);
}

// Repeated announcements add a name only once, and the list prints in name order: QZ2, KRB5, QZ2,
// JWT gives JWT KRB5 QZ2.
TEST(AuthMechParcel, EachNameOnceInOrder) {
  auto session = NewOstvsso(nullptr);
  for (const ObjectIdentifier* p : {&oidQz2(), &oidKrb5(), &oidQz2(), &oidJwt()}) {
    ASSERT_EQ(session->GssAppendCommonMechsList(authMechParcel(*p)).Major, 0u);
  }
  EXPECT_EQ(session->FormatAvailableMechs(), "default= mechs=[JWT KRB5 QZ2]");
}

// A mechanism whose statuses the test chooses; plugged in under the KRB5 name.
struct FakeScript {
  // A default-constructed status counts as success here, so setting one field makes only that fake
  // call fail.
  QzgssStatus configure, acquire, init, wrap, unwrap, del, release;
  // Tells the session whether to append the mechanism trailer to the output token.
  bool bNeedTrailer = true;
  // Returned by every init-context call, failing ones included; the session hands it through even
  // on failure.
  Bytes out = {0xAA, 0xBB};
  // What the session handed over.
  std::string sDesiredName, sTargetName, sMechName;
  int nCredUsage = -1;
  // Counts init-context calls.
  int nCalls = 0;
};
// makeFake builds FakeMech without arguments, so scripted results and recorded arguments are
// shared through this global; SetUp resets it.
FakeScript g_script;

class FakeMech : public gssp {
 public:
  // Records the mechanism, usage and desired name, and writes 77 to the output value.
  QzgssStatus gsspAcquireCred(const std::string& sMech, int nUsage, const std::string& sName, uint32_t* pu) override {
    g_script.sMechName = sMech;
    g_script.nCredUsage = nUsage;
    g_script.sDesiredName = sName;
    *pu = 77;
    return g_script.acquire;
  }
  QzgssStatus gsspConfigure() override { return g_script.configure; }
  QzgssStatus gsspDeleteContext() override { return g_script.del; }
  // Reports itself as KRB5, so the session uses the KRB5 trailer and entry for this fake.
  const mechanismInfo& gsspGetMechInfo() const override { return krb5MechInfo(); }
  // Each round writes flags 0x3F and 99 to the outputs, records the target name and hands back
  // g_script.out.
  QzgssStatus gsspInitSecContext(const std::string& sTarget, ByteView, uint32_t* puFlags, uint32_t* puTime,
                                 bool* pbTrailer, Bytes* pOut) override {
    ++g_script.nCalls;
    g_script.sTargetName = sTarget;
    *puFlags = 0x3F;
    *puTime = 99;
    *pbTrailer = g_script.bNeedTrailer;
    *pOut = g_script.out;
    return g_script.init;
  }
  bool gsspIsEstablished() const override { return false; }
  QzgssStatus gsspReleaseCred() override { return g_script.release; }
  // Echoes its input and fixes conf to 1 and QOP to 3, so callers can compare output with input.
  QzgssStatus gsspUnwrap(ByteView in, int* pn, uint32_t* pu, Bytes* pOut) override {
    *pOut = Bytes(in.begin(), in.end());
    *pn = 1;
    *pu = 3;
    return g_script.unwrap;
  }
  QzgssStatus gsspWrap(int, uint32_t, ByteView in, int* pn, Bytes* pOut) override {
    *pOut = Bytes(in.begin(), in.end());
    *pn = 1;
    return g_script.wrap;
  }
  std::string toString() const override { return "fake"; }
};

// Matches the factory signature that setMechanismFactory takes; logger and mechanism info are
// ignored.
std::unique_ptr<gssp> makeFake(QzgssLogger*, const mechanismInfo&) { return std::make_unique<FakeMech>(); }

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Factories are set up first, so the saved KRB5 entry is the real one that TearDown puts back
    // for later tests.
    initMechanismFactories();
    m_prevKrb5 = mechanismFactory("KRB5");
    setMechanismFactory("KRB5", makeFake);
    g_script = FakeScript();
    // Continue-needed is the usual answer to a first round; GssCall reports it unchanged.
    g_script.init = QzgssStatus{kMajorContinueNeeded, 0, Error()};
    session = NewOstvsso(&logger);
    // Only KRB5 and QZ2 are announced, so only these names pass GssInit's check that the server
    // offered them.
    ASSERT_EQ(session->GssAppendCommonMechsList(authMechParcel(oidKrb5())).Major, 0u);
    ASSERT_EQ(session->GssAppendCommonMechsList(authMechParcel(oidQz2())).Major, 0u);
  }
  void TearDown() override { setMechanismFactory("KRB5", m_prevKrb5); }

  // Sets mechanism and logon data, then runs GssInit, which is expected to overwrite the 123
  // planted in the maximum with 0.
  QzgssStatus init(const char* pcMech, const char* pcData, const char* pcHost = "db.example",
                   const char* pcUser = "", const char* pcPassword = "") {
    EXPECT_EQ(session->GssSetUserMechInfo(pcMech, pcData).Major, 0u);
    uint32_t uMax = 123;
    QzgssStatus st = session->GssInit(pcHost, pcUser, pcPassword, &uMax);
    EXPECT_EQ(uMax, 0u);
    return st;
  }

  testing::CaptureLogger logger;
  std::unique_ptr<Ostvsso> session;
  MechanismFactoryFn m_prevKrb5 = nullptr;
};

// With no successful GssInit there is no context. Every forwarding call therefore fails with the
// null-context minor, and its text starts with the status lines followed by a location after " at
// ".
TEST_F(SessionTest, OperationsBeforeInitNeedAContext) {
  Bytes out;
  int nConf = 0;
  uint32_t uQop = 0;
  const Bytes in = {1, 2, 3};
  QzgssStatus statuses[] = {session->GssCall({}, &out), session->GssWrap(1, 0, in, &nConf, &out),
                            session->GssUnwrap(in, &nConf, &uQop, &out), session->GssTerm()};
  for (const QzgssStatus& st : statuses) {
    EXPECT_EQ(st.Major, kMajorFailure);
    EXPECT_EQ(st.Minor, kMinorNullContext);
    EXPECT_EQ(st.Err.text().rfind("majorStatus=851968 (0xD0000) [Failure]minorStatus=3774873867 (0xE100010B) ERROR: "
                                  "Invalid or null security context.\n at ",
                                  0),
              0u);
  }
}

TEST_F(SessionTest, InitRefusesMechanismsTheServerDidNotAnnounce) {
  // LDAP is registered but was never announced by a parcel, so it is refused just like unknown and
  // empty names, and no context is created.
  for (const char* pcMech : {"LDAP", "FOO", "NONE", ""}) {
    QzgssStatus st = init(pcMech, "");
    EXPECT_EQ(st.Major, kMajorSessionInit) << pcMech;
    EXPECT_EQ(st.Minor, 0u);
    EXPECT_TRUE(st.Err);
    Bytes out;
    EXPECT_EQ(session->GssCall({}, &out).Minor, kMinorNullContext) << "no context was created";
  }
  EXPECT_TRUE(logger.contains("majorStatus=1215 (0x4BF) [Successful][Continue needed]"));
}

// LDAP is announced but its factory is cleared, so context creation fails. That failure's minor
// surfaces under the session-init major, and its message becomes a cause. The real factory is
// restored at the end because factories are global.
TEST_F(SessionTest, InitOfAnnouncedMechanismWithoutConstructor) {
  ASSERT_EQ(session->GssAppendCommonMechsList(authMechParcel(oidLdap())).Major, 0u);
  setMechanismFactory("LDAP", nullptr);
  QzgssStatus st = init("ldap", "");
  EXPECT_EQ(st.Major, kMajorSessionInit);
  EXPECT_EQ(st.Minor, 0xE1000066u);
  EXPECT_NE(st.Err.text().find("Caused by newSecContext() mechanism ldap is not available"), std::string::npos);
  EXPECT_TRUE(logger.contains("GssInit: Failed to create security context for mech = ldap"));
  setMechanismFactory("LDAP", newLdapMech);
}

// A failing configure is wrapped: the major becomes the session-init one, the minor is kept, and
// the mechanism's status and error both appear as causes. A failing acquire, by contrast, passes
// its major and minor straight through.
TEST_F(SessionTest, ConfigureAndAcquireFailures) {
  g_script.configure = qzgssFail(0x70000, 0xE3000215, Error::make("mech says no"));
  QzgssStatus st = init("KRB5", "");
  EXPECT_EQ(st.Major, kMajorSessionInit);
  EXPECT_EQ(st.Minor, 0xE3000215u);
  EXPECT_NE(st.Err.text().find("Caused by majorStatus=458752 (0x70000)"), std::string::npos) << st.Err.text();
  EXPECT_NE(st.Err.text().find("Caused by mech says no"), std::string::npos);

  // Resetting the script lets configure succeed, so the acquire step is reached.
  g_script = FakeScript();
  g_script.acquire = qzgssFail(0x70000, 0xE3000226, Error::make("no ticket"));
  st = init("KRB5", "");
  EXPECT_EQ(st.Major, 0x70000u);
  EXPECT_EQ(st.Minor, 0xE3000226u);
  EXPECT_NE(st.Err.text().find("Caused by no ticket"), std::string::npos);
  // Credentials are requested for initiating a context.
  EXPECT_EQ(g_script.nCredUsage, kCredInitiate);
  EXPECT_TRUE(logger.contains("GssInit: status.Major = 458752, status.Minor = 3808428582"));
}

TEST_F(SessionTest, CredentialNameAndTargetName) {
  struct Case {
    const char* pcMech;
    const char* pcData;
    const char* pcHost;
    const char* pcUser;
    const char* pcPassword;
    const char* pcDesiredName;
    const char* pcTarget;
  };
  // With a user, the desired name is the getSPN form of user, password and logon data. With an
  // empty user it is the logon data alone, and with neither it is empty. The mechanism name
  // reaches the fake exactly as given, spaces and case included, and the target is the fixed
  // prefix plus the host, or empty when the host is empty.
  const Case kCases[] = {
      {"KRB5", "user=u2", "db.example", "\"al\"\"ice\"", "\"p@ss\"", "\"al\"\"ice@@p\\@ss\" user=u2",
       "OSTRELDA/db.example"},
      {" krb5 ", "profile=x", "", "", "\"pw\"", "profile=x", ""},
      {"KRB5", "", "h", "", "", "", "OSTRELDA/h"},
  };
  for (const Case& c : kCases) {
    g_script = FakeScript();
    g_script.init = QzgssStatus{kMajorContinueNeeded, 0, Error()};
    // Clears captured lines so each row's log checks see only its own calls.
    logger.m_lines.clear();
    ASSERT_EQ(init(c.pcMech, c.pcData, c.pcHost, c.pcUser, c.pcPassword).Major, 0u) << c.pcDesiredName;
    EXPECT_EQ(g_script.sDesiredName, c.pcDesiredName);
    EXPECT_EQ(g_script.sMechName, c.pcMech);
    Bytes out;
    ASSERT_EQ(session->GssCall({}, &out).Major, kMajorContinueNeeded);
    EXPECT_EQ(g_script.sTargetName, c.pcTarget);
    // Neither the password nor the logon data reach the log.
    EXPECT_FALSE(logger.contains("p@ss"));
    if (*c.pcData) {
      EXPECT_FALSE(logger.contains(c.pcData));
    }
    // The log notes an uninitialized desired name exactly when that name is empty.
    EXPECT_EQ(std::string(c.pcDesiredName).empty(), logger.contains("GssInit: desiredName not initialized"));
  }
}

TEST_F(SessionTest, TokenRoundAppendsTrailerAndTranslatesFailures) {
  ASSERT_EQ(init("KRB5", "").Major, 0u);
  Bytes out;
  QzgssStatus st = session->GssCall({}, &out);
  EXPECT_EQ(st.Major, kMajorContinueNeeded);
  // The fake asked for a trailer, so the KRB5 trailer follows its two output bytes.
  const Bytes kExpected = {0xAA, 0xBB, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01,
                           0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x11, 0x01};
  EXPECT_EQ(out, kExpected);
  EXPECT_FALSE(logger.contains("Initial token with trailer"));  // KRB5 tokens are not dumped

  g_script.bNeedTrailer = false;
  // A mechanism's defective-token failure is reported under the failure major, keeping the
  // mechanism's minor, with its status and error as causes. The fake's output is still returned.
  g_script.init = qzgssFail(kMajorDefectiveToken, 0xE3000226, Error::make("mech detail"));
  st = session->GssCall(Bytes{1}, &out);
  EXPECT_EQ(st.Major, kMajorFailure);
  EXPECT_EQ(st.Minor, 0xE3000226u);
  const std::string& s = st.Err.text();
  EXPECT_EQ(s.rfind("majorStatus=851968 (0xD0000) [Failure]minorStatus=3808428582 (0xE3000226) ", 0), 0u) << s;
  EXPECT_NE(s.find("\nCaused by majorStatus=589824 (0x90000) [Defective token]"), std::string::npos) << s;
  EXPECT_NE(s.find("\nCaused by mech detail"), std::string::npos);
  EXPECT_EQ(out, g_script.out);

  // A complete status from the mechanism becomes major 0, with its minor passed through.
  g_script.init = QzgssStatus{kMajorComplete, 7, Error()};
  st = session->GssCall(Bytes{1}, &out);
  EXPECT_EQ(st.Major, 0u);
  EXPECT_EQ(st.Minor, 7u);
}

TEST_F(SessionTest, WrapUnwrapAndTermPassStatusesOn) {
  ASSERT_EQ(init("KRB5", "").Major, 0u);
  Bytes out;
  int nConf = 0;
  uint32_t uQop = 0;
  const Bytes in = {5, 6};
  EXPECT_EQ(session->GssWrap(1, 0, in, &nConf, &out).Major, 0u);
  EXPECT_EQ(out, in);
  // The session must supply an error of its own because the mechanism gave none.
  g_script.unwrap = QzgssStatus{kMajorFailure, 0xE3000227, Error()};  // a mechanism failing without an error
  QzgssStatus st = session->GssUnwrap(in, &nConf, &uQop, &out);
  EXPECT_EQ(st.Major, kMajorFailure);
  EXPECT_EQ(st.Minor, 0xE3000227u);
  EXPECT_TRUE(st.Err) << "a failure always carries an error";

  // A failing delete does not stop the release; the release's status is returned.
  g_script.del = qzgssFail(kMajorFailure, 1);
  EXPECT_EQ(session->GssTerm().Major, 0u);
  g_script.release = qzgssFail(kMajorNoCred, 2);
  EXPECT_EQ(session->GssTerm().Major, kMajorNoCred);  // the context is kept: a second term repeats the release
}

TEST_F(SessionTest, SettersAndQueries) {
  // kMaxLogonDataLength is inclusive: that many bytes are accepted, and one more is refused with
  // the logon-data major.
  EXPECT_EQ(session->GssSetUserMechInfo("QZ2", std::string(kMaxLogonDataLength, 'x')).Major, 0u);
  QzgssStatus st = session->GssSetUserMechInfo("LDAP", std::string(kMaxLogonDataLength + 1, 'x'));
  EXPECT_EQ(st.Major, kMajorSessionLogonData);
  EXPECT_EQ(st.Minor, 0u);
  EXPECT_TRUE(st.Err);
  std::string sName;
  EXPECT_EQ(session->GssGetActualMechName(&sName).Major, 0u);
  EXPECT_EQ(sName, "LDAP");  // the name is stored even when the data is refused

  // These three character-set values are accepted; 5 is refused with the character-set major.
  for (uint8_t by : {kMechCharSetDefault, kMechCharSetUtf16, kMechCharSetUtf8}) {
    EXPECT_EQ(session->GssSetMechCharSet(by).Major, 0u);
  }
  st = session->GssSetMechCharSet(5);
  EXPECT_EQ(st.Major, kMajorSessionCharSet);
  EXPECT_EQ(st.Minor, 0u);
  EXPECT_TRUE(st.Err);
  EXPECT_EQ(session->GssSetGtwNegomechLevel(3).Major, 0u);

  struct Case {
    const char* pcName;
    bool bGen;
  };
  // GssGenCredFromLogon follows the registry flag for the normalized stored name, so " qz2" and
  // "jwt" resolve and an unknown name gives false.
  for (const Case& c : {Case{"QZ2", false}, Case{" qz2", false}, Case{"LDAP", true}, Case{"jwt", true},
                        Case{"KRB5", true}, Case{"QZNEGO", true}, Case{"FOO", false}}) {
    session->GssSetUserMechInfo(c.pcName, "");
    EXPECT_EQ(session->GssGenCredFromLogon(), c.bGen) << c.pcName;
  }
  EXPECT_TRUE(logger.contains("> enter GssSetUserMechInfo ostvssoSecurity:0x"));
  EXPECT_TRUE(logger.contains("< leave GssSetUserMechInfo ostvssoSecurity:0x"));
  EXPECT_TRUE(logger.contains("GssSetUserMechInfo: userLgnMechName = LDAP"));
  // The long run of x's from the logon data never reaches the log.
  EXPECT_FALSE(logger.contains("xxxx"));
}

}  // namespace
}  // namespace ostrelda::sec
