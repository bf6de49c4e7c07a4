// Message exchange against a scripted loopback peer: framing, protection,
// lost connections, body bounds, cancellation and deadlines.
#include <gtest/gtest.h>

#include "tests/session/conn/ConnFixtures.h"
#include "tests/support/ConnectionTestAccess.h"
#include "tests/support/ThreadWaits.h"

namespace ostrelda::conntest {
namespace {

using namespace std::chrono_literals;

// A request of exactly nTotal bytes (header included) whose body is a byte pattern.
Bytes requestOfSize(ostreldaConnection& con, uint8_t uKind, size_t nTotal) {
  Bytes body(nTotal - kMessageHeaderLength);
  for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7);
  return unwrap(con.makeMessage(kMessageClassRequest, uKind, 0xFFFFFFFF, {body}));
}

Bytes startRequest(ostreldaConnection& con) {
  return unwrap(con.makeMessage(kMessageClassRequest, kMessageKindStart, 0xFFFFFFFF,
                                {unwrap(makeParcel(PCLREQUEST, {asBytes("SELECT 1")}))}));
}

TEST(Exchange, FramesForEachLengthFormOnTheWebSocketAndNoneOnPlain) {
  const size_t anSizes[] = {125, 126, 65536};
  for (bool bWebSocket : {false, true}) {
    std::vector<Bytes> received, frames;
    ScriptedPeer peer(bWebSocket, [&](PeerSocket& s) {
      for (size_t n : anSizes) {
        std::optional<Bytes> m = s.readMessage();
        if (!m) return;
        received.push_back(*m);
        frames.push_back(s.m_abyLastFrame);
        Bytes reply = *m;  // echo back with the response class: same length, same frame form
        reply[1] = kMessageClassResponse;
        s.sendMessage(reply);
        (void)n;
      }
    });
    auto con = makeConnection(peer.connect(bWebSocket));
    std::vector<Bytes> sent;
    for (size_t n : anSizes) {
      sent.push_back(requestOfSize(*con, kMessageKindStart, n));
      Result<Bytes> reply = con->sendAndReceive(sent.back());
      ASSERT_TRUE(reply.ok()) << reply.error().text();
      EXPECT_EQ(reply->size(), n);
      EXPECT_TRUE(std::equal(reply->begin() + 2, reply->end(), sent.back().begin() + 2));
    }
    peer.join();
    ASSERT_EQ(received.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(received[i], sent[i]) << "message " << i;
    if (!bWebSocket) {
      EXPECT_TRUE(frames[0].empty());
      continue;
    }
    EXPECT_EQ(frames[0], (Bytes{0x82, 125}));
    EXPECT_EQ(frames[1], (Bytes{0x82, 126, 0, 126}));
    EXPECT_EQ(frames[2], (Bytes{0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
  }
}

struct ProtectionCase {
  const char* pcName;
  uint8_t uKind;
  bool bEncryptData;
  uint8_t uSecurityRequired;
  uint8_t uConfidentialityRequired;
  bool bProtected;
  uint8_t uConf;
};

TEST(Exchange, ProtectionByKindAndSettingsOnAPlainSocket) {
  const ProtectionCase cases[] = {
      {"Config with encryptdata", kMessageKindConfig, true, 0, 0, false, 0},
      {"Assign with security required", kMessageKindAssign, false, 1, 1, false, 0},
      {"SSO with encryptdata", kMessageKindSSO, true, 0, 0, false, 0},
      {"Start with encryptdata", kMessageKindStart, true, 0, 0, true, 1},
      {"Connect with nothing asked", kMessageKindConnect, false, 0, 0, true, 1},
      {"Start with integrity only", kMessageKindStart, false, 1, 0, true, 0},
      {"Start with confidentiality asked", kMessageKindStart, false, 1, 1, true, 1},
      {"Start with nothing asked", kMessageKindStart, false, 0, 0, false, 0},
  };
  std::vector<Bytes> received;
  ScriptedPeer peer(false, [&](PeerSocket& s) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      std::optional<Bytes> m = s.readMessage();
      if (!m) return;
      received.push_back(*m);
    }
  });
  auto con = makeConnection(peer.connect(false));
  LogonWriter::facts(*con).uSecurityLevel = 9;
  std::vector<Bytes> sent;
  for (const ProtectionCase& c : cases) {
    ConnectionTestAccess::params(*con).M_bEncryptData = c.bEncryptData;
    LogonWriter::facts(*con).uSecurityRequired = c.uSecurityRequired;
    LogonWriter::facts(*con).uConfidentialityRequired = c.uConfidentialityRequired;
    sent.push_back(requestOfSize(*con, c.uKind, 200));
    ASSERT_TRUE(con->sendMessage(sent.back()).ok()) << c.pcName;
  }
  peer.join();
  ASSERT_EQ(received.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ProtectionCase& c = cases[i];
    const Bytes& m = received[i];
    if (!c.bProtected) {
      EXPECT_EQ(m, sent[i]) << c.pcName;
      continue;
    }
    EXPECT_EQ(m[1], kMessageClassRequest | kMessageProtectedBit) << c.pcName;
    for (size_t n = 2; n < 24; ++n) {
      if (n == 3 || n == 4 || n == 8 || n == 9) continue;  // the rewritten body length
      EXPECT_EQ(m[n], sent[i][n]) << c.pcName << " byte " << n;
    }
    EXPECT_EQ(MessageBodyLength(m), m.size() - kMessageHeaderLength) << c.pcName;
    EXPECT_EQ(m[24], 0xA5) << c.pcName;
    EXPECT_EQ(m[25], c.uConf) << c.pcName;
    EXPECT_EQ(get32(m, 26), 9u) << c.pcName;
    std::optional<Bytes> clear = standInUnwrap(ByteView(m).subspan(24));
    ASSERT_TRUE(clear) << c.pcName;
    EXPECT_TRUE(std::equal(clear->begin(), clear->end(), sent[i].begin() + 24, sent[i].end())) << c.pcName;
  }
}

TEST(Exchange, NothingIsProtectedOnTheWebSocketAndProtectedRepliesAreUnwrapped) {
  Bytes clearReply = responseMessage(kMessageKindStart, {successParcel(1, 42, 0, "")}, 1, 1);
  Bytes received;
  ScriptedPeer peer(true, [&](PeerSocket& s) {
    std::optional<Bytes> m = s.readMessage();
    if (!m) return;
    received = *m;
    // The reply protected the same way the driver protects.
    Bytes wrapped(clearReply.begin(), clearReply.begin() + 24);
    Bytes out = standInWrap(1, 0, ByteView(clearReply).subspan(24));
    wrapped.insert(wrapped.end(), out.begin(), out.end());
    wrapped[1] |= kMessageProtectedBit;
    size_t nBody = wrapped.size() - kMessageHeaderLength;
    wrapped[3] = uint8_t(nBody >> 24);
    wrapped[4] = uint8_t(nBody >> 16);
    wrapped[8] = uint8_t(nBody >> 8);
    wrapped[9] = uint8_t(nBody);
    s.sendMessage(wrapped);
  });
  auto con = makeConnection(peer.connect(true));
  ConnectionTestAccess::params(*con).M_bEncryptData = true;
  ConnectionTestAccess::loggedOn(*con) = true;
  Bytes request = startRequest(*con);
  Result<Bytes> reply = con->sendAndReceive(request);
  peer.join();
  EXPECT_EQ(received, request);  // sent in the clear on the WebSocket
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(*reply, clearReply);  // protection bit clear, body lengths of the clear message
  EXPECT_TRUE(con->inTransaction());  // bit 0 of header byte 5 while logged on
  EXPECT_FALSE(con->processMessageSuccessOrError(*reply, true));
}

TEST(Exchange, LostConnectionIs503AndClosesTheSocket) {
  enum class Peer { Close, Reset, ResetBeforeRequest };
  for (Peer how : {Peer::Close, Peer::Reset, Peer::ResetBeforeRequest}) {
    Event dialed;  // a reset before the client's dial has finished would fail the dial itself
    ScriptedPeer peer(false, [&](PeerSocket& s) {
      if (how == Peer::ResetBeforeRequest) {
        EXPECT_TRUE(dialed.wait());
        return s.resetNow();
      }
      if (!s.readMessage()) return;
      how == Peer::Close ? s.closeNow() : s.resetNow();
    });
    auto con = makeConnection(peer.connect(false));
    dialed.set();
    if (how == Peer::ResetBeforeRequest) {
      peer.join();
      ASSERT_TRUE(waitForTheResetIn(*con->stream())) << "the reset did not arrive";  // the write meets it
    }
    Result<Bytes> reply = con->sendAndReceive(startRequest(*con));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code(), kErrorLostConnection) << reply.error().text();
    EXPECT_NE(reply.error().text().find("[Error 503] Lost connection to the Ostrelda Database"), std::string::npos);
    EXPECT_EQ(con->stream(), nullptr);
    Result<Bytes> again = con->sendAndReceive(startRequest(*con));
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().text().find("[Ostrelda SQL Driver] Connection is closed"), std::string::npos);
  }
}

TEST(Exchange, OversizedBodyIsRefusedBeforeAllocation) {
  ScriptedPeer peer(false, [&](PeerSocket& s) {
    if (!s.readMessage()) return;
    Bytes header = responseMessage(kMessageKindStart, {});
    header[3] = 0x7F;  // announces a body of almost 2 GiB
    header[4] = 0xFF;
    s.writeRaw(header);
    s.drainCount();
  });
  auto con = makeConnection(peer.connect(false));
  Result<Bytes> reply = con->sendAndReceive(startRequest(*con));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code(), kErrorLostConnection);
  EXPECT_NE(reply.error().text().find("exceeds the largest accepted length 1048576"), std::string::npos)
      << reply.error().text();
  EXPECT_EQ(con->stream(), nullptr);
}

