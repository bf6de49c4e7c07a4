// The head of one statement bundle of a response: the statement's activity
// and warning, or its failure; the description of its result set; and the
// message lines that some DDL statements return as a result set.
#include <optional>

#include <fmt/format.h>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"
#include "driver/request/BatchErrors.h"
#include "driver/request/BatchValues.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "base/Text.h"
#include "driver/value/OstreldaValue.h"

namespace ostrelda {

namespace {

uint16_t flavorAt(std::span<const ByteView> aParcels, size_t i) {
  return i < aParcels.size() ? cookedParcelFlavor(aParcels[i]) : 0;
}

bool isDataInfo(uint16_t uFlavor) { return uFlavor == PCLDATAINFO || uFlavor == PCLDATAINFOX; }

bool holdsParcel(std::span<const ByteView> aParcels, uint16_t uFlavor) {
  for (const ByteView& parcel : aParcels) {
    if (cookedParcelFlavor(parcel) == uFlavor) return true;
  }
  return false;
}

bool isStatus(uint16_t uFlavor) { return uFlavor == PCLSUCCESS || uFlavor == PCLSTMTSTATUS; }

// The messages an answer of a batch segment may take: each holds a parcel
// at least, and the answer holds a status, an error parcel per row, the end
// of the statement and the end of the request.
constexpr size_t kMaxBatchAnswerMessages = kMaxBatchSegmentRows + 3;

// The plain text of one value of a message result set.
std::string plainText(const sql::Value& v) {
  if (const std::string* ps = v.as<std::string>()) return *ps;
  if (const OstreldaValue* pv = v.typed<OstreldaValue>()) return pv->String();
  if (const int64_t* pn = v.as<int64_t>()) return fmt::format("{}", *pn);
  if (const int32_t* pn = v.as<int32_t>()) return fmt::format("{}", *pn);
  if (const int16_t* pn = v.as<int16_t>()) return fmt::format("{}", *pn);
  if (const int8_t* pn = v.as<int8_t>()) return fmt::format("{}", *pn);
  if (const double* pd = v.as<double>()) return fmt::format("{}", *pd);
  return std::string();
}

void appendLine(std::string& sText, std::string_view sLine) {
  std::string s = trimSpace(sLine);
  if (s.empty()) return;
  if (!sText.empty()) sText += '\n';
  sText += s;
}

}  // namespace

void OstreldaRows::processEndRequest(std::span<const ByteView> aParcels) {
  for (const ByteView& parcel : aParcels) {
    if (cookedParcelFlavor(parcel) == PCLENDREQUEST) return noteEndRequest();
  }
}

void OstreldaRows::noteEndRequest() {
  if (!keepResponse()) m_bFreedSpool = true;
}

Error OstreldaRows::processResponseBundle(std::span<const ByteView> aParcels) {
  ostreldaConnection& c = con();
  OST_TRACE_LOG(c.logMask(), "> enter processResponseBundle {}", String());
  Error err;
  OST_TRACE_LEAVE(c.logMask(), "< leave processResponseBundle {} err={}", String(), err.text());
  err = [&]() -> Error {
    if (!equalFoldAscii(c.params().M_sPartition, "EXPORT")) {
      m_aParamMetadata.clear();
      m_aColumnMetadata.clear();
      m_asColumnNames.clear();
      m_atColumnScanTypes.clear();
    }
    if (m_bFakeResultSets) m_nFakeState = 1;
    // A batch whose rows failed one by one, or whose answer of rows answered
    // one by one goes on in further messages.
    if (m_bProcessingBatchRequest &&
        (holdsParcel(aParcels, PCLSTMTERROR) ||
         (sentWithStatementIndependence(*this) && isStatus(flavorAt(aParcels, 0)) &&
          !holdsParcel(aParcels, PCLENDREQUEST)))) {
      return gatherBatchStatementErrors(aParcels);
    }

    Error errKept;
    const uint16_t uFirst = flavorAt(aParcels, 0);
    StatementResponse resp;
    switch (uFirst) {
      case PCLSUCCESS:
        if (Error e = c.processSuccessParcel(aParcels[0], resp)) return e;
        break;
      case PCLSTMTSTATUS:
        errKept = c.processStatementStatusParcel(aParcels[0], resp);
        break;
      case PCLFAILURE:
      case PCLERROR: {
        // The statement it names: those before it ran (the call's record
        // keeps it).
        ErrorParcelDetails details;
        const Error errDetails = c.retrieveErrorParcelDetails(aParcels[0], details);
        if (!errDetails) m_uFailedStatement = details.uStatementNumber;
        if (m_bProcessingBatchRequest) {
          if (errDetails) return errDetails;
          noteBatchStatementError(details);
        }
        WarningInfo warning;
        Error e = c.processErrorParcel(Error(), aParcels[0], warning);
        m_uWarningCode = warning.uWarningCode;
        m_sRawWarningMsg = warning.sRawWarningMsg;
        m_sWarningMsg = warning.sWarningMsg;
        m_bFreedSpool = true;
        return e;
      }
      default:
        return c.makeDriverError(Error(), "The Ostrelda Database provided unexpected response parcel {} {}",
                                 parcelFlavor(uFirst), uFirst);
    }
    storeStatementResponse(resp);

    // The bundle's body: after the status parcel and a result-set parcel.
    // The cursor walks it from the status parcel on, parcel by parcel: a
    // server that cuts its messages at the response limit may end one
    // anywhere between the parcels of the head (a description larger than
    // the limit comes in a message of its own), and the head then goes on
    // in the next message, asked for with a Continue as rows are.
    m_abyCurrentParcelHeader = aParcels[0];
    const auto step = [&]() -> Error {
      if (Error e = fetchNextParcel()) return e;
      return m_abyCurrentParcelHeader.empty() && readingCut() ? readingCutError() : Error();
    };
    const auto current = [&] {
      return m_abyCurrentParcelHeader.empty() ? uint16_t(0) : cookedParcelFlavor(m_abyCurrentParcelHeader);
    };
    if (Error e = step()) return e;
    if (current() == PCLRESULTSET) {
      if (Error e = step()) return e;
    }
    const uint16_t uSecond = current();
    const ByteView abySecond = m_abyCurrentParcelHeader;
    if (uSecond == PCLENDREQUEST || uSecond == PCLENDSTATEMENT) return errKept;
    if (isDataInfo(uSecond)) {
      if (Error e = parseDataInfoParcel(uSecond, abySecond)) return e;
    } else if (uSecond == PCLPREPINFO || uSecond == PCLPREPINFOX) {
      if (Error e = parsePrepInfoParcel(uSecond, abySecond)) return e;
      // A DataInfo parcel after the PrepInfo parcel says nothing new: the
      // cursor steps past it too.
      if (Error e = step()) return e;
      if (!isDataInfo(current())) return errKept;
    } else if (uSecond == PCLSTATEMENTINFO) {
      if (Error e = parseStatementInfoParcel(abySecond)) return e;
      if (Error e = step()) return e;
      if (current() != PCLSTATEMENTINFOEND) {
        return c.makeDriverError(Error(), "The Ostrelda Database provided unexpected metadata parcel {} {}",
                                 parcelFlavor(uSecond), uSecond);
      }
    } else if (equalFoldAscii(c.params().M_sPartition, "EXPORT")) {
      return errKept;  // the rows of a block follow the status at once
    } else {
      return c.makeDriverError(Error(), "The Ostrelda Database provided unexpected metadata parcel {} {}",
                               parcelFlavor(uSecond), uSecond);
    }
    if (Error e = fetchNextParcel()) return e;
    return errKept;
  }();
  return err;
}

Error OstreldaRows::fetchMessagesFromResultSet() {
  if (!messagesResultSet(m_uActivityType) || m_aColumnMetadata.size() != 1) return Error();
  ostreldaConnection& c = con();
  const int nFakeState = m_nFakeState;
  m_nFakeState = 0;
  struct Restore {
    OstreldaRows& rows;
    int n;
    ~Restore() { rows.m_nFakeState = n; }
  } restore{*this, nFakeState};
  if (!m_asColumnNames.empty()) appendLine(m_sWarningMsg, m_asColumnNames.front());
  sql::Value aValue[1];
  for (;;) {
    Error err = Next(aValue);
    if (sql::IsEndOfData(err)) break;
    if (err) return err;
    appendLine(m_sWarningMsg, plainText(aValue[0]));
  }
  OST_DEBUG_LOG(c.logMask(), "fetchMessagesFromResultSet {} sWarningMsg={}", String(), m_sWarningMsg);
  return Error();
}

// ---- the statement's facts, and the answer of a batch ----

void OstreldaRows::storeStatementResponse(const StatementResponse& resp) {
  m_uStatementNumber = resp.uStatementNumber;
  m_uActivityType = resp.uActivityType;
  m_uActivityCount = resp.uActivityCount;
  m_uWarningCode = resp.warning.uWarningCode;
  m_sRawWarningMsg = resp.warning.sRawWarningMsg;
  m_sWarningMsg = resp.warning.sWarningMsg;
}

Error OstreldaRows::gatherBatchStatementErrors(std::span<const ByteView> aParcels) {
  ostreldaConnection& c = con();
  Error errStatus;
  // The segment's status becomes the current statement's once the answer
  // has been read (so a stored status means every row's outcome is known).
  std::optional<StatementResponse> status;
  bool bEnded = false;
  auto fold = [&](std::span<const ByteView> aOfMessage) -> Error {
    for (const ByteView& parcel : aOfMessage) {
      const uint16_t uFlavor = cookedParcelFlavor(parcel);
      if (isStatus(uFlavor) && !status && m_uStatementNumber == 0) {
        StatementResponse& resp = status.emplace();
        if (uFlavor == PCLSUCCESS) {
          if (Error e = c.processSuccessParcel(parcel, resp)) return e;
        } else {
          errStatus = c.processStatementStatusParcel(parcel, resp);
        }
      } else if (uFlavor == PCLSTMTERROR) {
        ErrorParcelDetails details;
        if (Error e = c.retrieveErrorParcelDetails(parcel, details)) return e;
        noteBatchStatementError(details);
      } else if (uFlavor == PCLENDREQUEST) {
        bEnded = true;
      }
    }
    return Error();
  };
  if (Error e = fold(aParcels)) return e;
  // Rows answered one by one: every row's outcome is in the answer, which
  // is read to its end, one message at a time.
  for (size_t nMessages = 1; sentWithStatementIndependence(*this) && !bEnded; ++nMessages) {
    if (nMessages == kMaxBatchAnswerMessages) {
      return c.makeDriverError(Error(), "The Ostrelda Database answered a batch segment in more than {} messages",
                               kMaxBatchAnswerMessages);
    }
    m_abyCurrentParcelHeader = {};  // the next parcel is the next message's first
    if (Error e = fetchNextParcel()) return e;
    Result<std::vector<ByteView>> parcels = getParcelHeadersFromCurrent(m_abyCurrentParcelHeader);
    if (!parcels) return c.makeDriverError(parcels.error(), "The Ostrelda Database provided a malformed response");
    if (Error e = fold(*parcels)) return e;
  }
  // Nothing of the answer is left for a cursor to read.
  m_abyCurrentParcelHeader = {};
  if (status) storeStatementResponse(*status);
  return errStatus;
}

}  // namespace ostrelda
