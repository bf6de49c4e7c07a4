/*
 * Checks the mechanism registry: the trailer bytes each mechanism's buildTrailer produces, and the
 * name and identifier tables present at start-up with each entry's services, rank and credential
 * flag. It also checks the factory newSecContext. The factory trims and upper-cases the requested
 * name before creating a context, and it refuses unknown names with a bad-mechanism status and no
 * context.
 */
#include "security/Mechanisms.h"

#include <gtest/gtest.h>

#include "TestLogger.h"

namespace ostrelda::sec {
namespace {

// Completes an expected trailer by appending the count byte, a four-byte big-endian length and a
// final 0x01. The length covers the whole result, prefix plus these six bytes. A 22-byte prefix
// therefore gets length 28 and yields a 28-byte vector.
std::vector<uint8_t> withLength(std::vector<uint8_t> prefix, uint8_t byCount) {
  uint32_t uLen = static_cast<uint32_t>(prefix.size() + 6);
  prefix.push_back(byCount);
  for (int i = 3; i >= 0; --i) prefix.push_back(static_cast<uint8_t>(uLen >> (8 * i)));
  prefix.push_back(0x01);
  return prefix;
}

TEST(MechanismTrailer, BytesOfEachMechanism) {
  struct Case {
    const mechanismInfo* pInfo;
    std::vector<uint8_t> expected;
  };
  const Case kCases[] = {
      {&krb5MechInfo(), {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x11, 0x01}},
      {&qz2MechInfo(), withLength({0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0xF5, 0x5B, 0x01, 0x02,  // 1.3.6.1.4.1.64219.1.2
                                   0x46, 0x08, 0x00, 0x02, 0x81, 0x00, 0x04, 0x04, 0x04, 0x00},
                                  1)},
      {&ldapMechInfo(), withLength({0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0xF5, 0x5B, 0x01, 0x03,
                                    0x46, 0x08, 0x00, 0x01, 0x81, 0x00, 0x03, 0x00, 0x00, 0x00},
                                   1)},
      {&qznegoMechInfo(), withLength({0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0xF5, 0x5B, 0x02, 0x01}, 0)},
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> trailer;
    // Each trailer is built without a logger and must succeed with the library's success minor.
    QzgssStatus st = c.pInfo->buildTrailer(nullptr, &trailer);
    EXPECT_EQ(st.Major, 0u);
    EXPECT_EQ(st.Minor, kMinorLibSuccess);
    EXPECT_EQ(trailer, c.expected) << c.pInfo->mechName;
  }
}

// The tables are read with no setup, so they are filled before any test runs. There are five
// mechanisms, and QZNEGO negotiates over three of the others in the listed order.
TEST(MechanismRegistry, TablesAfterStartUp) {
  EXPECT_EQ(gMechanisms().size(), 5u);
  ASSERT_EQ(gMechOidsToNames().size(), 5u);
  EXPECT_EQ(gMechOidsToNames().at("1.2.840.113554.1.2.2"), "KRB5");
  EXPECT_EQ(gMechOidsToNames().at("1.3.6.1.4.1.64219.1.2"), "QZ2");
  EXPECT_EQ(gMechOidsToNames().at("1.3.6.1.4.1.64219.1.3"), "LDAP");
  EXPECT_EQ(gMechOidsToNames().at("1.3.6.1.4.1.64219.2.1"), "QZNEGO");
  EXPECT_EQ(gMechOidsToNames().at("1.3.6.1.4.1.64219.2.2"), "JWT");
  EXPECT_EQ(qznegoMechInfo().negotiatedMechs, (std::vector<std::string>{"KRB5", "LDAP", "QZ2"}));
  struct Case {
    const char* pcName;
    uint32_t uServices;
    int nRank;
    bool bGenCred;
  };
  // QZ2 is the only row here whose GenerateCredentialFromLogon flag is false; JWT's services word
  // lacks the low bits the others have.
  for (const Case& c : {Case{"QZ2", 0x3E, 20, false}, Case{"QZNEGO", 0x3E, 10, true}, Case{"LDAP", 0x3E, 70, true},
                        Case{"JWT", 0x3C, 30, true}, Case{"KRB5", 0x3F, 40, true}}) {
    const mechanismInfo* p = findMechanism(c.pcName);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->mechName, c.pcName);
    EXPECT_EQ(p->desiredServices, c.uServices) << c.pcName;
    EXPECT_EQ(p->mechProperties.MechanismRank, c.nRank);
    EXPECT_EQ(p->mechProperties.GenerateCredentialFromLogon, c.bGenCred);
  }
  // findMechanism matches exactly and is case-sensitive, unlike newSecContext, which normalizes
  // the name first.
  EXPECT_EQ(findMechanism("qz2"), nullptr);
}

// Names absent from the registry, the empty name among them, leave the output context null. The
// status text names the mechanism, and the log records the major in decimal, hex and words.
TEST(MechanismFactory, UnknownNamesAreRefused) {
  for (const char* pc : {"NONE", "BROWSER", "", "QZ3"}) {
    testing::CaptureLogger logger;
    std::unique_ptr<gssp> ctx;
    QzgssStatus st = newSecContext(&logger, pc, &ctx);
    EXPECT_EQ(st.Major, kMajorBadMech) << pc;
    EXPECT_EQ(st.Minor, kMinorBadMechIndex);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(st.Err.text().find(std::string("newSecContext() unsupported mechanism ") + pc), std::string::npos);
    EXPECT_TRUE(logger.contains("majorStatus=65536 (0x10000) [Bad mechanism]"));
  }
}

// The factory resolves "  qz2 " to QZ2, while its log line keeps the requested name exactly as
// given, spaces included.
TEST(MechanismFactory, CreatesQz2ContextsWhateverTheCase) {
  testing::CaptureLogger logger;
  std::unique_ptr<gssp> ctx;
  QzgssStatus st = newSecContext(&logger, "  qz2 ", &ctx);
  EXPECT_EQ(st.Major, 0u);
  EXPECT_EQ(st.Minor, 0u);
  EXPECT_FALSE(st.Err);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->gsspGetMechInfo().mechName, "QZ2");
  EXPECT_TRUE(logger.contains("newSecContext() supported mechanism   qz2 "));
}

// Surrounding whitespace, tabs included, is trimmed and letters are upper-cased; a blank name
// becomes empty.
TEST(MechanismFactory, NormalizesNames) {
  EXPECT_EQ(normalizeMechName("  qz2\t"), "QZ2");
  EXPECT_EQ(normalizeMechName("Krb5"), "KRB5");
  EXPECT_EQ(normalizeMechName(" "), "");
}

}  // namespace
}  // namespace ostrelda::sec