// A peer that sends a header and then stops inside the body cannot hold a
// bounded exchange (a Logoff, say) for ever, and the stream is given up. The
// partial answer is waiting in the client's socket before the deadline is
// even set, so the deadline can only end the wait inside the body (a header
// time-out, by design, keeps the stream); the peer stalls until the exchange
// has returned.
TEST(Exchange, SilentPeerInsideABodyIsBoundedByTheDeadline) {
  Event exchangeEnded;
  ScriptedPeer peer(false, [&](PeerSocket& s) {
    Bytes message = responseMessage(kMessageKindStart, {successParcel(1, 0, 0, "")});
    s.writeRaw(std::span(message).first(kMessageHeaderLength + 2));
    (void)s.readMessage();
    EXPECT_TRUE(exchangeEnded.wait()) << "the exchange did not end";
  });
  auto con = makeConnection(peer.connect(false));
  ASSERT_TRUE(waitForUnreadBytes(*con->stream(), kMessageHeaderLength + 2)) << "the partial answer did not arrive";
  auto [ctx, cancel] = sql::Context::WithTimeout(nullptr, testsupport::scaled(500ms));
  ExchangeResult r = con->sendAndReceiveContext(ctx, startRequest(*con), false, false);
  const auto tReturned = sql::Context::Clock::now();
  exchangeEnded.set();
  cancel();
  peer.join();
  EXPECT_GE(tReturned, *ctx->Deadline()) << "ended before its deadline";
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("Failure receiving"), std::string::npos) << r.err.text();
  EXPECT_NE(r.err.text().find("message body"), std::string::npos) << r.err.text();
  EXPECT_EQ(con->stream(), nullptr);
}

