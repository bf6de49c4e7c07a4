// Response status parcels: Success, Failure, Error and statement status, and
// the check of a whole response by its first parcel. Every reader stays
// inside the parcel: a field or text past the parcel's end is a malformed
// parcel (a driver error), never a read past the received bytes.
#include <cstring>

#include "driver/protocol/CodeTables.h"
#include "driver/session/OstreldaConnection.h"
#include "base/BigEndian.h"

namespace ostrelda {

namespace {

// Type code that marks a warning item in the item list after a statement status parcel's fixed
// fields; items of any other type are skipped.
constexpr uint16_t kWarningItemType = 1;
// Bytes of fixed fields at the start of a statement status body; the items begin at this offset.
constexpr size_t kStatementStatusFixedLength = 28;


// Does no bounds check of its own: every caller first proves that nOffset plus nLength fits inside
// aby.
std::string textAt(ByteView aby, size_t nOffset, size_t nLength) {
  return std::string(reinterpret_cast<const char*>(aby.data() + nOffset), nLength);
}

// The body of the first parcel in abyParcel, checked against the bytes given.
Result<ByteView> strictParcelBody(const ostreldaConnection& con, ByteView abyParcel) {
  const size_t nHeader = parcelHeaderLength(abyParcel);
  // The header must fit in the received bytes before parcelLength is read from them.
  if (abyParcel.size() < nHeader) {
    return con.makeDriverError(Error(), "Received a parcel of {} bytes, too short for its header", abyParcel.size());
  }
  const size_t nLength = parcelLength(abyParcel);
  // The declared length must cover at least the header and no more than was received; bytes after
  // the parcel are left out of the body. For example, with a 4-byte header, a length of 10 and 12
  // bytes received, the body is the 6 bytes at offsets 4 to 9.
  if (nLength < nHeader || nLength > abyParcel.size()) {
    return con.makeDriverError(Error(), "Received a malformed {} parcel: its length {} does not fit the {} bytes received",
                               parcelFlavor(rawParcelFlavor(abyParcel)), nLength, abyParcel.size());
  }
  return abyParcel.subspan(nHeader, nLength - nHeader);
}

// Wraps a description of what ran past the end into a driver error that names the parcel's flavor.
Error malformed(const ostreldaConnection& con, ByteView abyParcel, std::string_view sWhat) {
  return con.makeDriverError(Error(), "Received a malformed {} parcel: {}", parcelFlavor(rawParcelFlavor(abyParcel)),
                             sWhat);
}

// The body of a parcel whose fixed fields end with a 16-bit text length
// just before nTextOffset, checked so that the text fits the parcel.
Result<ByteView> bodyWithText(const ostreldaConnection& con, ByteView abyParcel, size_t nTextOffset,
                              std::string_view sText) {
  Result<ByteView> body = strictParcelBody(con, abyParcel);
  if (!body) return body;
  ByteView b = *body;
  // The first test guards the second, so the length field at nTextOffset - 2 is read only when it
  // lies in the body, and the subtraction cannot wrap. For example, with nTextOffset 8, a body of
  // 12 bytes and a text length of 5, only 4 bytes remain and the parcel is malformed.
  if (b.size() < nTextOffset || b.size() - nTextOffset < readBE16(b, nTextOffset - 2)) {
    return malformed(con, abyParcel, fmt::format("its {} runs past its end", sText));
  }
  return b;
}

}  // namespace

Error ostreldaConnection::retrieveErrorParcelDetails(ByteView abyParcel, ErrorParcelDetails& details) const {
  Result<ByteView> body = bodyWithText(*this, abyParcel, 8, "error text");
  if (!body) return body.error();
  ByteView b = *body;
  // Error parcel body: statement number at 0, error code at 4, text length at 6, text from 8.
  details.uStatementNumber = readBE16(b, 0);
  details.uErrorCode = readBE16(b, 4);
  details.sErrorMsg = textAt(b, 8, readBE16(b, 6));
  return {};
}

Error ostreldaConnection::processErrorParcel(const Error& errCause, ByteView abyParcel, WarningInfo& warning) const {
  OST_TRACE_LOG(logMask(), "> enter processErrorParcel {}", String());
  OST_TRACE_LEAVE(logMask(), "< leave processErrorParcel {}", String());
  // Cleared first, so a parcel that fails to parse or reports a real error leaves no stale warning
  // behind.
  warning = WarningInfo{};
  ErrorParcelDetails d;
  Error err = retrieveErrorParcelDetails(abyParcel, d);
  if (!err) {
    // When parsing failed, err already holds the driver error. A code that is really a warning
    // yields no error and fills warning; any other code becomes a database error chained to
    // errCause.
    if (errorIsReallyWarning(d.uErrorCode)) {
      OST_DEBUG_LOG(logMask(), "processErrorParcel {} errorIsReallyWarning {} {}", String(), d.uErrorCode, d.sErrorMsg);
      warning.uWarningCode = d.uErrorCode;
      warning.sRawWarningMsg = d.sErrorMsg;
      // The code and raw text are recorded even when the text is empty; only the formatted message
      // needs text.
      if (!d.sErrorMsg.empty()) warning.sWarningMsg = formatDatabaseWarning(d.uErrorCode, d.sErrorMsg);
    } else {
      err = makeChainedDatabaseError(errCause, abyParcel);
    }
  }
  return err;
}

Error ostreldaConnection::processSuccessParcel(ByteView abyParcel, StatementResponse& resp) const {
  resp = StatementResponse{};
  Result<ByteView> body = bodyWithText(*this, abyParcel, 14, "warning text");
  if (!body) return body.error();
  ByteView b = *body;
  // Success body: statement number at 0, 32-bit activity count at 2, warning code at 6, field
  // count at 8, activity type at 10, text length at 12, text from 14.
  resp.uStatementNumber = readBE16(b, 0);
  resp.uActivityCount = readBE32(b, 2);
  resp.warning.uWarningCode = readBE16(b, 6);
  resp.uFieldCount = readBE16(b, 8);
  resp.uActivityType = readBE16(b, 10);
  resp.warning.sRawWarningMsg = textAt(b, 14, readBE16(b, 12));
  if (!resp.warning.sRawWarningMsg.empty()) {
    resp.warning.sWarningMsg = formatDatabaseWarning(resp.warning.uWarningCode, resp.warning.sRawWarningMsg);
  }
  OST_DEBUG_LOG(logMask(),
                "processSuccessParcel: {} {} uStatementNumber={} uActivityCount={} uWarningCode={} uFieldCount={} "
                "uActivityType={} sWarningMsg={}",
                String(), parcelFlavor(rawParcelFlavor(abyParcel)), resp.uStatementNumber, resp.uActivityCount,
                resp.warning.uWarningCode, resp.uFieldCount, resp.uActivityType, resp.warning.sWarningMsg);
  return {};
}

Error ostreldaConnection::processStatementStatusParcel(ByteView abyParcel, StatementResponse& resp) const {
  resp = StatementResponse{};
  Result<ByteView> body = strictParcelBody(*this, abyParcel);
  if (!body) return body.error();
  ByteView b = *body;
  if (b.size() < kStatementStatusFixedLength) return malformed(*this, abyParcel, "its fixed fields run past its end");
  // The fixed fields are filled before the status is checked, so resp carries the statement number
  // even when the status reports failure.
  const uint8_t uStatus = b[0];
  resp.uResponseMode = b[1];
  resp.uStatementNumber = readBE32(b, 4);
  resp.uActivityType = readBE16(b, 10);
  resp.uActivityCount = readBE64(b, 12);
  resp.uFieldCount = readBE32(b, 20);
  // A nonzero status is returned before any item is read.
  if (uStatus != 0) {
    return makeDriverErrorCode(Error(), kErrorStatementStatus,
                               "The Ostrelda Database reported non-successful status code {} for statement {}", uStatus,
                               resp.uStatementNumber);
  }
  WarningInfo& w = resp.warning;
  size_t nOffset = kStatementStatusFixedLength;
  // Each item starts with a 6-byte header, a 16-bit type and a 32-bit length. nOffset never passes
  // b.size(), since each advance is checked, so the subtraction cannot wrap; fewer than 6 leftover
  // bytes end the loop without an error.
  while (b.size() - nOffset >= 6) {
    const uint16_t uItemType = readBE16(b, nOffset);
    const uint32_t uItemLength = readBE32(b, nOffset + 2);
    nOffset += 6;
    // Compared with the remaining bytes rather than added to nOffset, so a huge length cannot
    // overflow the sum.
    if (uItemLength > b.size() - nOffset) return malformed(*this, abyParcel, "an item runs past its end");
    ByteView item = b.subspan(nOffset, uItemLength);
    nOffset += uItemLength;
    if (uItemType != kWarningItemType) continue;
    // Warning item: code at 0, component id at 2, 32-bit text length at 4, text from 8.
    if (item.size() < 8 || item.size() - 8 < readBE32(item, 4)) {
      return malformed(*this, abyParcel, "a warning item's text runs past its end");
    }
    const uint32_t uLength = readBE32(item, 4);
    // A warning with empty text leaves no trace, not even its code.
    if (uLength == 0) continue;
    // With several warnings, the code and raw text keep the last one, while sWarningMsg joins
    // every formatted message with newlines, e.g. "W1\nW2".
    w.uWarningCode = readBE16(item, 0);
    w.sRawWarningMsg = textAt(item, 8, uLength);
    if (!w.sWarningMsg.empty()) w.sWarningMsg += '\n';
    w.sWarningMsg += formatDatabaseWarning(w.uWarningCode, w.sRawWarningMsg);
    OST_DEBUG_LOG(logMask(), "processStatementStatusParcel: warning code={} ComponentID={} warning msg={}",
                  w.uWarningCode, readBE16(item, 2), w.sRawWarningMsg);
  }
  OST_DEBUG_LOG(logMask(),
                "processStatementStatusParcel: {} {} uStatementNumber={} uActivityCount={} uLastWarningCode={} "
                "uFieldCount={} uActivityType={} sWarningMsg={} uResponseMode={}",
                String(), parcelFlavor(rawParcelFlavor(abyParcel)), resp.uStatementNumber, resp.uActivityCount,
                w.uWarningCode, resp.uFieldCount, resp.uActivityType, w.sWarningMsg, resp.uResponseMode);
  return {};
}

Error ostreldaConnection::processMessageSuccessOrError(ByteView abyMessage, bool bRequired) const {
  const std::string sTitle = MessageTitle(abyMessage, false);
  OST_TRACE_LOG(logMask(), "> enter processMessageSuccessOrError {} {}", String(), sTitle);
  OST_TRACE_LEAVE(logMask(), "< leave processMessageSuccessOrError {} {}", String(), sTitle);
  Error err;
  // A message no longer than its header has an empty body.
  ByteView abyBody = abyMessage.size() > kMessageHeaderLength ? abyMessage.subspan(kMessageHeaderLength) : ByteView();
  if (abyBody.size() < kParcelHeaderLength) {
    if (bRequired) err = makeDriverError(Error(), "{} message contains no parcel", sTitle);
  } else {
    const uint16_t uFlavor = cookedParcelFlavor(abyBody);
    // Filled by the parsers but then discarded: only the error is returned.
    StatementResponse resp;
    switch (uFlavor) {
      case PCLSUCCESS:
        err = processSuccessParcel(abyBody, resp);
        break;
      case PCLFAILURE:
      case PCLERROR:
        // Unlike processErrorParcel, no code counts as a warning here; a failure or error parcel
        // always yields a database error.
        err = makeChainedDatabaseError(Error(), abyBody);
        break;
      case PCLSTMTSTATUS:
        err = processStatementStatusParcel(abyBody, resp);
        break;
      default:
        // Any other flavor is an error only when a parcel is required.
        if (bRequired) {
          err = makeDriverError(Error(), "{} message contains unexpected parcel {} {}", sTitle, parcelFlavor(uFlavor),
                                uFlavor);
        }
        break;
    }
  }
  return err;
}

}  // namespace ostrelda
