/*
 * Builds the parameters of each bulk session, logs sessions on, settles how many data sessions a
 * job opens and serves the control session's queries. A session's parameters are the application's
 * delegated ones with its role's overrides laid on top, turned into JSON text and parsed again.
 * The session count comes from decideSessionCount, fed by the workload answer that
 * queryCheckWorkloadEnd reads. queryRecordingItsEnd and rowsReadError pass each request's outcome
 * back through pEnd.
 */
#include "driver/bulk/BulkSessions.h"

#include <algorithm>

#include "base/Secret.h"
#include "base/Text.h"
#include "driver/bulk/SessionFacts.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/Config.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/session/OstreldaStatement.h"
#include "framework/Driver.h"

namespace ostrelda {

std::vector<ConParamOverride> controlSessionOverrides() {
  // Only the control session takes connect_function 1. The other roles take 2 and carry the logon
  // sequence number their caller passes in.
  return {{"tmode", "OSTV"}, {"connect_function", "1"}};
}

std::vector<ConParamOverride> extraSqlSessionOverrides(uint32_t uLogonSequenceNumber) {
  return {{"tmode", "OSTV"}, {"connect_function", "2"}, {"logon_sequence_number", std::to_string(uLogonSequenceNumber)}};
}

// A data session sets no tmode, so any tmode among the delegated parameters stands.
std::vector<ConParamOverride> dataSessionOverrides(std::string_view sPartition, uint32_t uLogonSequenceNumber) {
  return {{"partition", std::string(sPartition)},
          {"connect_function", "2"},
          {"logon_sequence_number", std::to_string(uLogonSequenceNumber)}};
}

Result<ConParams> bulkSessionParams(const ConParams& appParams, std::span<const ConParamOverride> aOverrides) {
  std::map<std::string, Secret> m = appParams.getDelegatedConParams();
  // An override replaces a delegated entry of the same key. Of two overrides with one key, the
  // later one wins.
  for (const ConParamOverride& o : aOverrides) m[std::string(o.sKey)] = Secret(o.sValue);
  const Secret sParams = composeConParamsJson(m);
  return ParseConParams(sParams.view());
}

Result<std::unique_ptr<ostreldaConnection>> openBulkSession(ConParams params) {
  NewConnectionResult r = newOstreldaConnection(std::move(params));
  // A connection that comes back together with an error is closed here. The close's own result is
  // dropped, so the caller sees the logon error.
  if (r.err) {
    if (r.pCon) (void)r.pCon->Close();
    return r.err;
  }
  return std::move(r.pCon);
}

Result<std::unique_ptr<ostreldaConnection>> openBulkSession(const ConParams& appParams,
                                                            std::span<const ConParamOverride> aOverrides) {
  Result<ConParams> params = bulkSessionParams(appParams, aOverrides);
  if (!params) return params.error();
  return openBulkSession(std::move(*params));
}

SessionCountDecision decideSessionCount(uint32_t uRequested, uint32_t uAMPCount,
                                        std::optional<uint32_t> uWorkloadCount) {
  SessionCountDecision d;
  // A granted count of 0 counts as no answer and falls through to the AMP rules. For example,
  // requested 12 with 2000 granted gives min(2000, 1024) = 1024, then 12, with no warning.
  // Requested 0 with 5 granted gives 5. The AMP count never caps a granted count.
  if (uWorkloadCount && *uWorkloadCount != 0) {
    const uint32_t n = std::min(*uWorkloadCount, kMaxBulkDataSessions);
    d.uCount = uRequested == 0 ? n : std::min(uRequested, n);
    if (d.uCount < uRequested) d.nWarningCode = 569;
    return d;
  }
  // For example, requested 0 with 4 AMPs gives 4. Requested 20 with 16 AMPs gives 16 and warning
  // 511.
  if (uRequested == 0) {
    d.uCount = std::min(uAMPCount, kDefaultBulkDataSessions);
  } else {
    d.uCount = std::min(uRequested, uAMPCount);
    if (d.uCount < uRequested) d.nWarningCode = 511;
  }
  return d;
}

bool workloadCheckWanted(const config& appConfig, bool bIsGoverned) {
  // The fail-fast support only counts for a request that is not governed.
  return appConfig.M_uCheckWorkloadSupport != 0 && (bIsGoverned || appConfig.M_uQZWMFailFastSupport != 0);
}

WorkloadAnswer parseCheckWorkloadAnswer(std::span<const std::string> asColumnNames, std::span<const sql::Value> row) {
  WorkloadAnswer a;
  // A second column with no name, or a row of fewer than two values, gives an empty answer that
  // neither grants nor declines.
  if (asColumnNames.size() < 2 || asColumnNames[1].empty() || row.size() < 2) return a;
  const std::string* pVerdict = row[0].as<std::string>();
  if (pVerdict == nullptr) return a;
  // The verdict is trimmed and compared without case, so " y " accepts. Any other text declines.
  if (!equalFoldAscii(trimSpace(*pVerdict), "Y")) {
    a.bDeclined = true;
    return a;
  }
  const int32_t* pCount = row[1].as<int32_t>();
  // A count that is not an int32 value, or is 0, grants nothing.
  if (pCount == nullptr || *pCount == 0) return a;
  a.uCount = static_cast<uint32_t>(*pCount);
  return a;
}

std::string checkWorkloadEndRequest(bool bIsGoverned) {
  std::string s = bIsGoverned ? "" : "{fn ostrelda_failfast}";
  s += kCheckWorkloadEnd;
  return s;
}

Result<std::shared_ptr<OstreldaRows>> queryRecordingItsEnd(ostreldaConnection& con, const sql::ContextPtr& ctx,
                                                           std::string_view sText, RequestEnd* pEnd) {
  if (con.stream() == nullptr) return con.connectionClosedError();
  ostreldaStatement stmt(&con, std::string(sText));
  RequestEnd end;
  // A local RequestEnd takes the outcome when the caller gives none, so newJobRows always has one
  // to write.
  return newJobRows(stmt, ctx, true, pEnd != nullptr ? *pEnd : end);
}

Error rowsReadError(const OstreldaRows& rows, Error errRead, RequestEnd* pEnd) {
  // pEnd is overwritten only on a failed read. A successful read leaves what the query recorded.
  if (errRead && pEnd != nullptr) *pEnd = rows.requestEnd();
  return errRead;
}

Result<WorkloadAnswer> queryCheckWorkloadEnd(ostreldaConnection& control, const sql::ContextPtr& ctx,
                                             bool bIsGoverned, RequestEnd* pEnd) {
  Result<std::shared_ptr<OstreldaRows>> rows =
      queryRecordingItsEnd(control, ctx, checkWorkloadEndRequest(bIsGoverned), pEnd);
  if (!rows) return rows.error();
  const std::vector<std::string> asNames = (*rows)->Columns();
  std::vector<sql::Value> row(asNames.size());
  // Only the first row is read. Any later rows are dropped by the close below.
  const Error errRead = (*rows)->Next(row);
  // The answer is of no further use; closing it keeps the control session
  // free of a response held open.
  (void)(*rows)->Close();
  if (errRead) {
    // A read its context stopped (a Continue kept back) stops the job; any
    // other failure of the read grants nothing.
    const RequestEnd end = (*rows)->requestEnd();
    if (!end.errInterrupt) return WorkloadAnswer{};
    if (pEnd != nullptr) *pEnd = end;
    return errRead;
  }
  return parseCheckWorkloadAnswer(asNames, row);
}

std::string setQueryBandUpdateRequest(std::string_view sBand) {
  // The band sits inside single quotes in the SQL text. Doubling its quotes turns a'b into 'a''b'.
  return "{fn ostrelda_rpo(E)}SET QUERY_BAND='" + doubleSingleQuotes(sBand) + "' UPDATE FOR SESSION";
}

Error zeroSessionsError(const ostreldaConnection& con, BulkJob job) {
  // Error() is passed as the cause, since no underlying error exists.
  return con.makeDriverError(Error(), "Cannot {} because the session count is 0",
                             job == BulkJob::Load ? "BrimFill" : "BrimDrain");
}

}  // namespace ostrelda