TEST(Exchange, BodyBoundFollowsTheSessionLimits) {
  auto con = makeConnection(nullptr);
  EXPECT_EQ(con->maxAcceptedBodyLength(), kMaxBodyBeforeConfig);
  ConnectionTestAccess::serverConfig(*con).M_uMaxResponseSizeInBytes = 8u << 20;
  EXPECT_EQ(con->maxAcceptedBodyLength(), (8u << 20) + kProtectionOverhead);
  ConnectionTestAccess::serverConfig(*con).M_uMaxResponseSizeInBytes = 0;
  ConnectionTestAccess::loggedOn(*con) = true;
  EXPECT_EQ(con->maxAcceptedBodyLength(), con->params().M_uMaxMessageBodySize + kProtectionOverhead);
}

// The peer holds back its reply; another thread cancels the request's context
// once the request has arrived, or its deadline passes while it waits.
TEST(Exchange, CancelOrDeadlineWakesTheWaitAndSendsAbort) {
  for (bool bCancel : {true, false}) {
    uint32_t uStartNumber = 0, uAbortNumber = 0;
    uint16_t uAbortFlavor = 0;
    Event startRead;
    ScriptedPeer peer(false, [&](PeerSocket& s) {
      std::optional<Bytes> start = s.readMessage();
      startRead.set();
      // Nothing answers the request itself, and nothing but the Abort ends
      // the peer's wait before its hang guard: a call that the cancel or the
      // deadline did not wake would end with the peer's close, in an error.
      s.setReceiveBound(testsupport::hangGuard());
      std::optional<Bytes> abort = s.readMessage();
      if (!start || !abort) return;
      uStartNumber = get32(*start, 32);
      uAbortNumber = get32(*abort, 32);
      if ((*abort)[2] == kMessageKindAbort) uAbortFlavor = get16(*abort, kMessageHeaderLength);
      s.sendMessage(responseMessage(kMessageKindAbort, {successParcel(1, 0, 0, "")}, uAbortNumber));
    });
    auto con = makeConnection(peer.connect(false));
    ConnectionTestAccess::currentRequestNumber(*con) = 5;
    // The deadline leaves the request ample time to go out first.
    auto [ctx, cancel] =
        bCancel ? sql::Context::WithCancel(nullptr) : sql::Context::WithTimeout(nullptr, testsupport::scaled(1s));
    std::thread canceller([&, cancel = cancel] {
      EXPECT_TRUE(startRead.wait()) << "the request did not arrive";
      if (bCancel) cancel();
    });
    ExchangeResult r = con->sendAndReceiveContext(ctx, startRequest(*con), true, false);
    canceller.join();
    peer.join();
    // The database answered the Abort: the request ends with the interruption.
    EXPECT_EQ(r.outcome, RequestOutcome::Aborted);
    EXPECT_EQ(getErrorCode(r.err), bCancel ? 530 : 531) << r.err.text();
    EXPECT_NE(con->stream(), nullptr);
    EXPECT_EQ(uStartNumber, 5u);
    EXPECT_EQ(uAbortNumber, 5u);  // the request in flight
    EXPECT_EQ(uAbortFlavor, PCLABORT);
    EXPECT_EQ(ConnectionTestAccess::currentRequestNumber(*con), 6u);  // the abort takes no number
  }
}

