// The driver's error texts.
//
// Every driver failure is an ostrelda::Error whose text is final and follows
// fixed formats; the code, the session number, the driver version, the call
// chain that built the error and its causes are all written into the text.
// Inside the library the code also travels beside the text (Error::code()).
//
//   driver error   "[Version V] [Session S] [Ostrelda SQL Driver] MESSAGE"
//   with a code    "[Version V] [Session S] [Ostrelda SQL Driver] [Error C] MESSAGE"
//   database error "[Version V] [Session S] [Ostrelda Database] [Error C] TEXT"
//   warning text   "[Ostrelda Database] [Warning C] TEXT"
// followed by one "\n at FUNCTION FILE:LINE" line per frame of the building
// call chain (innermost first, 64 at most) and, for a cause,
// "\nCaused by " and the cause's text.
//
// Formats are compile-time fmt strings ("{}" for each value); outside text is
// only ever passed as a value.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/Context.h"
#include "base/Error.h"

namespace ostrelda {

// The driver version text shown in every driver and database error.
//
// Each connection keeps the text its caller gave when it was created: the
// boundary opens a VersionTextScope around the creation, the connection
// takes currentVersionText() then, and its error builders and operations
// open a scope with its own text again. So a connection never changes the
// text another one shows. Outside any scope getVersionNumber() gives the
// process-wide default: the library's own version, or what
// setVersionNumber last stored. Readers always see one whole text.
using VersionText = std::shared_ptr<const std::string>;
std::string getVersionNumber();
VersionText currentVersionText();
void setVersionNumber(std::string sVersion);

// Makes pText the version text of the errors built on this thread while the
// scope lives (a null pText leaves the text as it is). Scopes nest.
class VersionTextScope {
 public:
  explicit VersionTextScope(VersionText pText);
  ~VersionTextScope();
  VersionTextScope(const VersionTextScope&) = delete;
  VersionTextScope& operator=(const VersionTextScope&) = delete;

