// The client-attributes parcel: item order, text cuts, settings and letters.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "driver/net/Stream.h"
#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "driver/session/ClientAttributes.h"
#include "driver/session/ConParams.h"
#include "driver/session/Config.h"
#include "base/Platform.h"
#include "tests/support/SessionStart.h"

namespace ostrelda {
namespace {

// A stream that only answers its addresses and TLS flag.
class FakeStream : public Stream {
 public:
  FakeStream(std::string sLocal, std::string sRemote, bool bTLS)
      : m_sLocal(std::move(sLocal)), m_sRemote(std::move(sRemote)), m_bTLS(bTLS) {}
  // Every read ends at once with EndOfStream and every write succeeds without sending anything, so
  // these tests use the stream only for the addresses and the TLS flag it reports.
  Result<size_t> read(std::span<uint8_t>) override { return Error::make(ErrorKind::EndOfStream, "EOF"); }
  Error writeAll(std::span<const uint8_t>) override { return {}; }
  void setReadDeadline(NetDeadline) noexcept override {}
  void setWriteDeadline(NetDeadline) noexcept override {}
  void shutdownNow() noexcept override {}
  void close() noexcept override {}
  bool isTLS() const noexcept override { return m_bTLS; }
  std::string localAddr() const override { return m_sLocal; }
  std::string remoteAddr() const override { return m_sRemote; }

