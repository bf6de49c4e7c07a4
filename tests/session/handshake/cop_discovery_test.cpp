// COP discovery against a resolver that answers from a table.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "driver/net/Resolver.h"
#include "driver/session/ConParams.h"
#include "driver/session/CopDiscovery.h"

namespace ostrelda {
namespace {

// Answers lookups from a table and records every name asked, in order; unknown names fail with
// "lookup NAME: no such host", which discovery embeds after "Caused by".
class TableResolver : public Resolver {
 public:
  std::map<std::string, std::vector<std::string>> table;
  bool bWildcard = false;  // every name resolves to 192.0.2.1
  std::vector<std::string> asAsked;

  Result<std::vector<std::string>> lookupHost(std::string_view sHost) override {
    asAsked.emplace_back(sHost);
    if (bWildcard) return std::vector<std::string>{"192.0.2.1"};
    auto it = table.find(std::string(sHost));
    if (it == table.end()) return Error::make(fmt::format("lookup {}: no such host", sHost));
    return it->second;
  }
  // Reverse lookups always fail; no test here relies on them.
  Result<std::vector<std::string>> lookupAddr(std::string_view) override { return Error::make("none"); }
};

class CopDiscoveryTest : public ::testing::Test {
 protected:
  // Installs the table resolver, keeping the previous one, and resets rotations so each test
  // starts the alternation from the same point.
  void SetUp() override {
    m_pPrev = setResolver(m_pResolver);
    resetHostNameRotations();
  }
  // Restores the saved resolver so later tests do not see this table.
  void TearDown() override { setResolver(m_pPrev); }

  ConParams params(const std::string& sHost, bool bCop = true, bool bCopLast = false) {
    ConParams p;
    p.M_sHostName = sHost;
    p.M_bCop = bCop;
    p.M_bCopLast = bCopLast;
    return p;
  }
  Result<std::vector<nameAddress>> discover(const ConParams& p) { return discoverCops(p, CopEnv{}); }

  std::shared_ptr<TableResolver> m_pResolver = std::make_shared<TableResolver>();
  std::shared_ptr<Resolver> m_pPrev;
};

// A literal address is looked up once and no COP names are tried.
TEST_F(CopDiscoveryTest, LiteralAddressResolvesToItself) {
  m_pResolver->table["10.0.0.5"] = {"10.0.0.5"};
  auto r = discover(params("10.0.0.5"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<nameAddress>{{"10.0.0.5", "10.0.0.5"}}));
  EXPECT_EQ(m_pResolver->asAsked, (std::vector<std::string>{"10.0.0.5"}));
}

// Names are formed by inserting "cop" and a number before the first dot; dbcop1's two addresses
// both appear, and dbcop3 failing ends the numbering.
TEST_F(CopDiscoveryTest, NumberedCopsAndRotation) {
  m_pResolver->table = {{"dbcop1.example.com", {"10.0.0.1", "fd00::1"}}, {"dbcop2.example.com", {"10.0.0.2"}}};
  std::vector<std::string> asFirst;
  for (int i = 0; i < 4; ++i) {
    auto r = discover(params("db.example.com"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 3u);
    asFirst.push_back((*r)[0].m_sHostName);
    if ((*r)[0].m_sHostName == "dbcop1.example.com") {
      EXPECT_EQ(*r, (std::vector<nameAddress>{{"dbcop1.example.com", "10.0.0.1"},
                                              {"dbcop1.example.com", "fd00::1"},
                                              {"dbcop2.example.com", "10.0.0.2"}}));
    }
  }
  EXPECT_EQ(m_pResolver->asAsked.back(), "dbcop3.example.com");
  // The rotation state persists across calls, so the first name changes each time.
  for (size_t i = 1; i < asFirst.size(); ++i) EXPECT_NE(asFirst[i], asFirst[i - 1]) << "the start alternates";
}

TEST_F(CopDiscoveryTest, CopLastEndsTheNumbering) {
  m_pResolver->table = {{"dbcoplast.example.com", {"10.0.0.2"}},
                        {"dbcop1.example.com", {"10.0.0.1"}},
                        {"dbcop2.example.com", {"10.0.0.2"}},
                        {"dbcop3.example.com", {"10.0.0.3"}}};
  // The coplast name is asked first; numbering stops at dbcop2, whose address matches coplast's,
  // so dbcop3 is never asked and two entries come back.
  auto r = discover(params("db.example.com", true, true));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(m_pResolver->asAsked,
            (std::vector<std::string>{"dbcoplast.example.com", "dbcop1.example.com", "dbcop2.example.com"}));
}

TEST_F(CopDiscoveryTest, Failures) {
  m_pResolver->table = {{"dbcop1.example.com", {"10.0.0.1"}}};
  // When copLast is set, a failed coplast lookup is an error rather than a fallback to the host.
  auto rLast = discover(params("db.example.com", true, true));
  ASSERT_FALSE(rLast.ok());
  EXPECT_NE(rLast.error().text().find("Hostname lookup failed for dbcoplast.example.com"), std::string::npos);
  EXPECT_NE(rLast.error().text().find("Caused by lookup dbcoplast.example.com: no such host"), std::string::npos);

  // If no COP name and the host itself both fail, the host lookup error is returned.
  auto rHost = discover(params("other.example.com"));
  ASSERT_FALSE(rHost.ok());
  EXPECT_NE(rHost.error().text().find("Hostname lookup failed for other.example.com"), std::string::npos);
}

TEST_F(CopDiscoveryTest, FallsBackToTheHost) {
  m_pResolver->table = {{"db.example.com", {"10.0.0.9"}}, {"dbcop1.example.com", {"10.0.0.1"}}};
  auto rNoCop = discover(params("db.example.com", false));
  ASSERT_TRUE(rNoCop.ok());
  EXPECT_EQ(*rNoCop, (std::vector<nameAddress>{{"db.example.com", "10.0.0.9"}}));

  m_pResolver->table.erase("dbcop1.example.com");
  m_pResolver->asAsked.clear();
  // With dbcop1 gone the first COP lookup fails, so discovery falls back to the host name.
  auto rNoCops = discover(params("db.example.com"));
  ASSERT_TRUE(rNoCops.ok());
  EXPECT_EQ(m_pResolver->asAsked, (std::vector<std::string>{"dbcop1.example.com", "db.example.com"}));
}

TEST_F(CopDiscoveryTest, SharedAddressAppearsOnceUnderTheFirstName) {
  m_pResolver->table = {{"dbcop1", {"10.0.0.1"}}, {"dbcop2", {"10.0.0.1", "10.0.0.2"}}};
  resetHostNameRotations();
  // Without a dot the suffix is empty.
  for (int i = 0; i < 2; ++i) {
    auto r = discover(params("db"));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    // Both names hold 10.0.0.1; it stays with whichever name comes first after the rotation.
    EXPECT_EQ((*r)[0].m_sAddress, "10.0.0.1");
    EXPECT_EQ((*r)[1].m_sAddress, "10.0.0.2");
    EXPECT_EQ((*r)[1].m_sHostName, "dbcop2");
  }
}

// Every name resolves to one address, so only the bound kMaxCopNumber ends the numbering, and the
// duplicate addresses collapse to one entry.
TEST_F(CopDiscoveryTest, WildcardZoneIsBounded) {
  m_pResolver->bWildcard = true;
  auto r = discover(params("db.example.com"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(m_pResolver->asAsked.size(), kMaxCopNumber);
  EXPECT_EQ(m_pResolver->asAsked.back(), fmt::format("dbcop{}.example.com", kMaxCopNumber));
}

}  // namespace
}  // namespace ostrelda