// What the peer sends once the Abort has arrived decides the request's
// outcome. The request's own answer crossing the Abort on the wire (the
// server sent it just as the wait was cut short: none of it early, or part
// of its header early, which the client read before the cut came or which
// came after the cut and waits unread) is the outcome, and the
// Abort's answer that follows is read, so the next request reads its own
// answer; when the Abort's answer does not come, the outcome stands and the
// connection is closed (that answer may still come). When the Abort's answer
// reports that the transaction which held the request's work has ended, that
// work is undone: aborted, as when the Abort's answer comes first. A request
// of the database for data ends nothing: the Abort's answer after it
// decides. When no answer comes within the bound, what the database did is
// not known: the exchange gives why no answer was read and the 530 that sent
// the Abort (the call's reporter says that the request may have completed),
// and the connection is closed.
TEST(Exchange, TheAnswersAfterTheAbortDecideTheOutcome) {
  enum class Sends { Answer, AnswerAbortUnanswered, AnswerThenAbortEndingTheTransaction, DataRequest, Nothing,
                     DataRequestThenNothing };
  // The first 20 bytes of the answer: not sent early, read by the client
  // before the cancel comes, or sent once the cancel has cut the wait short.
  enum class Early { None, ReadBeforeTheCancel, UnreadAtTheCancel };
  const struct {
    const char* pcName;
    Early early;
    Sends sends;
    RequestOutcome expected;
  } cases[] = {
      {"the answer, none of it early", Early::None, Sends::Answer, RequestOutcome::AnsweredAcrossAbort},
      {"the answer, 20 bytes read before the cancel", Early::ReadBeforeTheCancel, Sends::Answer,
       RequestOutcome::AnsweredAcrossAbort},
      {"the answer, 20 bytes unread at the cancel", Early::UnreadAtTheCancel, Sends::Answer,
       RequestOutcome::AnsweredAcrossAbort},
      {"the answer, the Abort unanswered", Early::ReadBeforeTheCancel, Sends::AnswerAbortUnanswered,
       RequestOutcome::AnsweredAcrossAbort},
      {"the answer, then the Abort's ending the transaction", Early::None, Sends::AnswerThenAbortEndingTheTransaction,
       RequestOutcome::Aborted},
      {"a request for data, then the Abort's answer", Early::None, Sends::DataRequest, RequestOutcome::Aborted},
      {"no answer", Early::None, Sends::Nothing, RequestOutcome::NotKnown},
      {"a request for data, then no answer", Early::None, Sends::DataRequestThenNothing, RequestOutcome::NotKnown},
  };
  const pid_t nClient = testsupport::threadId();  // the exchanges run on this thread
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcName);
    const bool bDataRequest = c.sends == Sends::DataRequest || c.sends == Sends::DataRequestThenNothing;
    const uint8_t byRequestTransaction = c.sends == Sends::AnswerThenAbortEndingTheTransaction ? 1 : 0;
    const size_t nEarlyBytes = c.early == Early::None ? 0 : 20;
    Bytes answer;
    Event startAnswered;
    Event cancelled;
    std::atomic<Stream*> pClient{nullptr};  // the client's stream, for the peer's thread
    ScriptedPeer peer(false, [&](PeerSocket& s) {
      std::optional<Bytes> start = s.readMessage();
      if (!start) return;
      answer = bDataRequest ? responseMessage(kMessageKindStart, {unwrap(makeParcel(PCLELICITDATA, {Bytes{0, 0, 0, 1}}))},
                                              get32(*start, 32))
                            : responseMessage(kMessageKindStart, {successParcel(1, 7, 0, "")}, get32(*start, 32),
                                              byRequestTransaction);
      if (c.sends == Sends::Nothing) answer.clear();
      const ByteView early = ByteView(answer).first(std::min(nEarlyBytes, answer.size()));
      if (c.early == Early::ReadBeforeTheCancel) {
        s.writeRaw(early);
        EXPECT_TRUE(s.waitUntilReadBy(*pClient.load())) << "the client did not read the early bytes";
      }
      startAnswered.set();
      if (c.early == Early::UnreadAtTheCancel) {
        EXPECT_TRUE(cancelled.wait()) << "no cancel came";
        s.writeRaw(early);
      }
      std::optional<Bytes> abort = s.readMessage();
      if (!abort) return;
      s.writeRaw(ByteView(answer).subspan(early.size()));
      if (c.sends == Sends::AnswerAbortUnanswered || c.sends == Sends::Nothing ||
          c.sends == Sends::DataRequestThenNothing) {
        return (void)s.drainCount();  // until the client has gone
      }
      s.sendMessage(responseMessage(kMessageKindAbort, {successParcel(1, 0, 0, "")}, get32(*abort, 32)));
      std::optional<Bytes> next = s.readMessage();
      if (!next) return;
      s.sendMessage(responseMessage(kMessageKindStart, {successParcel(1, 9, 0, "")}, get32(*next, 32)));
    });
    auto con = makeConnection(peer.connect(false));
    pClient.store(con->stream());
    ConnectionTestAccess::loggedOn(*con) = true;  // the answers' transaction bits count
    ConnectionTestAccess::params(*con).M_uRequestTimeout = 1;  // the bound of the Abort's answer
    auto [ctx, cancel] = sql::Context::WithCancel(nullptr);
    std::thread canceller([&, cancel = cancel] {
      EXPECT_TRUE(startAnswered.wait()) << "the request did not arrive";
      // The client waits for (the rest of) the answer when the cancel comes;
      // the cancel cuts the wait short at once, so bytes sent after it wait
      // unread.
      EXPECT_TRUE(testsupport::waitUntilItWaitsOnItsSockets(nClient)) << "the client did not wait for the answer";
      cancel();
      cancelled.set();
    });
    ExchangeResult r = con->sendAndReceiveContext(ctx, startRequest(*con), true, false);
    canceller.join();
    EXPECT_EQ(r.outcome, c.expected) << outcomeName(r.outcome);
    if (c.expected == RequestOutcome::AnsweredAcrossAbort) {
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.abyMessage, answer);
      EXPECT_EQ(getErrorCode(r.errInterrupt), 530) << r.errInterrupt.text();
    } else if (c.expected == RequestOutcome::NotKnown) {
      EXPECT_TRUE(r.err);
      EXPECT_EQ(r.err, r.errUnanswered) << r.err.text();
      EXPECT_EQ(getErrorCode(r.errInterrupt), 530) << r.errInterrupt.text();
      EXPECT_TRUE(r.abyMessage.empty());
    } else {
      EXPECT_EQ(getErrorCode(r.err), 530) << r.err.text();
      EXPECT_TRUE(r.abyMessage.empty());
    }
    const bool bClosed = c.sends == Sends::AnswerAbortUnanswered || c.expected == RequestOutcome::NotKnown;
    if (bClosed) {
      EXPECT_EQ(con->stream(), nullptr);
      con.reset();
      peer.join();
      continue;
    }
    ASSERT_NE(con->stream(), nullptr);
    auto [ctx2, cancel2] = sql::Context::WithCancel(nullptr);
    ExchangeResult r2 = con->sendAndReceiveContext(ctx2, startRequest(*con), true, false);
    cancel2();
    peer.join();
    ASSERT_FALSE(r2.err) << r2.err.text();
    EXPECT_EQ(r2.outcome, RequestOutcome::Answered);
    ASSERT_GE(r2.abyMessage.size(), kMessageHeaderLength);
    EXPECT_EQ(r2.abyMessage[2], kMessageKindStart);
    EXPECT_EQ(get32(r2.abyMessage, 32), 1u);  // the second request's own answer
  }
}