 private:
  std::string m_sLocal, m_sRemote;
  bool m_bTLS;
};

// One item as the parcel carries it: a big-endian 2-byte number, a big-endian 2-byte length, then
// the value. For a text the length also counts the 0xBF lead byte, so uLength is sValue.size() +
// 1.
struct Item {
  uint16_t uNumber;
  uint16_t uLength;
  std::string sValue;  // without the 0xBF of a text
};

// Splits the parcel into its items, checking the framing on the way.
std::vector<Item> items(const Bytes& p) {
  std::vector<Item> out;
  EXPECT_EQ(cookedParcelFlavor(p), PCLCLIENTATTRIBUTES);
  EXPECT_EQ(parcelLength(p), p.size());
  size_t i = parcelHeaderLength(p);
  // Each item needs at least its 4-byte head. A tail shorter than that ends the loop, and the
  // final EXPECT_EQ then reports it.
  while (i + 4 <= p.size()) {
    Item it{static_cast<uint16_t>(p[i] << 8 | p[i + 1]), static_cast<uint16_t>(p[i + 2] << 8 | p[i + 3]), {}};
    i += 4;
    std::string s(p.begin() + i, p.begin() + i + it.uLength);
    // Items 32 and 34 carry ports as two raw bytes, 58 carries the protection letter, and 0x7FFF
    // is the empty end item. Every other number is treated as a text whose value starts with 0xBF.
    const bool bText = it.uNumber != 32 && it.uNumber != 34 && it.uNumber != 58 && it.uNumber != 0x7FFF;
    if (bText) {
      EXPECT_GE(it.uLength, 1) << it.uNumber;
      // A text item of length 0 has no lead byte to check. The EXPECT above has already failed,
      // and stopping here leaves i short of the end, so the check after the loop fails as well.
      if (s.empty()) break;
      EXPECT_EQ(static_cast<uint8_t>(s[0]), 0xBF) << it.uNumber;
      s.erase(0, 1);
    }
    it.sValue = s;
    i += it.uLength;
    out.push_back(it);
  }
  // Every byte after the parcel header must belong to some item, with no trailing bytes past the
  // last one.
  EXPECT_EQ(i, p.size());
  return out;
}

// A later item with the same number replaces an earlier one. Indexing the map with a number that
// is absent inserts an empty Item, so a missing item reads as an empty value.
std::map<uint16_t, Item> byNumber(const std::vector<Item>& v) {
  std::map<uint16_t, Item> m;
  for (const Item& it : v) m[it.uNumber] = it;
  return m;
}

ConParams params(const std::string& sExtraJson) {
  // The session layer is started before any parameters are parsed.
  testsupport::startSessionLayer();
  // sExtraJson's keys replace the default host (the parser refuses a key given twice).
  const nlohmann::json j = nlohmann::json::parse(R"({"host":"db.example.com")" + sExtraJson + "}");
  // Parsing and then dumping collapses the repeated key. For example, params(R"(,"host":"x")")
  // hands ParseConParams only {"host":"x"}.
  Result<ConParams> r = ParseConParams(j.dump());
  EXPECT_TRUE(r.ok()) << r.error().text();
  // A failed parse returns default parameters, so the test goes on after the recorded failure
  // instead of crashing.
  return r.ok() ? std::move(*r) : ConParams{};
}

Bytes compose(const ConParams& p, const config& cfg, const Stream* pSocket, std::string_view sCert = "",
              std::string_view sConnected = "", bool bBrowser = false) {
  // The arguments go into the request in this order: parameters, config, socket, certificate
  // status, connected host name, browser flag.
  Result<Bytes> r = composeClientAttributesParcel({p, cfg, pSocket, sCert, sConnected, bBrowser});
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Bytes{};
}

TEST(ClientAttributes, OrderAndDefaults) {
  const ConParams p = params("");
  FakeStream sock("10.1.2.3:50000", "[::1]:1025", false);
  const Bytes parcel = compose(p, config{}, &sock);
  const std::vector<Item> v = items(parcel);
  std::vector<uint16_t> numbers;
  for (const Item& it : v) numbers.push_back(it.uNumber);
  // Items come in ascending number order. 45 is absent because no connected host name is given,
  // and 0x7FFF is always last.
  EXPECT_EQ(numbers, (std::vector<uint16_t>{7, 8, 9, 10, 11, 22, 28, 29, 30, 31, 32, 33, 34, 58, 0x7FFF}));
  auto m = byNumber(v);
  EXPECT_EQ(m[7].sValue, "db.example.com");
  EXPECT_EQ(m[8].sValue, std::to_string(getpid()));
  EXPECT_EQ(m[11].sValue, G_sPlatform);
  EXPECT_EQ(m[22].sValue, G_sRuntime);
  EXPECT_EQ(m[28].sValue, "G");
  EXPECT_EQ(m[29].sValue, getVersionNumber());
  EXPECT_EQ(m[30].sValue.rfind("GO=", 0), 0u);
  // Item 31 is the local address text without its port.
  EXPECT_EQ(m[31].sValue, "10.1.2.3");
  EXPECT_EQ(m[32].uLength, 2);
  // The local port 50000 is 0xC350, sent big-endian as two raw bytes with no lead byte.
  EXPECT_EQ(m[32].sValue, std::string("\xC3\x50", 2));
  // The brackets of the IPv6 remote address are dropped from item 33.
  EXPECT_EQ(m[33].sValue, "::1");
  // The remote port 1025 is 0x0401.
  EXPECT_EQ(m[34].sValue, std::string("\x04\x01", 2));
  EXPECT_EQ(m[58].sValue, "H") << "PREFER on a plain socket without encryptdata";
  EXPECT_EQ(m[0x7FFF].uLength, 0);
  ASSERT_GE(parcel.size(), 4u);
  // The end item is number 0x7FFF with length 0. It fills exactly the last four bytes of the
  // parcel.
  EXPECT_EQ(Bytes(parcel.end() - 4, parcel.end()), (Bytes{0x7F, 0xFF, 0, 0}));
}

TEST(ClientAttributes, SettingsText) {
  config cfg;
  cfg.M_uMultipartParcelAndLOBSupport = 1;
  cfg.M_uSIPResponseSupport = 0;
  cfg.M_sDefaultTransactionSemantics = "A";
  const ConParams p =
      params(R"(,"client_extra":"X=1;","encryptdata":"true","dbs_port":"1025","https_port":"8443","sslmode":"allow")");
  // Here the socket is null, the certificate status is empty (which gives CERT=U) and the browser
  // flag is true (which gives BA=Y). The client_extra text comes before every generated setting.
  const std::string s = composeClientSettingsText({p, cfg, nullptr, "", "", true});
  EXPECT_EQ(s, fmt::format("X=1;GO={};SCS=UTF8;CCS=UTF8;LOB=Y;SIP=N;TM=A;ENC=Y;DP=1025;HP=8443;SSL=2;SSLM=allow;"
                           "CERT=U;BA=Y;",
                           G_sRuntime));
  const ConParams pT = params(R"(,"tmode":"OSTV","lob_support":"false")");
  // tmode OSTV is expected to give TM=T. The default sslmode, PREFER, gives SSL=3. The certificate
  // status "OK" is copied into CERT=OK.
  const std::string sT = composeClientSettingsText({pT, cfg, nullptr, "OK", "", false});
  EXPECT_NE(sT.find(";LOB=N;"), std::string::npos);
  EXPECT_NE(sT.find(";TM=T;"), std::string::npos);
  EXPECT_NE(sT.find(";SSL=3;SSLM=PREFER;CERT=OK;BA=N;"), std::string::npos);
}

TEST(ClientAttributes, TextsAreCutTo500Characters) {
  // 600 ASCII characters of client_extra: the settings text is cut as a whole.
  const ConParams pExtra = params(R"(,"client_extra":")" + std::string(600, 'x') + "\"");
  auto m = byNumber(items(compose(pExtra, config{}, nullptr)));
  // The 600 characters push the whole settings text past 500, so the cut keeps only x's and drops
  // every generated setting after them. The length of 501 counts the lead byte.
  EXPECT_EQ(m[30].sValue, std::string(500, 'x'));
  EXPECT_EQ(m[30].uLength, 501);

