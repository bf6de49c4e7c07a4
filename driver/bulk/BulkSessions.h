// The sessions of a bulk job (load or export) and their number.
//
// Every session a bulk job opens is logged on with the application
// connection's delegated parameters (ConParams::getDelegatedConParams),
// overwritten by a few entries of the session's role, written as one JSON
// object of texts and parsed again with ParseConParams; the text holding the
// parameters is wiped once parsed. openBulkSession logs one session on; a
// session that fails part-way is closed before the error is returned.
//   control session     tmode OSTV, connect_function 1
//   extra SQL session   tmode OSTV, connect_function 2, logon_sequence_number
//   data session        partition brimfill|export, connect_function 2,
//                       logon_sequence_number
// (logon_sequence_number: the control session's m_uLogonSequenceNumber.)
//
// The number of data sessions: decideSessionCount applies the rules of both
// jobs to the requested count, the AMP count and the workload answer (when a
// workload check ran and granted a count):
//   - granted n: n when requested is 0, else the smaller of the two (warning
//     569 when below requested); never more than kMaxBulkDataSessions;
//   - otherwise: requested 0 gives the smaller of AMP and 8, else the smaller
//     of requested and AMP (warning 511 when below requested).
// A count of 0 is refused by the job with zeroSessionsError before anything
// begins. queryCheckWorkloadEnd asks the control session for the workload
// answer and reads it; an answer of any other form than ("Y", n > 0) grants
// nothing and is no error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "driver/bulk/BulkWarnings.h"
#include "driver/session/ConParams.h"
#include "driver/session/RequestOutcome.h"
#include "framework/Value.h"

namespace ostrelda {

class OstreldaRows;
class ostreldaConnection;
struct config;

inline constexpr std::string_view kPartitionBrimFill = "brimfill";
inline constexpr std::string_view kPartitionExport = "export";

// Most data sessions a job opens, whatever a workload answer grants.
inline constexpr uint32_t kMaxBulkDataSessions = 1024;
// Data sessions by default (requested 0, no workload answer).
inline constexpr uint32_t kDefaultBulkDataSessions = 8;

struct ConParamOverride {
  std::string_view sKey;
  std::string sValue;
};

std::vector<ConParamOverride> controlSessionOverrides();
std::vector<ConParamOverride> extraSqlSessionOverrides(uint32_t uLogonSequenceNumber);
std::vector<ConParamOverride> dataSessionOverrides(std::string_view sPartition, uint32_t uLogonSequenceNumber);

// The parameters of a bulk session from the application's.
Result<ConParams> bulkSessionParams(const ConParams& appParams, std::span<const ConParamOverride> aOverrides);

// Logs one session on (no caller context: the logon has its own time-out).
Result<std::unique_ptr<ostreldaConnection>> openBulkSession(ConParams params);
Result<std::unique_ptr<ostreldaConnection>> openBulkSession(const ConParams& appParams,
                                                            std::span<const ConParamOverride> aOverrides);

// ---- number of data sessions ----

struct SessionCountDecision {
  uint32_t uCount = 0;
  int nWarningCode = 0;  // 0, 511 or 569
};

SessionCountDecision decideSessionCount(uint32_t uRequested, uint32_t uAMPCount,
                                        std::optional<uint32_t> uWorkloadCount);

// A workload check runs when the server supports it and the request is
// governed or the server supports fail-fast.
bool workloadCheckWanted(const config& appConfig, bool bIsGoverned);

struct WorkloadAnswer {
  std::optional<uint32_t> uCount;  // granted count (never 0)
  bool bDeclined = false;          // the first value was not "Y"
};

// The answer's verdict from its column names and first row (empty: no row).
WorkloadAnswer parseCheckWorkloadAnswer(std::span<const std::string> asColumnNames, std::span<const sql::Value> row);

// "{fn ostrelda_values_off}CHECK WORKLOAD END" (with "{fn ostrelda_failfast}"
// in front when not governed) on the control session; its first row is read
// (a failed read grants nothing) and the answer closed. A failing request is
// the error, and so is a read that ctx stopped (pEnd is then told so).
inline constexpr std::string_view kCheckWorkloadEnd = "{fn ostrelda_values_off}CHECK WORKLOAD END";
std::string checkWorkloadEndRequest(bool bIsGoverned);
Result<WorkloadAnswer> queryCheckWorkloadEnd(ostreldaConnection& control, const sql::ContextPtr& ctx,
                                             bool bIsGoverned, RequestEnd* pEnd = nullptr);

// The rows of the query sText on con under ctx, as QueryContext gives them,
// for the job to read under ctx itself and close (newJobRows: every
// Continue of the response goes out only while ctx runs, one it kept back
// fails the call or the read with the interruption); pEnd, when given, is
// told what became of the request (RequestOutcome.h), whether or not it
// failed.
Result<std::shared_ptr<OstreldaRows>> queryRecordingItsEnd(ostreldaConnection& con, const sql::ContextPtr& ctx,
                                                           std::string_view sText, RequestEnd* pEnd);
// errRead, the failure of the job's read of such rows; pEnd, when given and
// the read failed, is told again what became of the request (the rows'
// requestEnd: the Continue the read's context kept back is the
// interruption's).
Error rowsReadError(const OstreldaRows& rows, Error errRead, RequestEnd* pEnd);

// "{fn ostrelda_rpo(E)}SET QUERY_BAND='BAND' UPDATE FOR SESSION", quotes doubled.
std::string setQueryBandUpdateRequest(std::string_view sBand);

// "Cannot BrimFill because the session count is 0" (BrimDrain for the export).
Error zeroSessionsError(const ostreldaConnection& con, BulkJob job);

}  // namespace ostrelda