// A request that never went out gives its number back; a Continue of the
// most recent request (same number) takes none and gives none back.
TEST(Exchange, RequestNotSentGivesItsNumberBack) {
  ScriptedPeer peer(false, [&](PeerSocket& s) { (void)s.drainCount(); });
  auto con = makeConnection(peer.connect(false));
  ConnectionTestAccess::currentRequestNumber(*con) = 8;
  auto [ctx, cancel] = sql::Context::WithCancel(nullptr);
  cancel();
  ExchangeResult r = con->sendAndReceiveContext(ctx, startRequest(*con), true, false);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.outcome, RequestOutcome::NotSent);
  EXPECT_EQ(ConnectionTestAccess::currentRequestNumber(*con), 8u);
  const Bytes cont = unwrap(con->makeMessage(kMessageClassRequest, kMessageKindContinue, 7,
                                             {unwrap(makeParcel(PCLCANCEL, {}))}));
  (void)con->sendAndReceiveContext(ctx, cont, false, false);
  EXPECT_EQ(ConnectionTestAccess::currentRequestNumber(*con), 8u);
  con.reset();
  peer.join();
}

// Without an abort the read ends with the interrupt, and a later read on the
// same socket is not touched by it.
TEST(Exchange, InterruptNeverReachesALaterRead) {
  const pid_t nClient = testsupport::threadId();  // the exchanges run on this thread
  Event firstRead;
  ScriptedPeer peer(false, [&](PeerSocket& s) {
    std::optional<Bytes> first = s.readMessage();
    firstRead.set();
    std::optional<Bytes> second = s.readMessage();
    if (!first || !second) return;
    // The answer comes while the later read waits for it.
    EXPECT_TRUE(testsupport::waitUntilItWaitsOnItsSockets(nClient)) << "the later read did not wait";
    s.sendMessage(responseMessage(kMessageKindStart, {successParcel(1, 2, 0, "")}, get32(*second, 32)));
  });
  auto con = makeConnection(peer.connect(false));
  auto [ctx, cancel] = sql::Context::WithCancel(nullptr);
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(firstRead.wait()) << "the request did not arrive";
    cancel();
  });
  ExchangeResult r = con->sendAndReceiveContext(ctx, startRequest(*con), false, false);
  canceller.join();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.outcome, RequestOutcome::NotKnown);  // no Abort: nothing says what the server did
  EXPECT_NE(r.err.text().find("Failure receiving message header"), std::string::npos) << r.err.text();
  EXPECT_NE(r.err.text().find("i/o timeout"), std::string::npos);
  ASSERT_NE(con->stream(), nullptr);
  cancel();  // a second end of the same context changes nothing
  auto [ctx2, cancel2] = sql::Context::WithCancel(nullptr);
  ExchangeResult r2 = con->sendAndReceiveContext(ctx2, startRequest(*con), true, false);
  cancel2();
  peer.join();
  EXPECT_FALSE(r2.err) << r2.err.text();
  EXPECT_EQ(r2.outcome, RequestOutcome::Answered);
  EXPECT_EQ(get32(r2.abyMessage, 32), 1u);
}

