// What became of a request message sent to the database.
//
// The outcome is decided once, where the answers are read: by the exchange
// of the message and, when a cancel or a time limit sends an Abort, by the
// reading of the Abort's answer (ostreldaConnection::socketSendAndReceiveContext
// and executeAsynchronousAbort). The rows object keeps the outcome of its
// request (of the last piece sent, for a batch or an import), and everything
// that reports on the request reads that one value: the errors of a batch or
// an import, the commit after the request, the cursor's cut at a cancel, the
// fetch that would ask the server for more, the close.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrelda {

enum class RequestOutcome : uint8_t {
  // Nothing of the message reached the database: nothing was sent, or the
  // request's context had ended before it went out.
  NotSent,
  // The request's own answer arrived, and no Abort was sent.
  Answered,
  // An Abort was sent, but the request's own answer, one that ends the
  // request, came before the Abort's: the request ran to its end and its
  // answer stands. The database dropped what it still held of the response.
  AnsweredAcrossAbort,
  // The database answered the Abort first, or its answer reported that the
  // transaction that held the request's work had ended: the work is undone.
  Aborted,
  // The connection ended after the message went out and before the database
  // answered the request or its Abort: the request may have completed.
  NotKnown,
};

// True when the database ran the request to its end and its answer stands.
constexpr bool requestCompleted(RequestOutcome o) noexcept {
  return o == RequestOutcome::Answered || o == RequestOutcome::AnsweredAcrossAbort;
}

// The outcome's name, for log lines.
constexpr std::string_view outcomeName(RequestOutcome o) noexcept {
  switch (o) {
    case RequestOutcome::NotSent: return "not sent";
    case RequestOutcome::Answered: return "answered";
    case RequestOutcome::AnsweredAcrossAbort: return "answered across the Abort";
    case RequestOutcome::Aborted: return "aborted";
    case RequestOutcome::NotKnown: return "not known";
  }
  return "?";
}

}  // namespace ostrelda
