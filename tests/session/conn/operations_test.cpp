// Connection operations: close with Logoff, abort, message counters, the
// deferred-value registry, the security token step, statements and results,
// and the driver's registration.
#include <gtest/gtest.h>

#include "driver/session/OstreldaStatement.h"
#include "framework/Registry.h"
#include "tests/session/conn/ConnFixtures.h"
#include "tests/support/ConnectionTestAccess.h"

namespace ostrelda {

namespace conntest {
namespace {

using namespace std::chrono_literals;

// True only when err holds an error whose text contains s, so an empty Error never matches and
// every hasText check also proves that an error was returned.
bool hasText(const Error& err, std::string_view s) { return err && err.text().find(s) != std::string::npos; }

// Each connection takes the text that VersionTextScope makes current at construction. The text
// stays with it after the scope ends and while another scope is current.
TEST(Operations, EachConnectionKeepsTheVersionTextItWasCreatedWith) {
  std::unique_ptr<ostreldaConnection> pA, pB;
  {
    const VersionTextScope scope(std::make_shared<const std::string>("1.0.0-a"));
    pA = std::make_unique<ostreldaConnection>(ConParams{});
  }
  {
    const VersionTextScope scope(std::make_shared<const std::string>("1.0.0-b"));
    pB = std::make_unique<ostreldaConnection>(ConParams{});
    const VersionTextScope inner(nullptr);  // a null text changes nothing
    // The inner null scope leaves "1.0.0-b" current, the text of the enclosing scope.
    EXPECT_EQ(getVersionNumber(), "1.0.0-b");
  }
  // Once both scopes have ended, the thread's text falls back to OST_DRIVER_VERSION, so each scope
  // restores the previous text when it is destroyed.
  EXPECT_EQ(getVersionNumber(), OST_DRIVER_VERSION);
  // Errors and log text of each connection show its own text, also while the
  // other one is the thread's current text.
  const VersionTextScope scope(std::make_shared<const std::string>("1.0.0-c"));
  // rfind(prefix, 0) == 0 checks that the text starts with the prefix. The session is 0 because no
  // session number was set.
  EXPECT_EQ(pA->connectionClosedError().text().rfind("[Version 1.0.0-a] [Session 0]", 0), 0u);
  EXPECT_EQ(pB->makeDriverErrorCode(Error(), 544, "x").text().rfind("[Version 1.0.0-b] [Session 0]", 0), 0u);
  EXPECT_EQ(pA->formatDatabaseError(Error(), 3807, "y").text().rfind("[Version 1.0.0-a]", 0), 0u);
  EXPECT_EQ(pB->String().rfind("1.0.0-b con=", 0), 0u);
  // None of the calls above changed the thread's current text, which is still the outer scope's
  // "1.0.0-c".
  EXPECT_EQ(getVersionNumber(), "1.0.0-c");
}

TEST(Operations, CloseSendsLogoffThenEveryCallReportsClosed) {
  Bytes logoff;
  // The peer reads one message, the Logoff, and answers it with a Success parcel. drainCount then
  // keeps the peer alive until the client closes its socket.
  ScriptedPeer peer(false, [&](PeerSocket& s) {
    std::optional<Bytes> m = s.readMessage();
    if (!m) return;
    logoff = *m;
    s.sendMessage(responseMessage(kMessageKindLogoff, {successParcel(1, 0, 0, "")}));
    s.drainCount();
  });
  auto con = makeConnection(peer.connect(false));
  // These writes make Close treat the session as logged on, with 3 as the counter value and 1234
  // as the session number.
  ConnectionTestAccess::loggedOn(*con) = true;
  ConnectionTestAccess::currentRequestNumber(*con) = 3;
  ConnectionTestAccess::sessionNumber(*con) = 1234;
  // An empty Error from Close means the Logoff was answered with success.
  EXPECT_FALSE(con->Close());
  peer.join();
  // The Logoff body is a single 4-byte parcel with no payload, so the message is the header plus 4
  // bytes.
  ASSERT_EQ(logoff.size(), kMessageHeaderLength + 4);
  EXPECT_EQ(logoff[1], kMessageClassRequest);
  EXPECT_EQ(logoff[2], kMessageKindLogoff);
  EXPECT_EQ(get32(logoff, 20), 1234u);  // session
  EXPECT_EQ(get32(logoff, 32), 3u);     // request number from the counter
  EXPECT_EQ(get16(logoff, kMessageHeaderLength), PCLLOGOFF);
  // m_nTerms is 1 after this Close and stays 1 after the second one, while a session that never
  // logged on leaves it at 0.
  EXPECT_EQ(standIn(*con).m_nTerms, 1);
  EXPECT_EQ(con->stream(), nullptr);
  EXPECT_FALSE(con->loggedOn());

  // The session number 1234 is still part of the error text after Close, so it survives the close.
  const std::string sClosed = "[Session 1234] [Ostrelda SQL Driver] Connection is closed";
  EXPECT_TRUE(hasText(con->Ping(nullptr), sClosed));
  EXPECT_TRUE(hasText(con->QueryContext(nullptr, "SELECT 1", {}).error(), sClosed));
  EXPECT_TRUE(hasText(con->ExecContext(nullptr, "SELECT 1", {}).error(), sClosed));
  EXPECT_TRUE(hasText(con->Prepare("SELECT 1").error(), sClosed));
  EXPECT_TRUE(hasText(con->PrepareContext(nullptr, "SELECT 1").error(), sClosed));
  EXPECT_TRUE(hasText(con->CheckNamedValue(1, sql::Value(int32_t(1))), sClosed));
  EXPECT_TRUE(hasText(con->sendAndReceive(logoff).error(), sClosed));
  // Query reports that it is deprecated rather than that the connection is closed.
  EXPECT_TRUE(hasText(con->Query("SELECT 1", {}).error(), "Deprecated method driver.Queryer.Query"));
  EXPECT_FALSE(con->Close());  // again: nothing sent, nothing to report
  EXPECT_EQ(standIn(*con).m_nTerms, 1);
}

TEST(Operations, FailedLogoffIsReportedAndTheSocketStillCloses) {
  ScriptedPeer peer(false, [&](PeerSocket& s) {
    if (!s.readMessage()) return;
    // The Logoff is answered with a Failure parcel, error 2631, and the connection reports that
    // error from Close.
    s.sendMessage(responseMessage(kMessageKindLogoff, {errorParcel(PCLFAILURE, 1, 2631, "Transaction aborted")}));
  });
  auto con = makeConnection(peer.connect(false));
  ConnectionTestAccess::loggedOn(*con) = true;
  Error err = con->Close();
  peer.join();
  EXPECT_TRUE(hasText(err, "[Ostrelda Database] [Error 2631] Transaction aborted")) << err.text();
  // Even though the Logoff failed, the stream is dropped and m_nTerms is still counted once.
  EXPECT_EQ(con->stream(), nullptr);
  EXPECT_EQ(standIn(*con).m_nTerms, 1);
}

TEST(Operations, CloseOfASessionNotLoggedOnSendsNothing) {
  // The value starts at 99, so a result of 0 can only come from the peer's drainCount, proving
  // that no byte arrived before the client closed.
  size_t nReceived = 99;
  ScriptedPeer peer(false, [&](PeerSocket& s) { nReceived = s.drainCount(); });
  auto con = makeConnection(peer.connect(false));
  EXPECT_FALSE(con->Close());
  peer.join();
  EXPECT_EQ(nReceived, 0u);
  EXPECT_EQ(con->stream(), nullptr);
  EXPECT_EQ(standIn(*con).m_nTerms, 0);
}

TEST(Operations, SilentGatewayCannotHoldCloseForEver) {
  std::atomic<bool> bClientClosedFirst{false};
  // The peer never answers. holdUntilTheClientCloses returns true when the client side closed
  // first.
  ScriptedPeer peer(false, [&](PeerSocket& s) { bClientClosedFirst = s.holdUntilTheClientCloses(); });
  auto con = makeConnection(peer.connect(false));
  ConnectionTestAccess::loggedOn(*con) = true;
  // A request timeout of 1 second becomes the bound for the shutdown exchange.
  ConnectionTestAccess::params(*con).M_uRequestTimeout = 1;
  EXPECT_EQ(con->shutdownExchangeTimeout(), 1s);
  auto tStart = NetClock::now();
  Error err = con->Close();
  auto dur = NetClock::now() - tStart;
  // Ended by its own bound: the read of the answer timed out (not before the
  // bound), and the client closed while the peer still held the connection.
  EXPECT_TRUE(hasText(err, "Failure receiving message header")) << err.text();
  EXPECT_TRUE(hasText(err, "i/o timeout")) << err.text();
  // 900ms rather than 1s leaves room for clock granularity while still proving that the read
  // waited for the bound.
  EXPECT_GE(dur, 900ms);
  EXPECT_EQ(con->stream(), nullptr);
  peer.join();
  EXPECT_TRUE(bClientClosedFirst);

  // A connection with neither timeout set uses kShutdownExchangeTimeout. A logon timeout of 7
  // alone gives 7s.
  ConParams none;
  ostreldaConnection bare(std::move(none));
  EXPECT_EQ(bare.shutdownExchangeTimeout(), kShutdownExchangeTimeout);
  ConnectionTestAccess::params(bare).M_uLogonTimeout = 7;
  EXPECT_EQ(bare.shutdownExchangeTimeout(), 7s);
}

// Bulk jobs end, in request-text order, before the Logoff.
TEST(Operations, CloseEndsBulkJobsBeforeLogoff) {
  // Events come from both the test thread (the jobs) and the peer thread (the Logoff), so the
  // vector is guarded by a mutex.
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    events.push_back(std::move(s));
  };
  // Each job records its name, adding " with deadline" only when a non-null context is passed, and
  // returns the error it was given.
  struct Job : bulkJob {
    std::function<void(std::string)> note;
    std::string sName;
    Error err;
    Error closeWithConnection(const sql::ContextPtr& ctx) override {
      note(sName + (ctx ? " with deadline" : ""));
      return err;
    }
  };
  ScriptedPeer peer(false, [&](PeerSocket& s) {
    if (!s.readMessage()) return;
    note("logoff");
    s.sendMessage(responseMessage(kMessageKindLogoff, {errorParcel(PCLFAILURE, 1, 3, "no")}));
  });
  auto con = makeConnection(peer.connect(false));
  ConnectionTestAccess::loggedOn(*con) = true;
  auto load = std::make_shared<Job>();
  load->note = note;
  load->sName = "close load";
  load->err = Error::make("rollback failed");
  auto exportJob = std::make_shared<Job>();
  exportJob->note = note;
  exportJob->sName = "close export";
  // Entries are inserted out of key order. The expected events follow the keys "a load" then "b
  // export", and the null entry under "c none" is passed over without a call.
  ConnectionTestAccess::bulkJobs(*con)["b export"] = exportJob;
  ConnectionTestAccess::bulkJobs(*con)["a load"] = load;
  ConnectionTestAccess::bulkJobs(*con)["c none"] = nullptr;
  Error err = con->Close();
  peer.join();
  // Neither event carries " with deadline", so Close handed the jobs a null context. Every job ran
  // before the Logoff was read.
  EXPECT_EQ(events, (std::vector<std::string>{"close load", "close export", "logoff"}));
  // Close empties the job map, including the null entry.
  EXPECT_TRUE(ConnectionTestAccess::bulkJobs(*con).empty());
  ASSERT_TRUE(err);
  // Job errors first, then the Logoff's.
  size_t nRollback = err.text().find("rollback failed");
  // The Logoff's error is chained after the job's error behind "\nFollowed by [Version ".
  size_t nLogoff = err.text().find("\nFollowed by [Version ");
  EXPECT_NE(nRollback, std::string::npos);
  EXPECT_NE(nLogoff, std::string::npos);
  EXPECT_LT(nRollback, nLogoff);
  EXPECT_TRUE(hasText(err, "[Error 3] no"));
}

TEST(Operations, AbortCarriesTheRequestInFlightAndTakesNoNumber) {
  // The same checks run for both abort kinds: bUC selects PCLUCABORT, otherwise PCLABORT.
  for (bool bUC : {true, false}) {
    Bytes abort;
    ScriptedPeer peer(false, [&](PeerSocket& s) {
      std::optional<Bytes> m = s.readMessage();
      if (!m) return;
      abort = *m;
      s.sendMessage(responseMessage(kMessageKindAbort, {errorParcel(PCLFAILURE, 1, 2646, "aborted")}));
    });
    auto con = makeConnection(peer.connect(false));
    // The counter holds the next request number, so 8 means request 7 is the one in flight. The
    // nonce 40 is the next one to be used.
    ConnectionTestAccess::currentRequestNumber(*con) = 8;
    ConnectionTestAccess::cryptoNonce(*con) = 40;
    ExchangeResult r = con->executeAsynchronousAbort(bUC);
    peer.join();
    ASSERT_EQ(abort.size(), kMessageHeaderLength + 4);
    EXPECT_EQ(abort[2], kMessageKindAbort);
    // The Abort names request 7, the one in flight, and the counter stays at 8. The nonce, by
    // contrast, is used (40) and advanced to 41.
    EXPECT_EQ(get32(abort, 32), 7u);
    EXPECT_EQ(get64(abort, 24), 40u);
    EXPECT_EQ(get16(abort, kMessageHeaderLength), bUC ? PCLUCABORT : PCLABORT);
    EXPECT_EQ(ConnectionTestAccess::currentRequestNumber(*con), 8u);
    EXPECT_EQ(ConnectionTestAccess::cryptoNonce(*con), 41u);
    EXPECT_TRUE(hasText(r.err, "[Error 2646] aborted"));
    // The peer's 2646 answer gives the outcome Aborted, and the raw reply is kept in abyMessage.
    EXPECT_EQ(r.outcome, RequestOutcome::Aborted);
    EXPECT_FALSE(r.abyMessage.empty());
  }
}

// An Abort whose answer does not come within the bound leaves the stream out
// of step (the answer may still come): the connection closes its socket.
TEST(Operations, AbortWithoutAnswerClosesTheSocket) {
  ScriptedPeer peer(false, [&](PeerSocket& s) {
    std::optional<Bytes> m = s.readMessage();
    if (!m) return;
    (void)s.drainCount();  // answers only once the client has gone
  });
  auto con = makeConnection(peer.connect(false));
  // A 1-second request timeout bounds the wait for the Abort's answer.
  ConnectionTestAccess::params(*con).M_uRequestTimeout = 1;
  ConnectionTestAccess::currentRequestNumber(*con) = 3;
  ExchangeResult r = con->executeAsynchronousAbort(false);
  EXPECT_TRUE(r.err);
  // With no answer the outcome is NotKnown, and the stream is dropped because the late answer
  // could still arrive.
  EXPECT_EQ(r.outcome, RequestOutcome::NotKnown);
  EXPECT_EQ(con->stream(), nullptr);
  // Destroying the connection lets the peer's drainCount see the close, so join can return.
  con.reset();
  peer.join();
}

TEST(Operations, MessageCounters) {
  auto con = makeConnection(nullptr);
  ConnectionTestAccess::sessionNumber(*con) = 99;
  // One PCLASSIGN parcel with a 32-byte zero payload is reused for all three messages.
  Bytes p = unwrap(makeParcel(PCLASSIGN, {Bytes(32)}));
  // Counters start at 0. An explicit request number (m0: 0) is written as given and does not
  // advance the counter. 0xFFFFFFFF takes the counter's value and advances it: m1 gets 0, m2 gets
  // 1, and the counter ends at 2. The nonce at offset 24 advances on every message (0, 1, 2),
  // ending at 3.
  Bytes m0 = unwrap(con->makeMessage(kMessageClassRequest, kMessageKindAssign, 0, {p}));
  Bytes m1 = unwrap(con->makeMessage(kMessageClassRequest, kMessageKindConnect, 0xFFFFFFFF, {p}));
  Bytes m2 = unwrap(con->makeMessage(kMessageClassRequest, kMessageKindStart, 0xFFFFFFFF, {p}));
  EXPECT_EQ(get32(m0, 32), 0u);
  EXPECT_EQ(get32(m1, 32), 0u);
  EXPECT_EQ(get32(m2, 32), 1u);
  EXPECT_EQ(get64(m0, 24), 0u);
  EXPECT_EQ(get64(m1, 24), 1u);
  EXPECT_EQ(get64(m2, 24), 2u);
  EXPECT_EQ(get32(m2, 20), 99u);
  // Byte 37 of the header carries the UTF-8 charset code.
  EXPECT_EQ(m2[37], kCharsetCodeUTF8);
  EXPECT_EQ(ConnectionTestAccess::currentRequestNumber(*con), 2u);
  EXPECT_EQ(ConnectionTestAccess::cryptoNonce(*con), 3u);
}

TEST(Operations, DeferredLobRegistry) {
  auto con = makeConnection(nullptr);
  // Tokens count up from 1. Unregistering returns the stored bytes once, and a second or unknown
  // token gives nullopt.
  EXPECT_EQ(con->registerDeferredLob({1, 2}), 1);
  EXPECT_EQ(con->registerDeferredLob({3}), 2);
  EXPECT_EQ(con->unRegisterDeferredLob(1), (Bytes{1, 2}));
  EXPECT_EQ(con->unRegisterDeferredLob(1), std::nullopt);
  // An empty byte vector is still registered and takes the next token, 3.
  EXPECT_EQ(con->registerDeferredLob({}), 3);  // tokens are never reused
  EXPECT_EQ(con->unRegisterDeferredLob(42), std::nullopt);
}

TEST(Operations, GssCallSteps) {
  auto con = makeConnection(nullptr);
  bool bComplete = true;
  Bytes out;
  // With the default call status the step completes at once and out equals the input.
  EXPECT_FALSE(con->doGssCall(asBytes("abc"), bComplete, out));
  EXPECT_TRUE(bComplete);
  EXPECT_EQ(out, (Bytes{'a', 'b', 'c'}));
  // m_uCallMajor is the status the next doGssCall sees: continue-needed clears bComplete without
  // an error, and failure turns into an error.
  standIn(*con).m_uCallMajor = sec::kMajorContinueNeeded;
  EXPECT_FALSE(con->doGssCall({}, bComplete, out));
  EXPECT_FALSE(bComplete);
  standIn(*con).m_uCallMajor = sec::kMajorFailure;
  EXPECT_TRUE(hasText(con->doGssCall({}, bComplete, out), "stand-in GssCall failed"));
}

TEST(Operations, StatementsWithoutRequests) {
  // drainCount only records what arrives, which shows that Prepare and the statement calls send
  // nothing.
  ScriptedPeer peer(false, [&](PeerSocket& s) { s.drainCount(); });
  auto con = makeConnection(peer.connect(false));
  EXPECT_FALSE(con->CheckNamedValue(1, sql::Value("x")));
  Result<std::shared_ptr<ostreldaStatement>> stmt = con->Prepare("SELECT ?");
  ASSERT_TRUE(stmt.ok());
  // NumInput is -1 even though the text has one '?'.
  EXPECT_EQ((*stmt)->NumInput(), -1);
  EXPECT_FALSE((*stmt)->Close());
  EXPECT_TRUE(hasText((*stmt)->Query({}).error(), "Deprecated method driver.Stmt.Query"));
  EXPECT_NE((*stmt)->String().find(" stmt=0x"), std::string::npos);
  EXPECT_NE((*stmt)->String().find(" sql=SELECT ?"), std::string::npos);
  // A default-constructed ostreldaResult has no last insert id to give.
  EXPECT_FALSE(ostreldaResult().LastInsertId().ok());
  // Resetting closes the socket, which ends the peer's drainCount.
  con.reset();
  peer.join();
}

TEST(Operations, IdentityAndText) {
  auto a = makeConnection(nullptr);
  auto b = makeConnection(nullptr);
  // connectionID is hexadecimal, and two connections made one after the other differ by 1.
  EXPECT_EQ(std::stoull(b->connectionID(), nullptr, 16), std::stoull(a->connectionID(), nullptr, 16) + 1);
  EXPECT_NE(a->String().find(" con=0x"), std::string::npos);
  // String ends with the session number, here 0 because no session was set.
  EXPECT_EQ(a->String().substr(a->String().size() - 7), " sess=0");
  EXPECT_TRUE(a->autoCommit());
  // A fresh connection reports autoCommit true and -1 from frameBytesToRead.
  EXPECT_EQ(a->frameBytesToRead(), -1);
}

TEST(Operations, DriverIsRegisteredAndOpenReportsParameterErrors) {
  // Starting the session layer must register the driver under "ostrelda" without a startup
  // failure.
  testsupport::startSessionLayer();
  EXPECT_FALSE(startupFailure()) << startupFailure().text();
  std::shared_ptr<sql::Driver> driver = sql::LookupDriver("ostrelda");
  ASSERT_NE(driver, nullptr);
  auto r = driver->Open("{\"no_such_key\":\"1\"}");
  ASSERT_FALSE(r.ok());
  Result<ConParams> direct = ParseConParams("{\"no_such_key\":\"1\"}");
  ASSERT_FALSE(direct.ok());
  // The parser's error comes back unchanged (apart from its call chain).
  std::string sFirstLine = direct.error().text().substr(0, direct.error().text().find('\n'));
  EXPECT_EQ(r.error().text().substr(0, sFirstLine.size()), sFirstLine);
}

}  // namespace
}  // namespace conntest
}  // namespace ostrelda