TEST(Exchange, DeadlinePassedBeforeSendingSendsNothing) {
  size_t nReceived = 99;
  ScriptedPeer peer(false, [&](PeerSocket& s) { nReceived = s.drainCount(); });
  auto con = makeConnection(peer.connect(false));
  auto [ctx, cancel] = sql::Context::WithDeadline(nullptr, sql::Context::Clock::now() - 1ms);
  ExchangeResult r = con->sendAndReceiveContext(ctx, startRequest(*con), true, false);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(getErrorCode(r.err), 531);
  EXPECT_NE(r.err.text().find("The context timeout expired while the SQL request was being executed.\n"),
            std::string::npos)
      << r.err.text();
  EXPECT_EQ(r.err.text().find("Abort Request"), std::string::npos);
  EXPECT_NE(r.err.text().find("Caused by context deadline exceeded"), std::string::npos);
  EXPECT_EQ(r.outcome, RequestOutcome::NotSent);
  con.reset();  // closes the socket: the peer sees the end
  peer.join();
  EXPECT_EQ(nReceived, 0u);
}

// The first message sent under a SendGate goes out only while the gate's
// context runs. One whose context has ended is not sent: its exchange ends
// not sent with the interruption, the request's number given back, the
// peer receiving nothing and the connection up, as when the exchange's own
// context had ended. The messages after it are not gated: an abortable
// exchange under the gate's context, which a cancel ends once the message
// has gone, sends its Abort, and the answers decide.
TEST(Exchange, ASendGateGatesTheFirstMessageAlone) {
  {
    size_t nReceived = 99;
    ScriptedPeer peer(false, [&](PeerSocket& s) { nReceived = s.drainCount(); });
    auto con = makeConnection(peer.connect(false));
    ConnectionTestAccess::currentRequestNumber(*con) = 8;
    auto [ctx, cancel] = sql::Context::WithCancel(nullptr);
    cancel();
    ExchangeResult r;
    {
      ostreldaConnection::SendGate gate(*con, *ctx);
      r = con->sendAndReceiveContext(nullptr, startRequest(*con), false, false);
      EXPECT_TRUE(gate.refused());
    }
    EXPECT_EQ(r.outcome, RequestOutcome::NotSent);
    EXPECT_EQ(getErrorCode(r.errInterrupt), 530) << r.errInterrupt.text();
    EXPECT_EQ(r.err, r.errInterrupt);
    EXPECT_EQ(ConnectionTestAccess::currentRequestNumber(*con), 8u);
    EXPECT_NE(con->stream(), nullptr);
    con.reset();
    peer.join();
    EXPECT_EQ(nReceived, 0u);
  }
  {
    const pid_t nClient = testsupport::threadId();  // the exchange runs on this thread
    uint8_t uSecondKind = 0;
    Event startRead;
    ScriptedPeer peer(false, [&](PeerSocket& s) {
      std::optional<Bytes> start = s.readMessage();
      startRead.set();
      std::optional<Bytes> abort = s.readMessage();
      if (!start || !abort) return;
      uSecondKind = (*abort)[2];
      s.sendMessage(responseMessage(kMessageKindStart, {successParcel(1, 7, 0, "")}, get32(*start, 32)));
      s.sendMessage(responseMessage(kMessageKindAbort, {successParcel(1, 0, 0, "")}, get32(*abort, 32)));
    });
    auto con = makeConnection(peer.connect(false));
    auto [ctx, cancel] = sql::Context::WithCancel(nullptr);
    std::thread canceller([&, cancel = cancel] {
      EXPECT_TRUE(startRead.wait()) << "the request did not arrive";
      EXPECT_TRUE(testsupport::waitUntilItWaitsOnItsSockets(nClient)) << "the client did not wait for the answer";
      cancel();
    });
    ExchangeResult r;
    {
      ostreldaConnection::SendGate gate(*con, *ctx);
      r = con->sendAndReceiveContext(ctx, startRequest(*con), true, false);
      EXPECT_FALSE(gate.refused());
    }
    canceller.join();
    peer.join();
    EXPECT_EQ(uSecondKind, kMessageKindAbort);
    EXPECT_EQ(r.outcome, RequestOutcome::AnsweredAcrossAbort) << outcomeName(r.outcome) << " " << r.err.text();
    EXPECT_NE(con->stream(), nullptr);
  }
}