 private:
  VersionText m_pText;
  const VersionText* m_pPrevious;
};

// The message, then the call-chain lines of the caller, then
// "\nCaused by " + sCause when sCause is not empty.
std::string formatStackTraceText(std::string_view sCause, std::string_view sMessage);

// An error whose text is formatStackTraceText(cause's text, message).
Error formatErrorText(const Error& errCause, std::string_view sMessage, int64_t nCode = 0);

template <typename... Args>
std::string formatStackTrace(std::string_view sCause, fmt::format_string<Args...> sFormat, Args&&... args) {
  return formatStackTraceText(sCause, fmt::format(sFormat, std::forward<Args>(args)...));
}

// The builder of every driver error that has no session (parameters,
// certificates, HTTP client, proxies).
template <typename... Args>
Error formatError(const Error& errCause, fmt::format_string<Args...> sFormat, Args&&... args) {
  return formatErrorText(errCause, fmt::format(sFormat, std::forward<Args>(args)...));
}

// Driver errors of a session (the connection's makeDriverError and
// makeDriverErrorCode delegate here with their session number).
Error makeSessionDriverErrorText(uint32_t uSessionNumber, const Error& errCause, std::string_view sMessage);
Error makeSessionDriverErrorCodeText(uint32_t uSessionNumber, const Error& errCause, int64_t nErrorCode,
                                     std::string_view sMessage);

template <typename... Args>
Error makeSessionDriverError(uint32_t uSessionNumber, const Error& errCause, fmt::format_string<Args...> sFormat,
                             Args&&... args) {
  return makeSessionDriverErrorText(uSessionNumber, errCause, fmt::format(sFormat, std::forward<Args>(args)...));
}

// The session a driver error is about, for the code that builds one away
// from the connection (the decoding of records and descriptions): its number
// and its connection's version text (null: the thread's current text).
struct SessionOrigin {
  uint32_t uSessionNumber = 0;
  const VersionText* pVersionText = nullptr;
};

template <typename... Args>
Error makeSessionDriverError(const SessionOrigin& origin, const Error& errCause, fmt::format_string<Args...> sFormat,
                             Args&&... args) {
  const VersionTextScope scopeVersion(origin.pVersionText != nullptr ? *origin.pVersionText : VersionText());
  return makeSessionDriverErrorText(origin.uSessionNumber, errCause, fmt::format(sFormat, std::forward<Args>(args)...));
}

template <typename... Args>
Error makeSessionDriverErrorCode(uint32_t uSessionNumber, const Error& errCause, int64_t nErrorCode,
                                 fmt::format_string<Args...> sFormat, Args&&... args) {
  return makeSessionDriverErrorCodeText(uSessionNumber, errCause, nErrorCode,
                                        fmt::format(sFormat, std::forward<Args>(args)...));
}

// "[Version V] [Session S] [Ostrelda Database] [Error C] TEXT" with call chain and cause.
Error formatDatabaseError(uint32_t uSessionNumber, const Error& errCause, uint16_t uErrorCode, std::string_view sErrorMsg);

// "[Ostrelda Database] [Warning C] TEXT" (a text, not an error).
std::string formatDatabaseWarning(uint16_t uWarningCode, std::string_view sWarningMsg);

// Joins two independent errors: "first\n" + sTransition + "second". A none side gives the other.
Error concatErrors(const Error& errFirst, std::string_view sTransition, const Error& errSecond);
Error chainErrors(const Error& errFirst, const Error& errSecond);  // "Followed by "
Error causedBy(const Error& errFirst, const Error& errSecond);     // "Caused by "

// "Error 1 of N: ..." lines, one per error.
Error enumerateErrors(const std::vector<Error>& errors);

// The first "[Error N]" code in the text, or 0 (also when it does not fit int64).
int64_t getErrorCode(const Error& err);

// Distinct module names of the current call chain, joined by sSep.
std::string simpleCallStack(std::string_view sSep);

// Compiles the error-code pattern now (idempotent; start-up calls it).
void initErrorCodePattern();

// A database error from a Failure or Error parcel; abyParcel starts at the
// parcel's header and may run on to the end of the message. A parcel too
// short for its code and text gives a driver error naming the flavor.
Error makeChainedDatabaseError(uint32_t uSessionNumber, const Error& errCause, std::span<const uint8_t> abyParcel);

// The texts of a request context's error once the context has ended.
inline constexpr std::string_view kContextDeadlineExceeded = "context deadline exceeded";
inline constexpr std::string_view kContextCanceled = "context canceled";

// The driver error for a request whose context ended, caused by errContext:
// 531 for an expired deadline (with or without the Abort sentence), 530 for a
// cancellation; none for none or any other error.
Error makeInterruptError(uint32_t uSessionNumber, const Error& errContext, bool bAbortSent);

// The driver error of a connection lost in an exchange (errCause saying
// how): 503 "Lost connection to the Ostrelda Database".
Error makeLostConnectionError(uint32_t uSessionNumber, const Error& errCause);

// The texts that say what became of a request and of the transaction that
// held its work. They are made by the reporter of a call alone
// (driver/request/CallReport.h), from the call's record.
//
// What a rollback undid, after "the work done in it since its last commit":
// this request's work; with that of the requests before it; that of the
// request's last segment (a batch or an import whose earlier segments
// committed by themselves); this request's after the commit it holds; and,
// when the request holds a commit of its own and nobody knows whether the
// database ran it, both what is undone when it ran and when it did not.
enum class UndoneWork : uint8_t {
  Request,
  RequestAndEarlier,
  LastSegment,
  AfterOwnCommit,
  OwnCommitNotKnown,
  OwnCommitNotKnownAndEarlier,
};

// A request whose answer the database never gave (the connection was
// closed first, errCause saying why): after a context that ended
// (nInterruptCode 530 or 531; bAbortSent: an Abort had been sent, and its
// answer never came either) the interruption's sentence, and that the
// request may have completed; with no interruption (nInterruptCode 0),
// 503 saying that the request may have completed.
Error makeOutcomeNotKnownError(uint32_t uSessionNumber, int64_t nInterruptCode, const Error& errCause,
                               bool bAbortSent);
// A request that holds a commit of its own, after which its work commits
// with it (no transaction is left open at the end of its text), whose answer
// the database never gave: as makeOutcomeNotKnownError, adding that if the
// database had not run that commit, the end of the session rolled back the
// transaction that held the request's work (undone: this request's, or
// with that of the requests before it).
Error makeOwnCommitNotKnownError(uint32_t uSessionNumber, int64_t nInterruptCode, const Error& errCause,
                                 bool bAbortSent, UndoneWork undone);

// What became of the transaction that held a request's work (see
// RequestOutcome.h):
//   - the database rolled it back (an Abort, a failure; errCause the
//     request's error): without a code of its own, so the code stays the
//     cause's;
//   - the end of the session rolled it back, the connection being closed
//     with the work in it (nInterruptCode 530 or 531: the Abort a cancel or
//     the time limit sent went unanswered; otherwise the code of errCause,
//     else 503): the request's work is undone, whether or not its own
//     answer arrived;
//   - the commit of the open transaction was sent and never answered (503):
//     the commit after a request (bRequestCompleted: the request itself
//     completed), or the commit that was the request (bAfterRequest false);
//     errCause says what ended the wait for its answer, when something did.
// Each says what the rollback undid (undone).
Error makeTransactionRolledBackError(uint32_t uSessionNumber, const Error& errCause, UndoneWork undone);
Error makeSessionTookTransactionError(uint32_t uSessionNumber, int64_t nInterruptCode, const Error& errCause,
                                      UndoneWork undone);
Error makeCommitNotKnownError(uint32_t uSessionNumber, bool bRequestCompleted, bool bAfterRequest = true,
                              const Error& errCause = Error());

// A request that completed and whose rows were not read when its connection
// was closed (errCause saying how): 503.
Error makeRowsUnreadError(uint32_t uSessionNumber, const Error& errCause);

// True when a context is given and it has already ended; never waits.
inline bool wasInterrupted(const sql::ContextPtr& ctx) { return ctx != nullptr && ctx->Done(); }

inline constexpr int64_t kErrorContextCanceled = 530;
inline constexpr int64_t kErrorContextTimeout = 531;
inline constexpr int64_t kErrorLostConnection = 503;

}  // namespace ostrelda
