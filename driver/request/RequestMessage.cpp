// The Start message of a request: the Options parcel, the request text, the
// response-size parcel; the exchange and the processing of the first
// response.
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"
#include "driver/request/BindParcels.h"
#include "driver/request/OstreldaRows.h"
#include "driver/request/ElicitData.h"
#include "driver/request/RequestMessage.h"
#include "driver/request/RowsExchange.h"
#include "driver/session/OstreldaConnection.h"
#include "base/Bytes.h"
#include "base/Text.h"

namespace ostrelda {

namespace {

constexpr uint16_t kBrimFillResponseSize = 0xFE50;

// How many Options bytes the server understands.
size_t optionsLength(const config& cfg) {
  // Options length grows in tiers by server capability, checked from the largest down, so the
  // first match wins: 21 bytes when the server allows rows wider than kMaxPlainRowBytes, else 18,
  // 16, 15, 11, and 10 when none applies.
  if (cfg.M_uMaxAvailableBytesInResponseRow > kMaxPlainRowBytes) return 21;
  if (cfg.M_uXMLDataTypeAndXQuerySupport != 0 || cfg.M_uQZWMFailFastSupport != 0) return 18;
  if (cfg.M_uArrayDataTypeSupport != 0) return 16;
  if (cfg.M_uExtendedObjectNamesInParcels >= 2 || cfg.M_uStructSupport >= 2 || cfg.M_uTrustedSQLRequestSupport != 0 ||
      cfg.M_uStatementIndependenceSupport != 0) {
    return 15;
  }
  if (cfg.M_uSPDynamicResultSetsSupport != 0) return 11;
  return 10;
}

}  // namespace

Bytes OstreldaRows::composeOptionsParcel() const { return composeOptionsParcel(m_byRPO); }

// Always fills a zeroed 21-byte array and then cuts it to optionsLength, so a byte past that
// length is never sent. For example, aby[20] leaves only when the length is 21, and aby[17] only
// when it is at least 18. A new option byte must sit within the tier whose condition also enables
// it.
Bytes OstreldaRows::composeOptionsParcel(uint8_t byRPO) const {
  const config& cfg = con().serverConfig();
  std::array<uint8_t, 21> aby{};
  // The LOB-related bytes 2 and 3 are zero unless m_bUseLOB, which also selects the first byte.
  aby[0] = m_bUseLOB ? 'M' : 'I';
  aby[1] = byRPO;
  aby[2] = m_bUseLOB ? m_byLOBSelect : 0;
  aby[3] = m_bUseLOB ? m_byCLOBTranslate : 0;
  aby[4] = kOptionYes;
  aby[5] = m_bWantSIP ? kOptionYes : 0;
  aby[7] = '&';
  aby[8] = m_byAGKR;
  aby[9] = cfg.M_uSPDynamicResultSetsSupport != 0 ? kOptionYes : 0;
  aby[12] = cfg.M_uExtendedObjectNamesInParcels >= 2 ? 1 : 0;
  aby[14] = cfg.M_uStatementIndependenceSupport != 0 && m_bProcessingBatchRequest ? kOptionYes : 0;
  aby[17] = cfg.M_uQZWMFailFastSupport != 0 && m_bFailFast ? kOptionYes : 0;
  aby[20] = cfg.M_uMaxAvailableBytesInResponseRow > kMaxPlainRowBytes && m_bWantBigRows ? 1 : 0;
  return Bytes(aby.begin(), aby.begin() + optionsLength(cfg));
}

// The message size without any bind values, built from the same parcel choices as
// executeSQLRequest: the EXPORT request text alone, or Options plus request text, with nothing for
// BRIMFILL. Then the bind layout and the response-size parcel of 2 bytes (BRIMFILL) or 4. A change
// to the parcels sent must be made here too.
uint64_t OstreldaRows::requestOverheadBytes(std::span<const bindMetadata> aBindMetadata) const {
  const ostreldaConnection& c = con();
  const bool bBrimFillData = equalFoldAscii(c.params().M_sPartition, "BRIMFILL");
  const bool bExportData = equalFoldAscii(c.params().M_sPartition, "EXPORT");
  uint64_t n = 0;
  if (bExportData) {
    n += MessageBuilder::parcelSize(m_sNativeSQL.size());
  } else if (!bBrimFillData) {
    // With a run-startup parcel the request text is not sent, so its parcel counts as empty.
    n += MessageBuilder::parcelSize(composeOptionsParcel().size()) +
         MessageBuilder::parcelSize(m_bSendRunStartupParcel ? 0 : m_sNativeSQL.size());
  }
  n += bindLayoutSize(bindParcelForm(), aBindMetadata);
  n += MessageBuilder::parcelSize(bBrimFillData ? 2 : 4);
  return n;
}

BindParcelForm OstreldaRows::bindParcelForm() const {
  return BindParcelForm{m_bSendSIP, m_bUseLOB, !equalFoldAscii(con().params().M_sPartition, "BRIMFILL")};
}

Result<Bytes> OstreldaRows::exchangeRequestMessage(const sql::ContextPtr& ctx, ByteView abyMessage) {
  // With no current step, the exchange counts as the first message.
  const CallMessage message = currentStep() != nullptr ? currentStep()->message : CallMessage::First;
  ExchangeWay way = ExchangeWay::Abortable;
  // Send-only is checked before receive-only, then a connect function, so exactly one way is
  // chosen and Abortable is the fallback.
  if (m_bSendOnly) {
    way = ExchangeWay::SendOnly;
  } else if (m_bReceiveOnly) {
    way = ExchangeWay::ReceiveOnly;
  } else if (con().params().M_uConnectFunction != 0) {
    way = ExchangeWay::UnderContext;
  }
  ExchangeResult r = exchange(message, way, ctx, abyMessage);
  if (r.err) return r.err;
  return std::move(r.abyMessage);
}

Error OstreldaRows::executeSQLRequest(const sql::ContextPtr& ctx, std::span<const BindValue> aBindValues,
                                      std::span<const bindMetadata> aBindMetadata, size_t nRows, PieceRows piece) {
  ostreldaConnection& c = con();
  OST_TRACE_LOG(c.logMask(), "> enter executeSQLRequest {}", String());
  Error err;
  // err is declared first so that the leave trace, which names it, can report the final error.
  OST_TRACE_LEAVE(c.logMask(), "< leave executeSQLRequest {} err={}", String(), err.text());
  beginStep(piece.uFirst != 0 ? CallMessage::Piece : CallMessage::First, piece.uFirst, piece.uLast);
  // The lambda lets every early return still reach settleStep below.
  err = [&]() -> Error {
    const bool bBrimFillData = equalFoldAscii(c.params().M_sPartition, "BRIMFILL");
    const bool bExportData = equalFoldAscii(c.params().M_sPartition, "EXPORT");

    Bytes abyMessage;
    // A receive-only call sends nothing and exchanges an empty message.
    if (!m_bReceiveOnly) {
      // The exact size of the message, so that it is built in one buffer.
      const BindParcelForm form = bindParcelForm();
      // nBody must equal what the builder adds below, parcel for parcel. Binds count only when
      // values are given, since addBindParcels is likewise skipped for none.
      const size_t nOptions = bBrimFillData || bExportData ? 0 : composeOptionsParcel().size();
      size_t nBody = 0;
      if (bExportData) {
        nBody += MessageBuilder::parcelSize(m_sNativeSQL.size());
      } else if (!bBrimFillData) {
        nBody += MessageBuilder::parcelSize(nOptions) +
                 MessageBuilder::parcelSize(m_bSendRunStartupParcel ? 0 : m_sNativeSQL.size());
      }
      if (!aBindValues.empty()) nBody += bindParcelsSize(form, aBindMetadata, aBindValues, nRows);
      nBody += MessageBuilder::parcelSize(bBrimFillData ? 2 : 4);
      // The size is checked before anything is built, so an oversized request is never assembled
      // or sent.
      if (Error errSize = checkRequestSize(c, nBody)) return errSize;
      MessageBuilder builder(0, nBody);
      Error errParcel;
      if (bExportData) {
        errParcel = builder.addParcel(PCLREQUEST, {asBytes(m_sNativeSQL)});
      } else if (!bBrimFillData) {
        const Bytes abyOptions = composeOptionsParcel();
        errParcel = builder.addParcel(PCLOPTIONS, {abyOptions});
        if (!errParcel) {
          errParcel = m_bSendRunStartupParcel ? builder.addParcel(PCLRUNSTARTUP, {})
                                              : builder.addParcel(PCLINDICREQ, {asBytes(m_sNativeSQL)});
        }
      }
      if (!errParcel && !aBindValues.empty()) errParcel = addBindParcels(builder, form, aBindMetadata, aBindValues, nRows);
      if (!errParcel) {
        // BRIMFILL answers with a 2-byte response parcel; every other partition uses a 4-byte
        // limit, as a keep or plain big-response parcel.
        if (bBrimFillData) {
          errParcel = builder.addParcel(PCLRESP, {twoBytes(kBrimFillResponseSize)});
        } else {
          errParcel = builder.addParcel(keepResponse() ? PCLBIGKEEPRESP : PCLBIGRESP, {fourBytes(m_uResponseLimit)});
        }
      }
      if (errParcel) return errParcel;
      Result<Bytes> message = c.makeMessage(kMessageClassRequest, kMessageKindStart, 0xFFFFFFFF, std::move(builder));
      if (!message) return message.error();
      abyMessage = std::move(message).value();
    }

    Result<Bytes> received = exchangeRequestMessage(ctx, abyMessage);
    if (!received) return received.error();
    // Send-only ends once the message is out; there is no response to read.
    if (m_bSendOnly) return Error();
    Bytes abyResponse = std::move(received).value();

    // The request number is read before the response moves into the shared message.
    m_uRequestNumber = MessageRequestNumber(abyResponse);
    auto pMessage = std::make_shared<Bytes>(std::move(abyResponse));
    // The parcels up to the first row are listed (every parcel for the DEBUG
    // lines and for a batch, whose statuses are all read); the rows are
    // walked where they lie.
    std::vector<ByteView> aParcels;
    bool bEndRequest = false;
    // The full listing is needed for DEBUG lines and for batches. Otherwise only the leading
    // parcels up to PCLENDREQUEST are listed, and bHasFlavor tells whether it was among them.
    if (c.hasDebugLog() || m_bProcessingBatchRequest) {
      Result<std::vector<ByteView>> parcels = getParcelHeadersFromMessage(*pMessage);
      if (!parcels) return c.makeDriverError(parcels.error(), "The Ostrelda Database provided a malformed response");
      aParcels = std::move(parcels).value();
    } else {
      Result<MessageLeadingParcels> parcels = getLeadingParcelsOfMessage(*pMessage, PCLENDREQUEST);
      if (!parcels) return c.makeDriverError(parcels.error(), "The Ostrelda Database provided a malformed response");
      aParcels = std::move(parcels->aParcels);
      bEndRequest = parcels->bHasFlavor;
    }
    // Held from here on: the response's parcels point into it. The rows
    // alone hold it, so that its storage serves a later message once no row
    // points into it.
    holdMessage(std::move(pMessage), {});
    debugLogParcelHeaders(c, "newOstreldaRows", aParcels);

    // The database's requests for client files, then for deferred values,
    // each answered until the reply is the response itself.
    const uint16_t uFirst = aParcels.empty() ? 0 : cookedParcelFlavor(aParcels.front());
    // Only a response that opens with an elicit parcel starts the answer loop. aParcels then holds
    // the final reply's parcels.
    if (uFirst == PCLELICITFILE || uFirst == PCLELICITDATA) {
      if (Error errCon = answerElicitRequests(*this, ctx, aParcels)) return errCon;
      bEndRequest = false;  // the reply's parcels are all listed
    }
    // Noted before the end-request and bundle processing, which read the listed parcels.
    if (bEndRequest) noteEndRequest();
    processEndRequest(aParcels);
    if (Error errBundle = processResponseBundle(aParcels)) return errBundle;
    if (Error errMessages = fetchMessagesFromResultSet()) return errMessages;

    // A warning code the server means as an error fails the request, with the cooked message as
    // cause when there is one.
    if (warningIsReallyError(m_uWarningCode)) {
      const Error errCause = m_sWarningMsg.empty() ? Error() : Error::make(m_sWarningMsg);
      return c.formatDatabaseError(errCause, m_uWarningCode, m_sRawWarningMsg);
    }
    // With an export path the result sets are written out here, and that write's error becomes the
    // request's.
    if (!m_sExportPathName.empty()) return exportResultSets();
    return Error();
  }();
  // Every outcome of the lambda, success or any early error, settles the step begun above.
  settleStep(err);
  return err;
}

Error checkRequestSize(const ostreldaConnection& con, uint64_t nBody) {
  const uint32_t uLimit = con.serverConfig().M_uMaxRequestSizeInBytes;
  // A limit of 0 means none was announced. With a limit of 1000, a 1000-byte body passes and a
  // 1001-byte body fails.
  if (uLimit == 0 || nBody <= uLimit) return Error();
  return con.makeDriverError(Error(),
                             "The request message of {} bytes is larger than the largest request of {} bytes that "
                             "the Ostrelda Database accepts; it was not sent",
                             nBody, uLimit);
}

void debugLogParcelHeaders(const ostreldaConnection& con, std::string_view sLabel, std::span<const ByteView> aParcels,
                           const SourceLocation& loc) {
  // Returns before formatting anything, so the loop costs nothing without DEBUG.
  if (!con.hasDebugLog()) return;
  for (size_t i = 0; i < aParcels.size(); ++i) {
    const uint16_t uFlavor = cookedParcelFlavor(aParcels[i]);
    // The index is 1-based: the first of three parcels logs as "LABEL: Parcel 1 of 3 NAME FLAVOR",
    // with the flavor's name and then its number.
    debugLog(fmt::format("{}: Parcel {} of {} {} {}", sLabel, i + 1, aParcels.size(), parcelFlavor(uFlavor), uFlavor),
             loc);
  }
}

}  // namespace ostrelda