TEST(Exchange, DumpHidesCredentialsAndTokens) {
  Bytes logon = unwrap(makeParcel(PCLLOGON, {asBytes("\"guest\",\"s3cret-pw\"")}));
  Bytes ssoBody{0, 2, 0, 10};
  putText(ssoBody, "TOKENBYTES");
  Bytes sso = unwrap(makeParcel(PCLSSOREQ, {ssoBody}));
  Bytes other = unwrap(makeParcel(PCLSESSOPT, {asBytes("DNNDE")}));
  Bytes message = unwrap(makeMessage(1, kMessageKindConnect, 0, 0, 0, kCharsetCodeUTF8, {logon, other, sso}));

  Bytes dump = redactMessageForDump(message);
  std::string s(dump.begin(), dump.end());
  EXPECT_EQ(s.find("s3cret"), std::string::npos);
  EXPECT_EQ(s.find("TOKEN"), std::string::npos);
  EXPECT_NE(s.find("<redacted 19 bytes>"), std::string::npos);
  EXPECT_NE(s.find("<redacted 14 bytes>"), std::string::npos);
  EXPECT_NE(s.find("DNNDE"), std::string::npos);  // other parcels stay
  EXPECT_TRUE(std::equal(dump.begin(), dump.begin() + 52, message.begin()));

  // A body that does not walk as parcels is shown as a length only.
  Bytes broken = message;
  broken[kMessageHeaderLength + 3] = 0xFF;  // first parcel claims to run past the body
  Bytes dumpBroken = redactMessageForDump(broken);
  std::string sBroken(dumpBroken.begin(), dumpBroken.end());
  EXPECT_EQ(sBroken.find("s3cret"), std::string::npos);
  EXPECT_NE(sBroken.find("<redacted"), std::string::npos);

  // The DUMP log of a sent Connect message goes through the same redaction.
  ScriptedPeer peer(false, [&](PeerSocket& sock) { sock.readMessage(); });
  auto con = makeConnection(peer.connect(false), kLogDump);
  testing::internal::CaptureStdout();
  Result<NetClock::time_point> sent = con->sendMessage(message);
  std::string sLog = testing::internal::GetCapturedStdout();
  peer.join();
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_NE(sLog.find("Connect Request message dump = "), std::string::npos);
  EXPECT_EQ(sLog.find("s3cr"), std::string::npos);
  EXPECT_EQ(sLog.find("TOKE"), std::string::npos);
  EXPECT_EQ(sLog.find("TRACE"), std::string::npos);
}

