// The connection object's construction, text form, logger and error
// builders, and the driver object with its registration.
#include "driver/session/OstreldaConnection.h"

#include <atomic>
#include <type_traits>

#include "driver/protocol/CodeTables.h"
#include "framework/Registry.h"

namespace ostrelda {

namespace {

// Process-wide counter that numbers connections; fetch_add hands each constructor a distinct
// value, and relaxed order is enough because nothing else is ordered against it.
std::atomic<uint64_t> g_uConnectionCount{0};

// The driver's log line for a location of the security library.
void securityLogLine(std::string_view sCategory, std::string_view sText, const sec::SourceLocation& loc) {
  logMsg("OSTVGSS", sCategory, sText, loc);
}

}  // namespace

ostreldaConnection::ostreldaConnection(ConParams params)
    : m_sConnectionID(fmt::format("{:x}", g_uConnectionCount.fetch_add(1, std::memory_order_relaxed) + 1)),
      m_params(std::move(params)) {}

ostreldaConnection::~ostreldaConnection() {
  // The security session may still log through this object while it goes.
  m_pSecurity.reset();
  // m_socket is null when the logon never connected or a close already ran, so the check is
  // needed.
  if (m_socket) m_socket->close();
}

std::string ostreldaConnection::String() const {
  // sess shows 0 until the logon records the Assign response's session number through LogonWriter.
  return fmt::format("{} con={} sess={}", *m_pVersionText, fmt::ptr(this), m_uSessionNumber);
}

void ostreldaConnection::DebugLog(std::string_view sText, sec::SourceLocation loc) {
  // Each logger override writes only when its bit is set in the log mask of the parameters, so the
  // security library's lines follow the driver's own switches.
  if (hasDebugLog()) securityLogLine("DEBUG", sText, loc);
}

void ostreldaConnection::TimingLog(std::string_view sText, sec::SourceLocation loc) {
  if (hasTimingLog()) securityLogLine("TIMING", sText, loc);
}

void ostreldaConnection::TraceLog(std::string_view sText, sec::SourceLocation loc) {
  if (hasTraceLog()) securityLogLine("TRACE", sText, loc);
}

Error ostreldaConnection::noteDriverError(std::string_view sBuilder, Error err) const {
  // Logs under the debug bit and hands err back unchanged, so each builder can return through it.
  OST_DEBUG_LOG(logMask(), "{}: {} {}", sBuilder, String(), err.text());
  return err;
}

// The closed error has no cause; the session number still goes into its text through
// makeDriverError.
Error ostreldaConnection::connectionClosedError() const { return makeDriverError(Error(), "Connection is closed"); }

Error ostreldaConnection::formatDatabaseError(const Error& errCause, uint16_t uErrorCode,
                                              std::string_view sErrorMsg) const {
  // The scope object makes this connection's version text the one used while the free builder
  // forms the text.
  const VersionTextScope scopeVersion(m_pVersionText);
  return ostrelda::formatDatabaseError(m_uSessionNumber, errCause, uErrorCode, sErrorMsg);
}

Error ostreldaConnection::makeChainedDatabaseError(const Error& errCause, ByteView abyParcel) const {
  const VersionTextScope scopeVersion(m_pVersionText);
  Error err = ostrelda::makeChainedDatabaseError(m_uSessionNumber, errCause, abyParcel);
  // The parcel's flavor is logged beside the finished error text.
  OST_DEBUG_LOG(logMask(), "makeChainedDatabaseError: {} {} {}", String(), parcelFlavor(rawParcelFlavor(abyParcel)),
                err.text());
  return err;
}

std::string ostreldaConnection::formatDatabaseWarning(uint16_t uWarningCode, std::string_view sWarningMsg) {
  return ostrelda::formatDatabaseWarning(uWarningCode, sWarningMsg);
}

Error ostreldaConnection::makeInterruptError(const Error& errContext, bool bAbortSent) const {
  const VersionTextScope scopeVersion(m_pVersionText);
  return ostrelda::makeInterruptError(m_uSessionNumber, errContext, bAbortSent);
}

Error ostreldaConnection::makeLostConnectionError(const Error& errCause) const {
  const VersionTextScope scopeVersion(m_pVersionText);
  return ostrelda::makeLostConnectionError(m_uSessionNumber, errCause);
}

// ---- the driver ----

Result<std::unique_ptr<sql::DriverConn>> ostreldaDriver::Open(std::string_view sConParams) {
  Result<ConParams> params = ParseConParams(sConParams);
  // A parse failure returns before any trace line, since the log mask comes from the parsed
  // parameters.
  if (!params) return params.error();
  const uint64_t uLog = params->M_uLog;
  OST_TRACE_LOG(uLog, "> enter Driver.Open");
  NewConnectionResult r = newOstreldaConnection(std::move(params).value());
  // A plain pointer for the leave line: the return moves the connection out of r.
  const ostreldaConnection* pCon = r.pCon.get();
  OST_TRACE_LEAVE(uLog, "< leave Driver.Open {}", pCon != nullptr ? pCon->String() : std::string("<nil>"));
  // An error takes precedence; the connection in r is destroyed when r goes out of scope.
  if (r.err) return r.err;  // a connection returned beside an error is discarded
  // No session exists here, so the error carries session number 0.
  if (!r.pCon) return makeSessionDriverError(0, Error(), "The logon returned no connection");
  return std::unique_ptr<sql::DriverConn>(std::move(r.pCon));
}

void startupDriverRegistration() {
  static std::once_flag s_once;
  // If the registration throws, std::call_once leaves the flag unset, so a later call tries the
  // registration again.
  std::call_once(s_once, [] {
    if (Error err = sql::RegisterDriver("ostrelda", std::make_shared<ostreldaDriver>())) {
      throw std::runtime_error(err.text());  // recorded as the start-up error by the start-up gate
    }
  });
}

}  // namespace ostrelda
