/*
 * Builds the driver's error texts: each maker joins a tagged message, the call chain above it and
 * a "Caused by" line carrying the cause's text, then returns an Error coded with the given code or
 * else the cause's. The version shown in the tags comes from one shared slot guarded by a mutex,
 * which setVersionNumber replaces and a VersionTextScope can override for its own thread.
 * getErrorCode reads a code back from the carried value or from the first "[Error N]" in the text.
 * The named makers word interrupts, lost connections and unknown outcomes from their flags and
 * UndoneWork values, and simpleCallStack reduces the stack to a list of module names.
 */
#include "driver/protocol/Errors.h"

#include <re2/re2.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Framing.h"
#include "base/CallStack.h"
#include "base/BigEndian.h"

namespace ostrelda {
namespace {

// Keeps the call before it out of tail position so the frame counts hold.
#define OST_KEEP_FRAME() asm volatile("" ::: "memory")

// The text setVersionNumber last stored. A lock, not std::atomic<shared_ptr>:
// libstdc++ 12 releases that one's internal lock after a load with relaxed
// order, which is no synchronisation for ThreadSanitizer (or the memory model).
struct VersionSlot {
  // Guards pText; readers copy the pointer under it, so the text they hold stays alive after a
  // later swap.
  std::mutex mu;
  // Starts as OST_DRIVER_VERSION, so the tags have a version before setVersionNumber runs.
  VersionText pText = std::make_shared<const std::string>(OST_DRIVER_VERSION);
};

VersionSlot& versionSlot() {
  // A function-local static is built on first use with thread-safe initialisation, so other static
  // initialisers may call the error functions.
  static VersionSlot s_slot;
  return s_slot;
}

const RE2& regexErrorCode() {
  // Compiled once, it captures the digits of a bracketed code such as "[Error 3807]" anywhere in a
  // text.
  static const RE2 s_re(R"(\[Error (\d+)\])");
  return s_re;
}

// The message, the call chain starting nSkip frames above this function, and
// the cause line. nSkip 1 starts the chain at this function's caller.
__attribute__((noinline)) std::string buildText(std::string_view sCause, std::string_view sMessage, int nSkip) {
  std::string s(sMessage);
  // Appending the chain here, before the cause, puts this error's own frames between its message
  // and the cause's text.
  s += callChainLines(nSkip);
  if (!sCause.empty()) {
    s += "\nCaused by ";
    s += sCause;
  }
  OST_KEEP_FRAME();
  return s;
}

// Zero means no code was given: codeOr(0, a cause coded 3807) gives 3807, while codeOr(5, that
// cause) gives 5.
int64_t codeOr(int64_t nCode, const Error& err) { return nCode != 0 ? nCode : err.code(); }

// "[Version V] [Session S] [SOURCE] [Error C] MESSAGE".
std::string codedMessage(std::string_view sSource, uint32_t uSessionNumber, int64_t nCode, std::string_view sMessage) {
  // With session 42, source "Ostrelda Database" and code 3807, this reads "[Version V] [Session
  // 42] [Ostrelda Database] [Error 3807] text", where V is getVersionNumber().
  return fmt::format("[Version {}] [Session {}] [{}] [Error {}] {}", getVersionNumber(), uSessionNumber, sSource, nCode,
                     sMessage);
}

}  // namespace

// Points at the text of this thread's innermost live VersionTextScope; null means the shared slot
// is read.
static thread_local const VersionText* t_pScopeVersion = nullptr;

std::string getVersionNumber() { return *currentVersionText(); }

VersionText currentVersionText() {
  // The scoped path takes no lock, since the pointer is thread_local.
  if (t_pScopeVersion != nullptr) return *t_pScopeVersion;
  VersionSlot& slot = versionSlot();
  const std::lock_guard<std::mutex> lock(slot.mu);
  return slot.pText;
}

// A null text leaves the enclosing override in force. Either way the destructor restores the saved
// pointer, so scopes must end in reverse order on the thread that made them.
VersionTextScope::VersionTextScope(VersionText pText) : m_pText(std::move(pText)), m_pPrevious(t_pScopeVersion) {
  if (m_pText) t_pScopeVersion = &m_pText;
}

VersionTextScope::~VersionTextScope() { t_pScopeVersion = m_pPrevious; }

void setVersionNumber(std::string sVersion) {
  // The string is allocated before the lock is taken, so the locked part is only a pointer swap.
  VersionText pText = std::make_shared<const std::string>(std::move(sVersion));
  VersionSlot& slot = versionSlot();
  // The earlier text is released when pText ends, outside the lock.
  const std::lock_guard<std::mutex> lock(slot.mu);
  slot.pText.swap(pText);
}

__attribute__((noinline)) std::string formatStackTraceText(std::string_view sCause, std::string_view sMessage) {
  // nSkip 2 passes over buildText and this function, so the chain starts at the caller. The
  // OST_KEEP_FRAME after it keeps this frame on the stack so that count is right.
  std::string s = buildText(sCause, sMessage, 2);
  OST_KEEP_FRAME();
  return s;
}

__attribute__((noinline)) Error formatErrorText(const Error& errCause, std::string_view sMessage, int64_t nCode) {
  // nSkip 1 starts the chain at this function; its frame stays because Error::make still runs
  // after buildText returns.
  std::string s = buildText(errCause.text(), sMessage, 1);
  return Error::make(std::move(s), codeOr(nCode, errCause));
}

__attribute__((noinline)) Error makeSessionDriverErrorText(uint32_t uSessionNumber, const Error& errCause,
                                                           std::string_view sMessage) {
  std::string s = buildText(errCause.text(),
                            fmt::format("[Version {}] [Session {}] [Ostrelda SQL Driver] {}", getVersionNumber(),
                                        uSessionNumber, sMessage),
                            1);
  // There is no code of its own: the error carries whatever code the cause has.
  return Error::make(std::move(s), errCause.code());
}

__attribute__((noinline)) Error makeSessionDriverErrorCodeText(uint32_t uSessionNumber, const Error& errCause,
                                                               int64_t nErrorCode, std::string_view sMessage) {
  // Unlike the call above, the given code replaces the cause's, and it also appears as "[Error N]"
  // in the text.
  std::string s = buildText(errCause.text(), codedMessage("Ostrelda SQL Driver", uSessionNumber, nErrorCode, sMessage), 1);
  return Error::make(std::move(s), nErrorCode);
}

__attribute__((noinline)) Error formatDatabaseError(uint32_t uSessionNumber, const Error& errCause,
                                                    uint16_t uErrorCode, std::string_view sErrorMsg) {
  std::string s = buildText(errCause.text(), codedMessage("Ostrelda Database", uSessionNumber, uErrorCode, sErrorMsg), 1);
  return Error::make(std::move(s), uErrorCode);
}

std::string formatDatabaseWarning(uint16_t uWarningCode, std::string_view sWarningMsg) {
  // Returns a plain string with no call chain, version or session tag.
  return fmt::format("[Ostrelda Database] [Warning {}] {}", uWarningCode, sWarningMsg);
}

Error concatErrors(const Error& errFirst, std::string_view sTransition, const Error& errSecond) {
  // A nil side yields the other unchanged, so two nil errors give nil and nothing is joined.
  if (!errFirst) return errSecond;
  if (!errSecond) return errFirst;
  std::string s;
  s.reserve(errFirst.text().size() + 1 + sTransition.size() + errSecond.text().size());
  s += errFirst.text();
  s += '\n';
  s += sTransition;
  s += errSecond.text();
  // Example: texts A and B joined with "Caused by " give "A\nCaused by B". The code is the
  // first's, or the second's when the first's is 0.
  return Error::make(std::move(s), codeOr(errFirst.code(), errSecond));
}

Error chainErrors(const Error& errFirst, const Error& errSecond) {
  return concatErrors(errFirst, "Followed by ", errSecond);
}

Error causedBy(const Error& errFirst, const Error& errSecond) { return concatErrors(errFirst, "Caused by ", errSecond); }

Error enumerateErrors(const std::vector<Error>& errors) {
  std::string s;
  for (size_t i = 0; i < errors.size(); ++i) {
    // Two errors A and B give "Error 1 of 2: A\nError 2 of 2: B"; the result carries no code from
    // the listed errors.
    s += fmt::format("{}Error {} of {}: {}", i == 0 ? "" : "\n", i + 1, errors.size(), errors[i].text());
  }
  return Error::make(std::move(s));
}

// Builds the regex ahead of time, so its first compile does not fall inside getErrorCode.
void initErrorCodePattern() { (void)regexErrorCode(); }

int64_t getErrorCode(const Error& err) {
  if (!err) return 0;
  // The code carried beside the text is the text's first bracketed code; a
  // code that cannot stand in brackets (the framework's negative markers)
  // is never reported, so read the text then.
  if (err.code() > 0) return err.code();
  re2::StringPiece sDigits;
  // The first match wins. Makers put their own tag before the "Caused by" text, so the outermost
  // code is found, e.g. 3807 in "... [Error 3807] ... Caused by ... [Error 2631] ...".
  if (!RE2::PartialMatch(err.text(), regexErrorCode(), &sDigits)) return 0;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(sDigits.data(), sDigits.data() + sDigits.size(), n);
  // A run of digits too large for int64_t fails here and yields 0, as does no match.
  if (ec != std::errc() || p != sDigits.data() + sDigits.size()) return 0;
  return n;
}

Error makeChainedDatabaseError(uint32_t uSessionNumber, const Error& errCause, std::span<const uint8_t> abyParcel) {
  std::span<const uint8_t> abyBody = constrainedParcelBody(abyParcel);
  // The body holds the code at bytes 4-5, the text length at 6-7 and the text from byte 8. A body
  // under 8 bytes has no length field, so 0 is used until the check below.
  size_t nTextLength = abyBody.size() >= 8 ? size_t(readBE16(abyBody, 6)) : 0;
  // Written as a subtraction so no sum can wrap: a 20-byte body accepts lengths up to 12 and
  // rejects 13.
  if (abyBody.size() < 8 || abyBody.size() - 8 < nTextLength) {
    return makeSessionDriverError(uSessionNumber, errCause,
                                  "Received a malformed {} parcel: its body of {} bytes is too short for its error text",
                                  parcelFlavor(rawParcelFlavor(abyParcel)), abyBody.size());
  }
  auto uCode = readBE16(abyBody, 4);
  std::string_view sText(reinterpret_cast<const char*>(abyBody.data() + 8), nTextLength);
  return formatDatabaseError(uSessionNumber, errCause, uCode, sText);
}

Error makeInterruptError(uint32_t uSessionNumber, const Error& errContext, bool bAbortSent) {
  // A nil context means no interrupt; kinds other than a deadline or a cancel also give nil at the
  // end.
  if (!errContext) return Error();
  if (errContext.is(ErrorKind::DeadlineExceeded)) {
    return makeSessionDriverErrorCode(
        uSessionNumber, errContext, kErrorContextTimeout, "{}",
        bAbortSent ? "The context timeout expired while the SQL request was being executed, so an Abort Request was "
                     "sent to the Ostrelda Database."
                   : "The context timeout expired while the SQL request was being executed.");
  }
  if (errContext.is(ErrorKind::Canceled)) {
    return makeSessionDriverErrorCode(uSessionNumber, errContext, kErrorContextCanceled, "{}",
                                      "The context associated with this SQL request has been canceled by another thread.");
  }
  return Error();
}

namespace {

// The first sentence of a request whose context ended, without its end.
std::string_view contextEndedSentence(bool bTimeout) {
  return bTimeout ? "The context timeout expired while the SQL request was being executed"
                  : "The context associated with this SQL request has been canceled by another thread";
}

// What a rollback undid: the work since the transaction's last commit (what
// a commit inside the request kept stays).
std::string_view undoneSince(UndoneWork undone) {
  switch (undone) {
    case UndoneWork::Request: return "the work done in it since its last commit, this request's, is undone";
    case UndoneWork::RequestAndEarlier:
      return "the work done in it since its last commit, this request's and that of the requests before it, is "
             "undone";
    case UndoneWork::LastSegment:
      return "the work done in it since its last commit, that of the request's last segment, is undone";
    case UndoneWork::AfterOwnCommit:
      return "the work done in it since its last commit, this request's after the commit it holds, is undone";
    case UndoneWork::OwnCommitNotKnown:
      return "the work done in it since its last commit is undone: this request's after the commit it holds, or "
             "all of this request's if the Ostrelda Database had not run that commit";
    case UndoneWork::OwnCommitNotKnownAndEarlier:
      return "the work done in it since its last commit is undone: this request's after the commit it holds, or, "
             "if the Ostrelda Database had not run that commit, this request's and that of the requests before it";
  }
  // Reached only for a value outside the named cases, since every case above returns.
  return "the work done in it since its last commit is undone";
}

}  // namespace

Error makeLostConnectionError(uint32_t uSessionNumber, const Error& errCause) {
  return makeSessionDriverErrorCode(uSessionNumber, errCause, kErrorLostConnection, "{}",
                                    "Lost connection to the Ostrelda Database");
}

namespace {

// The request may have completed, and sOr what else may be so.
Error outcomeNotKnownError(uint32_t uSessionNumber, int64_t nInterruptCode, const Error& errCause, bool bAbortSent,
                           std::string_view sOr) {
  // Any code other than the two interrupt codes, 0 included, is reported as a lost connection, and
  // bAbortSent is not used.
  if (nInterruptCode != kErrorContextTimeout && nInterruptCode != kErrorContextCanceled) {
    return makeSessionDriverErrorCode(uSessionNumber, errCause, kErrorLostConnection,
                                      "The connection was closed before the Ostrelda Database answered: the request "
                                      "may have completed{}.",
                                      sOr);
  }
  // For a timeout with the abort sent, this reads "The context timeout expired ..., so an Abort
  // Request was sent to the Ostrelda Database, but the connection was closed ...".
  return makeSessionDriverErrorCode(uSessionNumber, errCause, nInterruptCode,
                                    "{}, so {}the connection was closed before the Ostrelda Database answered: the "
                                    "request may have completed{}.",
                                    contextEndedSentence(nInterruptCode == kErrorContextTimeout),
                                    bAbortSent ? "an Abort Request was sent to the Ostrelda Database, but " : "", sOr);
}

}  // namespace

Error makeOutcomeNotKnownError(uint32_t uSessionNumber, int64_t nInterruptCode, const Error& errCause,
                               bool bAbortSent) {
  return outcomeNotKnownError(uSessionNumber, nInterruptCode, errCause, bAbortSent, "");
}

Error makeOwnCommitNotKnownError(uint32_t uSessionNumber, int64_t nInterruptCode, const Error& errCause,
                                 bool bAbortSent, UndoneWork undone) {
  // The added clause starts with ", or," so it continues the sentence after "may have completed".
  return outcomeNotKnownError(uSessionNumber, nInterruptCode, errCause, bAbortSent,
                              fmt::format(", or, if the Ostrelda Database had not run the commit it holds, the end of "
                                          "the session rolled back the transaction that held the request's work: {}",
                                          undoneSince(undone)));
}

Error makeTransactionRolledBackError(uint32_t uSessionNumber, const Error& errCause, UndoneWork undone) {
  return makeSessionDriverError(uSessionNumber, errCause,
                                "The Ostrelda Database rolled back the transaction that held the request's work: {}.",
                                undoneSince(undone));
}

Error makeSessionTookTransactionError(uint32_t uSessionNumber, int64_t nInterruptCode, const Error& errCause,
                                      UndoneWork undone) {
  if (nInterruptCode == kErrorContextTimeout || nInterruptCode == kErrorContextCanceled) {
    return makeSessionDriverErrorCode(uSessionNumber, errCause, nInterruptCode,
                                      "{}, so an Abort Request was sent to the Ostrelda Database, but the connection "
                                      "was closed before the Ostrelda Database answered the Abort, and the end of "
                                      "the session rolled back the transaction that held the request's work: {}.",
                                      contextEndedSentence(nInterruptCode == kErrorContextTimeout),
                                      undoneSince(undone));
  }
  // Without an interrupt, a positive code found in the cause is kept; otherwise the error is coded
  // kErrorLostConnection.
  const int64_t nCode = getErrorCode(errCause);
  return makeSessionDriverErrorCode(uSessionNumber, errCause, nCode > 0 ? nCode : kErrorLostConnection,
                                    "The connection was closed while the transaction that held the request's work "
                                    "was open, and the end of the session rolled it back: {}.",
                                    undoneSince(undone));
}

Error makeCommitNotKnownError(uint32_t uSessionNumber, bool bRequestCompleted, bool bAfterRequest,
                              const Error& errCause) {
  if (!bAfterRequest) {
    return makeSessionDriverErrorCode(uSessionNumber, errCause, kErrorLostConnection, "{}",
                                      "The connection was closed before the Ostrelda Database answered the commit: "
                                      "whether the work of its transaction was committed is not known.");
  }
  // The argument supplies the opening letters: "The request completed, but t" or "T" goes before
  // "he connection ...".
  return makeSessionDriverErrorCode(uSessionNumber, errCause, kErrorLostConnection,
                                    "{}he connection was closed before the Ostrelda Database answered the commit "
                                    "after the request: whether the work of its transaction was committed is not "
                                    "known.",
                                    bRequestCompleted ? "The request completed, but t" : "T");
}

Error makeRowsUnreadError(uint32_t uSessionNumber, const Error& errCause) {
  return makeSessionDriverErrorCode(uSessionNumber, errCause, kErrorLostConnection, "{}",
                                    "The request completed, but its connection was closed before its rows were read");
}

std::string simpleCallStack(std::string_view sSep) {
  std::vector<CallFrame> frames = callFrames(0);
  std::vector<std::string> asModules;
  for (const CallFrame& f : frames) {
    // Levels without debug information are not the program's own.
    if (f.sPath.empty()) continue;
    std::string sModule;
    // Frames under a boundary directory are named by their file. Others are named by the text
    // before the first "::" of the function name; names in the standard-library namespaces, or
    // with no "::", are skipped.
    if (f.sPath.find("/boundary/") != std::string::npos) {
      sModule = f.sFile;  // the exported functions are named by their file
    } else {
      const std::string& sName = f.sFunction;
      if (sName.rfind("std::", 0) == 0 || sName.rfind("__gnu_cxx::", 0) == 0 || sName.rfind("__cxxabiv1::", 0) == 0)
        continue;
      size_t nSep = sName.find("::");
      if (nSep == std::string::npos) continue;
      sModule = sName.substr(0, nSep);
    }
    size_t nSlash = sModule.rfind('/');
    // Keeps at most the last two path segments, so "src/boundary/Api.cpp" becomes
    // "boundary/Api.cpp". A name with one slash stays whole, and nSlash > 0 keeps nSlash - 1 from
    // wrapping.
    if (nSlash != std::string::npos && nSlash > 0) {
      size_t nPrev = sModule.rfind('/', nSlash - 1);
      if (nPrev != std::string::npos) sModule = sModule.substr(nPrev + 1);
    }
    if (sModule.empty()) continue;
    bool bSeen = false;
    // Each module is listed once, in the order it is first met in frames.
    for (const std::string& s : asModules) bSeen = bSeen || s == sModule;
    if (!bSeen) asModules.push_back(std::move(sModule));
  }
  std::string s;
  for (size_t i = 0; i < asModules.size(); ++i) {
    // sSep goes only between names, so one module gives no separator and no modules give an empty
    // string.
    if (i > 0) s += sSep;
    s += asModules[i];
  }
  return s;
}

}  // namespace ostrelda