// The exchange of a request that cannot be aborted (a bulk session's) tells
// a message never sent from one whose answer its context cut: a context that
// ended first sends nothing and leaves the connection up (not sent, the
// interruption); one that ends while the answer is awaited closes the
// connection (the answer is still owed) and says that the request may have
// completed (not known).
TEST(Exchange, AnExchangeUnderAContextTellsNotSentFromNotKnown) {
  {
    size_t nReceived = 99;
    ScriptedPeer peer(false, [&](PeerSocket& s) { nReceived = s.drainCount(); });
    auto con = makeConnection(peer.connect(false));
    auto [ctx, cancel] = sql::Context::WithCancel(nullptr);
    cancel();
    ExchangeResult r = con->exchangeUnderContext(ctx, startRequest(*con));
    EXPECT_EQ(r.outcome, RequestOutcome::NotSent);
    EXPECT_EQ(getErrorCode(r.err), 530);
    EXPECT_EQ(r.err.text().find("may have completed"), std::string::npos) << r.err.text();
    EXPECT_NE(con->stream(), nullptr);
    con.reset();
    peer.join();
    EXPECT_EQ(nReceived, 0u);
  }
  {
    auto [ctx, cancel] = sql::Context::WithCancel(nullptr);
    ScriptedPeer peer(false, [&, cancel = cancel](PeerSocket& s) {
      if (!s.readMessage()) return;
      cancel();  // the request arrived; its answer never comes
      (void)s.drainCount();
    });
    auto con = makeConnection(peer.connect(false));
    ExchangeResult r = con->exchangeUnderContext(ctx, startRequest(*con));
    EXPECT_EQ(r.outcome, RequestOutcome::NotKnown);
    // The facts only: the interruption, no Abort, why the answer never came;
    // what became of the request is the call's reporter's to say.
    EXPECT_EQ(getErrorCode(r.errInterrupt), 530);
    EXPECT_FALSE(r.bAbortSent);
    EXPECT_TRUE(r.errUnanswered);
    EXPECT_EQ(r.err, r.errUnanswered);
    EXPECT_EQ(r.err.text().find("may have completed"), std::string::npos) << r.err.text();
    EXPECT_EQ(con->stream(), nullptr);
    con.reset();
    peer.join();
  }
}

}  // namespace
}  // namespace ostrelda::conntest