  // 499 ASCII characters and one of three bytes: 502 bytes, length field 503.
  const std::string sHost = std::string(499, 'h') + "\xE2\x82\xAC";
  auto m2 = byNumber(items(compose(params(R"(,"host":")" + sHost + "\""), config{}, nullptr)));
  EXPECT_EQ(m2[7].uLength, 503);
  EXPECT_EQ(m2[7].sValue, sHost);
  // The extra 'e' makes the text 501 characters long, so the cut removes exactly that last
  // character.
  auto m3 = byNumber(items(compose(params(R"(,"host":")" + sHost + "e\""), config{}, nullptr)));
  EXPECT_EQ(m3[7].sValue, sHost) << "the 501st character is dropped";

  // Bytes that do not decode count as one character each.
  Bytes b;
  serializeStringAttribute(b, 9, std::string(600, '\xff'));
  // 600 bytes that do not decode give 500 kept bytes, plus a 4-byte head and a 1-byte lead: 505 in
  // all.
  EXPECT_EQ(b.size(), 4u + 1 + 500);
}

TEST(ClientAttributes, ProtectionLetters) {
  struct Case {
    int nLevel;
    bool bTLS;
    bool bEncrypt;
    char c;
  };
  // Each row gives level, TLS, encryptdata and the expected letter. For example, level 3 with no
  // TLS and no encryption gives 'H', the letter the default parameters produce in
  // OrderAndDefaults.
  const Case cases[] = {{6, true, false, 'V'}, {5, true, false, 'C'}, {5, false, true, 'C'}, {4, true, false, 'R'},
                        {3, true, true, 'R'},  {1, false, true, 'E'}, {2, false, false, 'U'}, {3, false, true, 'F'},
                        {3, false, false, 'H'}, {4, false, false, 'H'}};
  for (const Case& c : cases)
    EXPECT_EQ(clientProtectionLetter(c.nLevel, c.bTLS, c.bEncrypt), c.c) << c.nLevel << c.bTLS << c.bEncrypt;

  const ConParams p = params(R"(,"sslmode":"VERIFY-CA")");
  FakeStream tls("127.0.0.1:1", "127.0.0.1:443", true);
  // VERIFY-CA over a TLS stream is expected to give 'C', the same letter as the level 5 TLS row.
  EXPECT_EQ(byNumber(items(compose(p, config{}, &tls)))[58].sValue, "C");
}

TEST(ClientAttributes, ConnectedHostName) {
  const ConParams p = params("");
  // The connected name equals the host, so attribute 45 is left out. The third-from-last item is
  // then 34, which shows that 45 would otherwise sit between 34 and 58.
  auto vSame = items(compose(p, config{}, nullptr, "", "db.example.com"));
  EXPECT_EQ(vSame[vSame.size() - 3].uNumber, 34) << "no attribute 45 for the host's own name";
  EXPECT_EQ(vSame[vSame.size() - 2].uNumber, 58);
  auto mOther = byNumber(items(compose(p, config{}, nullptr, "", "dbcop2.example.com")));
  EXPECT_EQ(mOther[45].sValue, "dbcop2.example.com");
  auto mCase = byNumber(items(compose(p, config{}, nullptr, "", "DB.example.com")));
  // The names are compared exactly, so a name that differs only in letter case still produces
  // attribute 45.
  EXPECT_EQ(mCase.count(45), 1u) << "letter case counts";
}

TEST(ClientAttributes, UnknownSocketGivesEmptyAddressesAndZeroPorts) {
  // With no socket, the local address text is empty and both ports are two zero bytes.
  auto m = byNumber(items(compose(params(""), config{}, nullptr)));
  EXPECT_EQ(m[31].sValue, "");
  EXPECT_EQ(m[32].sValue, std::string(2, '\0'));
  EXPECT_EQ(m[34].sValue, std::string(2, '\0'));
}

}  // namespace
}  // namespace ostrelda
