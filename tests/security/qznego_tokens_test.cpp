// The QZNEGO token codec: entries, the first token and the response token as
// byte tables, and the refusals of malformed database tokens.
#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "CryptoFixture.h"
#include "security/Mechanisms.h"
#include "security/QznegoTokens.h"

namespace ostrelda::sec {
namespace {

using testing::unhex;

// The KRB5 OID content as hex, nine bytes; it is spliced into expected and input tokens.
const char* const kKrb5Oid = "2A864886F712010202";

// Builds a KRB5 entry with state and reason both Available, checking that each setter succeeds.
// bToken adds an empty mechanism token, which still encodes as an element of its own: the first
// two encoding cases differ only by it.
negMech krb5Entry(bool bToken) {
  negMech m;
  m.setMechType(oidKrb5());
  EXPECT_EQ(m.setNegMechState(kNegMechAvailable).Major, 0u);
  EXPECT_EQ(m.setNegMechReason(kReasonAvailable).Major, 0u);
  if (bToken) m.setMechToken({});
  return m;
}

// Each object's encoder output is compared with a fixed hex string. A field is written only when
// it has been set.
TEST(QznegoTokens, EncodedBytes) {
  negMech full = krb5Entry(false);
  full.setMajorStatus(0xD0000);
  full.setMinorStatus(0xE3000414);
  full.setMinorText("no");
  full.setMechToken({0xAA, 0xBB});
  // An empty single-sign-on ID is still written, like the empty token.
  full.setSsoAuthID("");
  negMech zero = krb5Entry(false);
  // Major status 0 is written too, as a single zero byte in line with minimalUintBytes.
  zero.setMajorStatus(0);
  negTokenInit init;
  ASSERT_EQ(init.setNegState(kNegIncomplete).Major, 0u);
  // These flags are set directly with no values, so the token shows what the encoder does with a
  // set flag whose value is empty.
  init.m_bIsAuthenticationIDSet = true;
  init.m_bIsSSOSet = true;
  init.m_nIsSSO = 1;
  negTokenInit emptyInit;
  // The state is assigned directly here, without going through setNegState's range check.
  emptyInit.m_nNegState = kNegIncomplete;
  emptyInit.m_bIsUserNameSet = emptyInit.m_bIsProfilenameSet = true;
  emptyInit.m_sUserName = "u";
  emptyInit.m_sProfileName = "pr";
  negTokenResp resp;
  resp.m_nNegState = kNegIncomplete;
  // Entry tables are keyed by the OID's string form.
  resp.m_negMechHashTable->put(oidToString(oidKrb5()), krb5Entry(true));
  negTokenResp selected;
  selected.m_nNegState = kNegCompleted;
  selected.m_bIsNegMechSelected = selected.m_bIsNegPolicyApplied = true;
  selected.m_negMechSelected = oidLdap();
  selected.m_nNegPolicyApplied = 3;
  // Dereferenced without a check: the LDAP OID is expected to encode.
  const Bytes ldapOid = *encodeOidContent(oidLdap());
  init.m_negMechHashTable->put(oidToString(oidKrb5()), krb5Entry(true));

  // Each case pairs an encoder's output with expected hex. An entry with no OID must encode to no
  // bytes at all, and the selected-mechanism field is built from encodeOidContent's own bytes.
  const struct {
    const char* pcName;
    Bytes got;
    std::string sHex;
  } cases[] = {
      {"entry, state and reason, empty token", krb5Entry(true).encodeNegMech(),
       std::string("E013C009") + kKrb5Oid + "C10101C20101C600"},
      {"entry without token", krb5Entry(false).encodeNegMech(), std::string("E011C009") + kKrb5Oid + "C10101C20101"},
      {"entry with every field", full.encodeNegMech(),
       std::string("E027C009") + kKrb5Oid + "C10101C20101C3030D0000C40500E3000414C5026E6FC602AABBC700"},
      {"major status 0", zero.encodeNegMech(), std::string("E014C009") + kKrb5Oid + "C10101C20101C30100"},
      {"entry without OID", negMech().encodeNegMech(), ""},
      {"single-sign-on first token", init.encodeNegTokenInit(),
       std::string("E01FE015E013C009") + kKrb5Oid + "C10101C20101C600C10102C200C30101"},
      {"first token without entries", emptyInit.encodeNegTokenInit(), "E00CE000C10102C40175C5027072"},
      {"client response", resp.encodeNegTokenResp(),
       std::string("E11AE015E013C009") + kKrb5Oid + "C10101C20101C600C10102"},
      {"response with selection and policy", selected.encodeNegTokenResp(),
       "E114E000C10101C20A" + fmt::format("{:02X}", fmt::join(ldapOid, "")) + "C30103"},
  };
  // unhex turns the expected hex into bytes; pcName labels a failing case.
  for (const auto& c : cases) EXPECT_EQ(c.got, unhex(c.sHex)) << c.pcName;
  // The selected OID comes back as encoded content only when a selection is set; with no selection
  // it comes back empty.
  EXPECT_EQ(selected.getNegMechSelectedAsBytes(), ldapOid);
  EXPECT_TRUE(resp.getNegMechSelectedAsBytes().empty());
}

// minimalUintBytes gives the shortest big-endian form and adds a leading zero byte when the first
// byte's top bit is set (0x80 gives 00 80, 0xE3000414 gives 00 E3 00 04 14). The 64-bit maximum,
// however, comes out as eight FF bytes with no zero byte.
TEST(QznegoTokens, MinimalIntegers) {
  const struct {
    uint64_t u;
    const char* pcHex;
  } cases[] = {{0, "00"}, {0x7F, "7F"}, {0x80, "0080"}, {0xD0000, "0D0000"}, {0xE3000414, "00E3000414"},
               {0xFFFFFFFFFFFFFFFF, "FFFFFFFFFFFFFFFF"}};
  for (const auto& c : cases) EXPECT_EQ(minimalUintBytes(c.u), unhex(c.pcHex)) << c.pcHex;
}

// One entry element with the given inner elements.
Bytes entry(const std::string& sInner) { return makeASN1Value(0xE0, unhex(sInner)); }

// The OID element as it appears inside entries: the prefix followed by the nine OID bytes.
const std::string kOidElement = std::string("C009") + kKrb5Oid;

// Each element is parsed, then decoded as an entry. A uMinor of 0 means success, and then the type
// must be KRB5. Otherwise the major status must be kMajorFailure and the minor must be uMinor,
// unless uMinor is 0xFFFFFFFF, which checks failure only. pcCause, when given, must appear in the
// error text.
TEST(QznegoTokens, DecodeEntries) {
  const struct {
    const char* pcName;
    Bytes element;
    uint32_t uMinor;  // 0: success
    const char* pcCause;
  } cases[] = {
      {"OID and state", entry(kOidElement + "C10101"), 0, nullptr},
      {"every field", entry(kOidElement + "C10103C20104C3030D0000C40500E3000414C5026E6FC602AABBC700"), 0, nullptr},
      {"state 0", entry(kOidElement + "C10100"), kMinorQznegoBadState, "NegMech state is invalid"},
      {"state 4", entry(kOidElement + "C10104"), kMinorQznegoBadState, nullptr},
      {"empty state", entry(kOidElement + "C100"), kMinorQznegoBadState, nullptr},
      {"reason 10", entry(kOidElement + "C10101C2010A"), kMinorQznegoBadReason, "NegMechReason is invalid"},
      {"empty major status", entry(kOidElement + "C10101C300"), kMinorQznegoIntInvalid, nullptr},
      {"no state", entry(kOidElement), kMinorAsn1TagNotFound, "Mechanism state tag not found"},
      {"no OID", entry("C10101"), kMinorAsn1TagNotFound, "Mechanism type tag not found"},
      {"bad OID", entry("C00180C10101"), 0xFFFFFFFF, nullptr},
      {"tag 8 inside", entry(kOidElement + "C10101C800"), kMinorAsn1TagInvalid, nullptr},
      {"constructed inside", entry(kOidElement + "C10101E100"), kMinorAsn1TagInvalid, nullptr},
      {"entry of tag 1", makeASN1Value(0xE1, unhex(kOidElement + "C10101")), kMinorAsn1TagInvalid, nullptr},
      {"primitive entry", makeASN1Value(0xC0, unhex("C10101")), kMinorAsn1TagInvalid, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<asn1Value> v;
    // readASN1Values returns false when it has parsed; v[0] is then the entry element.
    ASSERT_FALSE(readASN1Values(c.element, &v)) << c.pcName;
    negMech m;
    QzgssStatus st = m.decodeNegMech(v[0]);
    if (c.uMinor == 0) {
      EXPECT_EQ(st.Major, 0u) << c.pcName << st.Err.text();
      EXPECT_EQ(m.m_mechType, oidKrb5());
      EXPECT_EQ(m.getNegMechOidName(), "KRB5");
      continue;
    }
    EXPECT_EQ(st.Major, kMajorFailure) << c.pcName;
    if (c.uMinor != 0xFFFFFFFF) {
      EXPECT_EQ(st.Minor, c.uMinor) << c.pcName;
    }
    if (c.pcCause) {
      EXPECT_NE(st.Err.text().find(c.pcCause), std::string::npos) << c.pcName;
    }
  }

  // Every field read back; status integers of other lengths.
  const struct {
    const char* pcBody;
    uint32_t u;
  } ints[] = {{"05", 5}, {"0102", 0x102}, {"00E3000414", 0xE3000414}, {"0000000102", 0x102},
              {"E3000414FF", 0xE3000414}, {"010203040506", 0x01020304}};
  // Each body becomes the minor-status element of an otherwise fixed entry. The expected values
  // show leading zero bytes dropped ("0000000102" gives 0x102) and, beyond four bytes, only the
  // first four kept ("010203040506" gives 0x01020304).
  for (const auto& i : ints) {
    // The element's length is written as half the body's hex length, in two hex digits.
    Bytes element = entry(kOidElement + "C10102C2010" + "9" + "C4" + fmt::format("{:02X}", strlen(i.pcBody) / 2) +
                          i.pcBody + "C6024142C70141");
    std::vector<asn1Value> v;
    ASSERT_FALSE(readASN1Values(element, &v));
    negMech m;
    ASSERT_EQ(m.decodeNegMech(v[0]).Major, 0u) << i.pcBody;
    EXPECT_EQ(m.m_uMinorStatus, i.u) << i.pcBody;
    // Only the minor-status flag is set; the major status and text flags stay false because those
    // elements are absent.
    EXPECT_TRUE(m.m_bIsMinorStatusSet && !m.m_bIsMajorStatusSet && !m.m_bIsMinorTextSet);
    EXPECT_EQ(m.m_nMechState, kNegMechSelected);
    EXPECT_EQ(m.m_nMechReason, kReasonAuthorizationRequired);
    EXPECT_EQ(m.m_abyMechToken, Bytes({0x41, 0x42}));
    EXPECT_EQ(m.m_sSsoAuthID, "A");
  }
}

// Wraps the inner hex in the outer element of a response token.
Bytes response(const std::string& sInner) { return makeASN1Value(0xE1, unhex(sInner)); }

TEST(QznegoTokens, DecodeResponses) {
  // A KRB5 entry with only its state, reused as a list item.
  const std::string sEntry = "E00E" + kOidElement + "C10101";
  // The LDAP entry's OID bytes come from encodeOidContent, so the input always matches the
  // encoder; its state decodes as Rejected.
  const std::string sLdapEntry = "E00F" + std::string("C00A") + [] {
    std::string s;
    const Bytes content = *encodeOidContent(oidLdap());
    for (uint8_t b : content) s += fmt::format("{:02X}", b);
    return s;
  }() + "C10103";
  // nCount is the number of table entries left after decoding, success or failure. "state 5" keeps
  // 1, so entries are stored before the token's state is checked.
  const struct {
    const char* pcName;
    Bytes token;
    uint32_t uMinor;  // 0: success
    const char* pcCause;
    int nCount;
  } cases[] = {
      {"list and state", response("E010" + sEntry + "C10101"), 0, nullptr, 1},
      {"two entries, selection, policy, extra element after",
       [&] {
         Bytes t = response("E021" + sEntry + sLdapEntry + "C10102C209" + kKrb5Oid + "C30107");
         // Bytes after the outer element are expected to be ignored, not refused.
         Bytes extra = unhex("0500");
         t.insert(t.end(), extra.begin(), extra.end());
         return t;
       }(),
       0, nullptr, 2},
      {"same OID twice", response("E020" + sEntry + sEntry + "C10104"), 0, nullptr, 2},
      {"state 5", response("E010" + sEntry + "C10105"), kMinorQznegoBadNegState, nullptr, 1},
      {"empty state", response("E000C100"), kMinorQznegoBadNegState, nullptr, 0},
      {"tag 4", response("E000C10101C40101"), kMinorAsn1DecodeType, nullptr, 0},
      {"universal SEQUENCE", unhex("3005E000C10101"), kMinorAsn1TagInvalid, nullptr, 0},
      {"universal inside", response("E000C101010500"), kMinorAsn1ClassInvalid, nullptr, 0},
      {"primitive list", response("C000C10101"), kMinorAsn1TagInvalid, nullptr, 0},
      {"constructed state", response("E000E103C10101"), kMinorAsn1TagInvalid, nullptr, 0},
      {"empty policy", response("E000C10101C300"), kMinorAsn1TagInvalid, nullptr, 0},
      {"bad selected OID", response("E000C10101C20180"), 0xFFFFFFFF, nullptr, 0},
      {"no list", response("C10101"), kMinorAsn1TagNotFound, "Token Response mechanism list tag not found", 0},
      {"no state", response("E000"), kMinorAsn1TagNotFound, "Token Response mechanism state tag not found", 0},
      {"bad entry", response("E005E003C10101C10101"), kMinorAsn1TagNotFound, "Mechanism type tag not found", 0},
      {"cut short", unhex("E10AE000"), kMinorAsn1TagInvalid, nullptr, 0},
      {"empty", {}, kMinorAsn1TagInvalid, nullptr, 0},
  };
  for (const auto& c : cases) {
    negTokenResp r;
    QzgssStatus st = r.decodeNegTokenResp(c.token);
    // The count is checked before the status, so partial results of failing decodes are pinned as
    // well.
    EXPECT_EQ(r.m_negMechHashTable->size(), c.nCount) << c.pcName;
    if (c.uMinor == 0) {
      EXPECT_EQ(st.Major, 0u) << c.pcName << st.Err.text();
      continue;
    }
    EXPECT_EQ(st.Major, kMajorFailure) << c.pcName;
    if (c.uMinor != 0xFFFFFFFF) {
      EXPECT_EQ(st.Minor, c.uMinor) << c.pcName;
    }
    if (c.pcCause) {
      EXPECT_NE(st.Err.text().find(c.pcCause), std::string::npos) << c.pcName;
    }
  }

  // Reads the two-entry token back fully: state, selection, policy 7, and the LDAP entry found by
  // its OID string.
  negTokenResp r;
  const Bytes two = response("E021" + sEntry + sLdapEntry + "C10102C209" + kKrb5Oid + "C30107");
  ASSERT_EQ(r.decodeNegTokenResp(two).Major, 0u);
  EXPECT_EQ(r.m_nNegState, kNegIncomplete);
  EXPECT_TRUE(r.m_bIsNegMechSelected && r.m_bIsNegPolicyApplied);
  EXPECT_EQ(r.m_negMechSelected, oidKrb5());
  EXPECT_EQ(r.m_nNegPolicyApplied, 7);
  const negMech* pLdap = r.m_negMechHashTable->get(oidToString(oidLdap()));
  ASSERT_NE(pLdap, nullptr);
  EXPECT_EQ(pLdap->m_nMechState, kNegMechRejected);
  EXPECT_EQ(pLdap->getNegMechOidName(), "LDAP");
  // The later of two entries with the same OID replaces the earlier one.
  negTokenResp twice;
  ASSERT_EQ(twice.decodeNegTokenResp(response("E020" + sEntry + "E00E" + kOidElement + "C10103" + "C10102")).Major, 0u);
  EXPECT_EQ(twice.m_negMechHashTable->size(), 2);
  EXPECT_EQ(twice.m_negMechHashTable->entries().size(), 1u);
  EXPECT_EQ(twice.m_negMechHashTable->get(oidToString(oidKrb5()))->m_nMechState, kNegMechRejected);
  EXPECT_EQ(twice.m_nNegState, kNegIncomplete);
}

// Out-of-range values are refused with a minor code and text and leave the stored value and its
// set flag unchanged: mechanism states 0, 4 and -1, reasons 0 and 10, negotiation states 0 and 5.
TEST(QznegoTokens, SettersAndNames) {
  negMech m;
  EXPECT_EQ(m.setNegMechState(2).Major, 0u);
  for (int n : {0, 4, -1}) {
    QzgssStatus st = m.setNegMechState(n);
    EXPECT_EQ(st.Minor, kMinorQznegoBadState);
    EXPECT_NE(st.Err.text().find("QZNEGO fails because the state to be changed to is invalid."), std::string::npos);
  }
  EXPECT_EQ(m.m_nMechState, 2);
  for (int n : {0, 10}) EXPECT_EQ(m.setNegMechReason(n).Minor, kMinorQznegoBadReason);
  EXPECT_FALSE(m.m_bIsMechReasonSet);
  negTokenInit init;
  for (int n : {0, 5}) {
    QzgssStatus st = init.setNegState(n);
    EXPECT_EQ(st.Minor, kMinorQznegoBadState);
    EXPECT_NE(st.Err.text().find("Neg state is invalid"), std::string::npos);
  }
  EXPECT_EQ(init.m_nNegState, 0);
  EXPECT_STREQ(negMechStateName(3), "Rejected");
  EXPECT_STREQ(negMechReasonName(7), "Single Sign-On Required");
  // Reason 12 lies outside the known range and gets the name "Invalid".
  EXPECT_STREQ(negMechReasonName(12), "Invalid");
  EXPECT_STREQ(negStateName(4), "Request MIC");
  negMech unknown;
  unknown.setMechType({1, 2, 3});
  EXPECT_EQ(unknown.getNegMechOidName(), "");
  EXPECT_EQ(negMech().getNegMechOidName(), "");
  // An unknown OID has no name, but attaching a context made by newSecContext for "LDAP" makes
  // getNegMechOidName return that mechanism's name.
  std::unique_ptr<gssp> ctx;
  ASSERT_EQ(newSecContext(nullptr, "LDAP", &ctx).Major, 0u);
  unknown.m_mechCtx = std::move(ctx);
  EXPECT_EQ(unknown.getNegMechOidName(), "LDAP");
  // toString prints the mechanism type in dotted form.
  EXPECT_NE(unknown.toString().find("m_mechType: 1.2.3\n"), std::string::npos);
}

}  // namespace
}  // namespace ostrelda::sec
