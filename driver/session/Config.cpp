/*
 * Builds the client's config request and parses the database's Config Response and Gateway Config
 * parcels into config and gtwConfig records. The Config Response has a fixed prefix of counted
 * arrays, then typed items; each known item is decoded by walking a table of FieldRef entries that
 * bind a byte width to a config member pointer. The same tables drive the JSON export and the log
 * text, so a field added to a table is parsed, exported and logged together. processConfigResponse
 * splits a reply message into parcels, requires the Config Response first, and feeds
 * authentication-mechanism parcels to the security library under one process-wide mutex.
 */
#include "driver/session/Config.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "base/Logging.h"
#include "base/Numbers.h"
#include "base/Text.h"
#include "security/Ostvsso.h"
#include "security/Qzgss.h"
#include "base/BigEndian.h"

namespace ostrelda {

namespace {

// Bounds-checked big-endian reads over a byte range; a read that does not
// fit leaves the position and the output unchanged and returns false.
class ByteReader {
 public:
  explicit ByteReader(ByteView aby) : m_aby(aby) {}

  // m_nPos never passes m_aby.size(), because every advance below checks remaining() first; so
  // this subtraction cannot wrap.
  size_t remaining() const { return m_aby.size() - m_nPos; }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    m_nPos += n;
    return true;
  }
  bool bytes(size_t n, ByteView& out) {
    if (remaining() < n) return false;
    out = m_aby.subspan(m_nPos, n);
    m_nPos += n;
    return true;
  }
  template <class T>
  bool uint(T& u) {
    if (remaining() < sizeof(T)) return false;
    // Example: the bytes 01 02 read into a uint16_t give 0x0102, that is 258.
    u = static_cast<T>(readBigEndianN<sizeof(T)>(m_aby.data() + m_nPos));
    m_nPos += sizeof(T);
    return true;
  }

 private:
  ByteView m_aby;
  size_t m_nPos = 0;
};

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // Example: "  ab \r" gives "ab"; a text of only white space gives an empty view.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A fixed-width text field: white space removed at both ends, made valid UTF-8.
std::string fixedText(ByteView aby) { return toValidUTF8(trimSpace(asText(aby))); }

// The one-character text whose character code is the byte.
std::string charText(uint8_t by) {
  // Bytes above 0x7F become two-byte UTF-8 sequences, so 0xE9 gives C3 A9 (U+00E9).
  if (by < 0x80) return std::string(1, static_cast<char>(by));
  return {static_cast<char>(0xC0 | (by >> 6)), static_cast<char>(0x80 | (by & 0x3F))};
}

// ---- the items of the config response ----

enum class Width : uint8_t { U8, U16, U32, U64, Char, Skip1, Text30, Text32 };

// Exactly one member pointer matches w and is set: the one for its width, or ps for Char and the
// text widths; Skip1 sets none. sName is the member's own name and becomes the record key.
struct FieldRef {
  Width w;
  bool bRequired;
  std::string_view sName;
  uint8_t config::*pu8 = nullptr;
  uint16_t config::*pu16 = nullptr;
  uint32_t config::*pu32 = nullptr;
  uint64_t config::*pu64 = nullptr;
  std::string config::*ps = nullptr;
};

// Each macro relies on aggregate order, filling the leading member-pointer slots with nullptr so
// the pointer lands in the slot its width reads.
#define U8(f, r) FieldRef{Width::U8, r, #f, &config::f}
#define U16(f, r) FieldRef{Width::U16, r, #f, nullptr, &config::f}
#define U32(f, r) FieldRef{Width::U32, r, #f, nullptr, nullptr, &config::f}
#define U64(f, r) FieldRef{Width::U64, r, #f, nullptr, nullptr, nullptr, &config::f}
#define CHAR(f, r) FieldRef{Width::Char, r, #f, nullptr, nullptr, nullptr, nullptr, &config::f}
#define TEXT30(f, r) FieldRef{Width::Text30, r, #f, nullptr, nullptr, nullptr, nullptr, &config::f}
#define TEXT32(f, r) FieldRef{Width::Text32, r, #f, nullptr, nullptr, nullptr, nullptr, &config::f}
#define SKIP1(r) FieldRef{Width::Skip1, r, ""}

// Each table lists an item's fields in byte order. A required field that does not fit makes the
// whole parcel malformed; an optional one may be absent in shorter items.
constexpr FieldRef kItem1[] = {CHAR(M_sDefaultTransactionSemantics, true)};
constexpr FieldRef kItem6[] = {U8(M_uANSIDateTimeSupport, true), CHAR(M_sDefaultDateForm, true)};
// The required head of item 7 takes 1 + 1 + 2 + 4 = 8 bytes; an item 7 shorter than that is
// refused.
constexpr FieldRef kItem7[] = {
    CHAR(M_sDefaultRowSize, true),
    SKIP1(true),
    U16(M_uMaxMultiTSRSegmentCount, true),
    U32(M_uMaxMultiTSRSegmentSize, true),
    U32(M_uMaxRowSizeInBytes, false),
    U64(M_uMaxLOBSizeInBytes, false),
    U32(M_uMaxRequestSizeInBytes, false),
    U32(M_uMaxResponseSizeInBytes, false),
    U32(M_uMaxSPParameterCount, false),
    U32(M_uMaxColumnsInGroupBy, false),
    U32(M_uMaxColumnsInOrderBy, false),
    U32(M_uMaxColumnsInSelect, false),
    U32(M_uMaxColumnsInTable, false),
    U32(M_uMaxObjectNameLengthInChars, false),
    U32(M_uMaxTablesInSelect, false),
    U32(M_uMaxUsingFieldCount, false),
    U32(M_uMaxUsingDataSizeInBytes, false),
    U32(M_uMaxByteLiteralLengthInChars, false),
    U32(M_uMaxCharLiteralLengthInChars, false),
    U32(M_uMaxDecimalPrecision, false),
    U32(M_uMaxColumnDataSizeInBytes, false),
    U32(M_uMaxVarcharLengthInChars, false),
    U32(M_uMaxCharLengthInChars, false),
    U32(M_uMaxGraphicLengthInChars, false),
    U32(M_uMaxVargraphicLengthInChars, false),
    U32(M_uMaxVarbyteSizeInBytes, false),
    U32(M_uMaxByteSizeInBytes, false),
    U32(M_uMaxParameterCountInRequest, false),
    U32(M_uMaxTimeScale, false),
    U32(M_uMaxTimestampScale, false),
    U32(M_uMaxIntervalToSecondScale, false),
    U32(M_uMaxDeferredByNameFileNameBytes, false),
    U32(M_uMaxAvailableBytesInResponseRow, false),
    U32(M_uMaxJsonByteCount, false),
    U32(M_uMaxRequestTextByteCount, false),
    U32(M_uMaxRecordCountInIteratedRequest, false)};
constexpr FieldRef kItem9[] = {
    U8(M_uSSOSupported, true)};
constexpr FieldRef kItem10[] = {
    U8(M_uAtomicUpsertSupport, true),
    U8(M_uDMLArraySupport, true),
    U8(M_uMergeIntoSupport, true),
    U8(M_uOUTParamArgMarkerSupport, true),
    U8(M_uLargeDecimalAndBigintSupport, true),
    U8(M_uAGKRSupport, true),
    U8(M_uQueryBandSupport, true),
    U8(M_uFullANSIMergeSupport, true),
    U8(M_uLoggingErrorsSupport, true),
    U8(M_uColumnCorrelationSupport, true),
    U8(M_uTemporalSemanticsSupport, true),
    U8(M_uQueryBandProxyUserSupport, true),
    U8(M_uUserDefinedIndexSupport, false),
    U8(M_uTrustedSQLRequestSupport, false),
    U8(M_uMandatoryAccessControlSupport, false),
    U8(M_uUserDefinedOperatorSupport, false),
    U8(M_uXMLDataTypeAndXQuerySupport, false),
    U8(M_uTemporalEnabledLevel, false),
    SKIP1(false),
    U8(M_uPartitionLevelLockingSupport, false),
    U8(M_uBooleanDataTypeSupport, false),
    U8(M_uJSONDataTypeSupport, false),
    U8(M_uSecureZonesSupport, false),
    U8(M_uUnicodePassThroughSupport, false),
    U8(M_uAvroDatasetDataTypeSupport, false),
    U8(M_uCSVDatasetDataTypeSupport, false)};
constexpr FieldRef kItem11[] = {
    U8(M_uMultipartParcelAndLOBSupport, true),
    U8(M_uAPHRequestSupport, true),
    U8(M_u1MBExtendedResponseSupport, true),
    U8(M_uSSRCursorPositioningSupport, false),
    U8(M_uUDTSupport, false),
    SKIP1(false),
    U8(M_uAPHResponseSupport, false),
    U8(M_uSIPResponseSupport, false),
    U8(M_uIncreasedHashBucketsSupport, false),
    U8(M_uSPDynamicResultSetsSupport, false),
    U8(M_uMSRCursorPositioningSupport, false),
    U8(M_uSIPRequestSupport, false),
    U8(M_uStructSupport, false),
    U8(M_uPeriodDataTypeSupport, false),
    U8(M_uElicitByNameSupport, false),
    U8(M_uClientAttributesParcelSupport, false),
    U8(M_uFetchRowCountParcelSupport, false),
    U8(M_uStatementIndependenceSupport, false),
    U8(M_uRNPSupport, false),
    U8(M_uArrayDataTypeSupport, false),
    U8(M_uRowDataTypeSupport, false),
    U8(M_uRedriveSupport, false),
    U8(M_uControlDataSupport, false),
    U8(M_uOverrideGeneratedValuesSupport, false),
    U8(M_uNumberDataTypeSupport, false),
    U8(M_uEnhancedStatementStatusSupport, false),
    U8(M_uQZWMFailFastSupport, false),
    U8(M_uAmbrixClientAttributesSupport, false),
    U8(M_uQZWMAmbrixSupport, false),
    U8(M_uAmbrixStoredProcedureSupport, false),
    U8(M_uSLOBClientToServerSupport, false),
    U8(M_uSLOBServerToClientSupport, false),
    U8(M_uAmbrixCDCSupport, false)};
constexpr FieldRef kItem12[] = {
    U8(M_uLoadIdentityColumnSupport, true),
    U8(M_uBrimDrainNoSpoolSupport, false),
    U8(M_uCheckWorkloadSupport, false),
    U8(M_uPlexaXProtocolSupport, false),
    U8(M_uMonitorPartitionAsyncAbort, false),
    U8(M_uMultipleTransformSupport, false)};

constexpr FieldRef kItem13[] = {TEXT30(M_sPDEVersion, true), TEXT32(M_sDatabaseVersion, true)};
constexpr FieldRef kItem14[] = {U8(M_uExtendedObjectNamesOnDisk, true), U8(M_uExtendedObjectNamesInViews, true),
                                U8(M_uExtendedObjectNameProcessing, true), U8(M_uExtendedObjectNamesInParcels, true)};

#undef U8
#undef U16
#undef U32
#undef U64
#undef CHAR
#undef TEXT30
#undef TEXT32
#undef SKIP1

// uType is the item type from the parcel; fields points into one of the constexpr tables above.
struct ItemTable {
  uint16_t uType;
  std::span<const FieldRef> fields;
};

// In field order of the record; items 2 to 5 and 8 carry nothing the driver keeps.
constexpr ItemTable kItems[] = {{1, kItem1},   {6, kItem6},   {7, kItem7},   {9, kItem9},   {10, kItem10},
                                {11, kItem11}, {12, kItem12}, {13, kItem13}, {14, kItem14}};

// The return after the switch is reached only for a value outside the enum's listed members.
size_t fieldWidth(Width w) {
  switch (w) {
    case Width::U8: case Width::Char: case Width::Skip1: return 1;
    case Width::U16: return 2;
    case Width::U32: return 4;
    case Width::U64: return 8;
    case Width::Text30: return 30;
    case Width::Text32: return 32;
  }
  return 1;
}

// Reads the fields of one item body in order. False when a required field
// does not fit. An optional field is read only when the bytes left hold its
// width; one that does not fit is passed over without consuming anything, and
// the narrower fields after it are still read (an item 7 of 18 bytes: no LOB
// size, but a request size from its bytes 13 to 16).
bool readItemFields(config& cfg, std::span<const FieldRef> fields, ByteView abyItem) {
  ByteReader r(abyItem);
  for (const FieldRef& f : fields) {
    // Widths are checked here, before reading, so the reader calls below cannot fail, and their
    // results are not tested.
    if (r.remaining() < fieldWidth(f.w)) {
      if (f.bRequired) return false;
      continue;
    }
    ByteView aby;
    switch (f.w) {
      case Width::U8: r.uint(cfg.*f.pu8); break;
      case Width::U16: r.uint(cfg.*f.pu16); break;
      case Width::U32: r.uint(cfg.*f.pu32); break;
      case Width::U64: r.uint(cfg.*f.pu64); break;
      case Width::Skip1: r.skip(1); break;
      case Width::Char: {
        uint8_t by = 0;
        r.uint(by);
        // A Char field is stored as a one-character text, not as a number.
        cfg.*f.ps = charText(by);
        break;
      }
      case Width::Text30: case Width::Text32:
        // Text30 and Text32 read 30 or 32 bytes; padding white space is trimmed and invalid UTF-8
        // is replaced.
        r.bytes(fieldWidth(f.w), aby);
        cfg.*f.ps = fixedText(aby);
        break;
    }
  }
  return true;
}

// Linear search over the nine tables; an unknown type gives nullptr, and the caller then skips
// that item's bytes.
const ItemTable* findItem(uint16_t uType) {
  for (const ItemTable& t : kItems)
    if (t.uType == uType) return &t;
  return nullptr;
}

// ---- writing the records ----

using ojson = nlohmann::ordered_json;

// "MaxRowSizeInBytes" for "M_uMaxRowSizeInBytes"; empty for an unexported field.
// The members of a vproc and a charset go by their short names.
std::string_view jsonName(std::string_view sField) {
  // The short names are checked first, because the general rule would give "VProcNumber" or
  // "CharsetName". Examples: "M_uMaxRowSizeInBytes" gives "MaxRowSizeInBytes", "M_auAMPNumbers"
  // gives "AMPNumbers", "m_uInternationalHash" gives empty.
  static constexpr std::pair<std::string_view, std::string_view> kShortNames[] = {
      {"M_uVProcNumber", "Number"}, {"M_uVProcState", "State"}, {"M_sCharsetName", "Name"}, {"M_uCharsetCode", "Code"}};
  for (const auto& [sLong, sShort] : kShortNames)
    if (sField == sLong) return sShort;
  if (sField.substr(0, 2) != "M_") return {};
  sField.remove_prefix(2);
  while (!sField.empty() && sField.front() >= 'a' && sField.front() <= 'z') sField.remove_prefix(1);
  return sField;
}

// Every field of the record under its field name, in field order.
ojson configFields(const config& c) {
  // ordered_json keeps insertion order, so keys appear in record field order. Item fields come
  // from the same tables the parser uses, with Skip1 entries writing nothing.
  ojson j = ojson::object();
  j["M_uFirstSessionNumber"] = c.M_uFirstSessionNumber;
  j["M_uFirstRequestNumber"] = c.M_uFirstRequestNumber;
  j["M_uMaxSessionCount"] = c.M_uMaxSessionCount;
  j["M_uIFPCount"] = c.M_uIFPCount;
  ojson procs = ojson::array();
  for (const vproc& v : c.M_aVProcs) procs.push_back({{"M_uVProcNumber", v.M_uVProcNumber}, {"M_uVProcState", v.M_uVProcState}});
  j["M_aVProcs"] = std::move(procs);
  j["M_uAMPCount"] = c.M_uAMPCount;
  j["M_auAMPNumbers"] = c.M_auAMPNumbers;
  j["M_uDefaultCharsetCode"] = c.M_uDefaultCharsetCode;
  j["M_uCharsetCount"] = c.M_uCharsetCount;
  ojson sets = ojson::array();
  for (const charset& s : c.M_aCharsets)
    sets.push_back({{"M_sCharsetName", s.M_sCharsetName}, {"M_uCharsetCode", s.M_uCharsetCode},
                    {"m_uInternationalHash", s.m_uInternationalHash}});
  j["M_aCharsets"] = std::move(sets);
  j["M_sInDoubtSessionsExist"] = c.M_sInDoubtSessionsExist;
  j["m_uExtensionAreaFollows"] = c.m_uExtensionAreaFollows;
  for (const ItemTable& t : kItems) {
    for (const FieldRef& f : t.fields) {
      switch (f.w) {
        case Width::U8: j[std::string(f.sName)] = c.*f.pu8; break;
        case Width::U16: j[std::string(f.sName)] = c.*f.pu16; break;
        case Width::U32: j[std::string(f.sName)] = c.*f.pu32; break;
        case Width::U64: j[std::string(f.sName)] = c.*f.pu64; break;
        case Width::Char: case Width::Text30: case Width::Text32: j[std::string(f.sName)] = c.*f.ps; break;
        case Width::Skip1: break;
      }
    }
    // M_uDatabaseVersionNumber is derived, not in any table, so it is inserted right after item
    // 13's fields.
    if (t.uType == 13) j["M_uDatabaseVersionNumber"] = c.M_uDatabaseVersionNumber;
  }
  return j;
}

// Holds every gtwConfig field under its member name; m_abyQZGSSVersion begins with a lowercase m_,
// so exportedFields drops it.
ojson gtwConfigFields(const gtwConfig& g) {
  ojson j = ojson::object();
  j["M_uSSOSupport"] = g.M_uSSOSupport;
  j["m_abyQZGSSVersion"] = g.m_abyQZGSSVersion;
  j["M_sQZGSSVersion"] = g.M_sQZGSSVersion;
  j["M_bUTF16Credentials"] = g.M_bUTF16Credentials;
  j["M_uGatewayNodeId"] = g.M_uGatewayNodeId;
  j["M_bRecoverableProtocol"] = g.M_bRecoverableProtocol;
  j["M_bControlData"] = g.M_bControlData;
  j["M_bRedrive"] = g.M_bRedrive;
  j["M_uSecurityPolicy"] = g.M_uSecurityPolicy;
  j["M_uNegoMech"] = g.M_uNegoMech;
  j["M_sIdentityProviderClientID"] = g.M_sIdentityProviderClientID;
  j["M_sIdentityProviderURL"] = g.M_sIdentityProviderURL;
  j["M_bSupportsTLS"] = g.M_bSupportsTLS;
  j["M_byOffersLegacyPort"] = g.M_byOffersLegacyPort;
  j["M_byOffersHTTPSPort"] = g.M_byOffersHTTPSPort;
  j["M_sOIDCScope"] = g.M_sOIDCScope;
  return j;
}

// Keeps exported fields only, renamed to their JSON names (recursively).
ojson exportedFields(const ojson& j) {
  // Arrays are walked so the vproc and charset objects inside them are filtered and renamed too;
  // numbers, strings and booleans pass through as they are.
  if (j.is_array()) {
    ojson a = ojson::array();
    for (const ojson& e : j) a.push_back(exportedFields(e));
    return a;
  }
  if (!j.is_object()) return j;
  ojson o = ojson::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string_view sName = jsonName(it.key());
    // Fields whose jsonName is empty, such as m_ names, are dropped from the output.
    if (!sName.empty()) o[std::string(sName)] = exportedFields(it.value());
  }
  return o;
}

// Compact output with no indentation. error_handler_t::replace puts U+FFFD in place of invalid
// UTF-8 instead of throwing.
std::string dumpJson(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// "{Name:value ...}", lists as "[a b]", texts unquoted.
void appendFields(std::string& s, const ojson& j) {
  if (j.is_object()) {
    s += '{';
    bool bFirst = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!bFirst) s += ' ';
      bFirst = false;
      s += it.key();
      s += ':';
      appendFields(s, it.value());
    }
    s += '}';
  } else if (j.is_array()) {
    s += '[';
    for (size_t i = 0; i < j.size(); ++i) {
      if (i) s += ' ';
      appendFields(s, j[i]);
    }
    s += ']';
  } else if (j.is_string()) {
    s += j.get_ref<const std::string&>();
  } else {
    // Numbers and booleans use their compact JSON form; null appears as "null".
    s += dumpJson(j);
  }
}

// A function-local static, so it is built once even under concurrent first calls; all sessions
// share it when they call GssAppendCommonMechsList.
std::mutex& mutexAppendMech() {
  static std::mutex s_mu;
  return s_mu;
}

// nOffset counts bytes from the start of the parcel body up to where reading stopped.
Error malformed(const HandshakeEnv& env, std::string_view sWhat, size_t nOffset) {
  return makeSessionDriverError(env.uSessionNumber, Error(),
                                "The Ostrelda Database sent a malformed {} parcel: it ends inside the field at byte {}",
                                sWhat, nOffset);
}

constexpr std::string_view kConfigResponse = "Config Response";
constexpr std::string_view kGatewayConfig = "Gateway Config";

}  // namespace

// A decode that consumes one byte of value 0x80 or above is treated as invalid and replaced by EF
// BF BD (U+FFFD). Example: "a\xFF" gives "a" followed by U+FFFD; other bytes are copied unchanged.
std::string toValidUTF8(std::string_view s) {
  std::string sOut;
  sOut.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune r = decodeRune(s);
    if (r.uByteCount == 1 && static_cast<uint8_t>(s[0]) >= 0x80) {
      sOut += "\xEF\xBF\xBD";
    } else {
      sOut.append(s.substr(0, r.uByteCount));
    }
    s.remove_prefix(r.uByteCount);
  }
  return sOut;
}

Bytes composeClientConfigParcel() {
  const uint8_t abyBody[] = {
      0, 0, 0, 1,  // u32 1
      0, 2, 0, 4, sec::OstvGSSMajorVersion, sec::OstvGSSMinorVersion, sec::OstvGSSMaintVersion,
      sec::OstvGSSEfixVersion,  // the security library's version
      0, 1, 0, 12, 'Q', 'X', 'V', ' ', '1', '5', '.', '0', '0', '.', '0', '0',
      0, 4, 0, 0,     //
      0, 8, 0, 1, 1,  //
      0, 11, 0, 1, 1, //
      0, 14, 0, 0,    //
      0, 15, 0, 0};
  // The static_assert keeps the literal in step with the 50 bytes the return comment depends on.
  static_assert(sizeof(abyBody) == 50);
  Result<Bytes> parcel = makeParcelEx(false, PCLCLIENTCONFIG, {ByteView(abyBody)});
  // If makeParcelEx still fails, an empty Bytes is returned rather than an error.
  return parcel ? std::move(*parcel) : Bytes();  // a 50-byte body always fits
}

// The whole request is one message holding the single client config parcel, tagged UTF-8.
Result<Bytes> makeConfigRequestMessage(uint32_t uSessionNumber, uint64_t uMessageCounter) {
  const Bytes abyParcel = composeClientConfigParcel();
  return makeMessage(kMessageClassRequest, kMessageKindConfig, uSessionNumber, uMessageCounter, 0, kCharsetCodeUTF8,
                     {ByteView(abyParcel)});
}

// Each counted array is checked against the remaining bytes before it is resized, so its loop
// reads cannot run short. A huge count is refused rather than sized: M_uIFPCount 3 needs 12 bytes,
// and M_uCharsetCount 2 needs 64.
Result<config> parseConfigResponse(const HandshakeEnv& env, ByteView abyParcelBody) {
  OST_TRACE_LOG(env.uLog, "> enter parseConfigResponse {}", env.sConnText);
  OST_TRACE_LEAVE(env.uLog, "< leave parseConfigResponse {}", env.sConnText);

  config cfg;
  ByteReader r(abyParcelBody);
  // Offset into the body of the next unread byte, used to report where a malformed parcel ended.
  const auto at = [&] { return abyParcelBody.size() - r.remaining(); };
  if (!r.uint(cfg.M_uFirstSessionNumber) || !r.uint(cfg.M_uFirstRequestNumber) || !r.uint(cfg.M_uMaxSessionCount) ||
      !r.uint(cfg.M_uIFPCount))
    return malformed(env, kConfigResponse, at());
  // size_t{4} makes the product wide enough that a large count cannot wrap in a narrower type.
  if (r.remaining() < size_t{4} * cfg.M_uIFPCount) return malformed(env, kConfigResponse, at());
  cfg.M_aVProcs.resize(cfg.M_uIFPCount);
  for (vproc& v : cfg.M_aVProcs) {
    r.uint(v.M_uVProcNumber);
    r.uint(v.M_uVProcState);
    r.skip(1);
  }
  if (!r.uint(cfg.M_uAMPCount) || r.remaining() < size_t{2} * cfg.M_uAMPCount)
    return malformed(env, kConfigResponse, at());
  cfg.M_auAMPNumbers.resize(cfg.M_uAMPCount);
  for (uint16_t& u : cfg.M_auAMPNumbers) r.uint(u);
  if (!r.uint(cfg.M_uDefaultCharsetCode) || !r.skip(1) || !r.uint(cfg.M_uCharsetCount) ||
      r.remaining() < size_t{32} * cfg.M_uCharsetCount)
    return malformed(env, kConfigResponse, at());
  cfg.M_aCharsets.resize(cfg.M_uCharsetCount);
  for (charset& c : cfg.M_aCharsets) {
    ByteView abyName;
    r.uint(c.M_uCharsetCode);
    r.uint(c.m_uInternationalHash);
    r.bytes(30, abyName);
    c.M_sCharsetName = fixedText(abyName);
  }
  uint8_t byInDoubt = 0;
  if (!r.uint(byInDoubt) || !r.uint(cfg.m_uExtensionAreaFollows)) return malformed(env, kConfigResponse, at());
  cfg.M_sInDoubtSessionsExist = charText(byInDoubt);

  // Each item is a 4-byte type and length header, with a length that excludes those 4 bytes. Fewer
  // than 4 trailing bytes are ignored. A repeated item type overwrites the fields an earlier one
  // set.
  while (r.remaining() >= 4) {
    uint16_t uType = 0;
    uint16_t uLength = 0;
    r.uint(uType);
    r.uint(uLength);
    ByteView abyItem;
    if (!r.bytes(uLength, abyItem)) return malformed(env, kConfigResponse, at());
    const ItemTable* pItem = findItem(uType);
    if (pItem == nullptr) continue;
    if (!readItemFields(cfg, pItem->fields, abyItem)) return malformed(env, kConfigResponse, at());
    // The number is recomputed whenever an item 13 arrives, so it always follows the version text
    // just stored.
    if (uType == 13) cfg.M_uDatabaseVersionNumber = composeParseAllUint32(cfg.M_sDatabaseVersion, 2, 3);
  }
  OST_DEBUG_LOG(env.uLog, "Config Response = {}", formatConfig(cfg));
  return cfg;
}

// Unlike parseConfigResponse, this takes the whole parcel and strips it to its body itself. A
// leading u32 of 0 gives a default gtwConfig with no items read.
Result<gtwConfig> parseGtwConfig(const HandshakeEnv& env, ByteView abyParcel) {
  OST_TRACE_LOG(env.uLog, "> enter parseGtwConfig {}", env.sConnText);
  OST_TRACE_LEAVE(env.uLog, "< leave parseGtwConfig {}", env.sConnText);

  gtwConfig gtw;
  const ByteView abyBody = constrainedParcelBody(abyParcel);
  ByteReader r(abyBody);
  const auto at = [&] { return abyBody.size() - r.remaining(); };
  uint32_t uFirst = 0;
  if (!r.uint(uFirst)) return malformed(env, kGatewayConfig, at());
  if (uFirst == 0) return gtw;

  // Text is a u16 byte count, then that many bytes; a count past the item's end fails without
  // changing s.
  const auto readText = [](ByteReader& ri, std::string& s) {
    uint16_t uCount = 0;
    ByteView aby;
    if (!ri.uint(uCount) || !ri.bytes(uCount, aby)) return false;
    s = toValidUTF8(asText(aby));
    return true;
  };
  while (r.remaining() >= 4) {
    uint16_t uType = 0;
    uint16_t uLength = 0;
    r.uint(uType);
    r.uint(uLength);
    ByteView abyItem;
    // Here the length includes the 4-byte header, so values below 4 are refused. Example: length 5
    // leaves a one-byte body.
    if (uLength < 4 || !r.bytes(uLength - 4u, abyItem)) return malformed(env, kGatewayConfig, at());
    ByteReader ri(abyItem);
    bool bOk = true;
    switch (uType) {
      case 1: bOk = ri.uint(gtw.M_uSSOSupport); break;
      case 2: {
        ByteView aby;
        bOk = ri.bytes(4, aby);
        if (bOk) {
          gtw.m_abyQZGSSVersion.assign(aby.begin(), aby.end());
          gtw.M_sQZGSSVersion = fmt::format("{:02d}.{:02d}.{:02d}.{:02d}", aby[0], aby[1], aby[2], aby[3]);
        }
        break;
      }
      // Items 3, 5, 6 and 7 are flags: their presence alone sets the field, and their bodies are
      // ignored.
      case 3: gtw.M_bUTF16Credentials = true; break;
      case 4: bOk = ri.uint(gtw.M_uGatewayNodeId); break;
      case 5: gtw.M_bRecoverableProtocol = true; break;
      case 6: gtw.M_bControlData = true; break;
      case 7: gtw.M_bRedrive = true; break;
      case 10: bOk = ri.uint(gtw.M_uSecurityPolicy); break;
      case 12: bOk = ri.uint(gtw.M_uNegoMech); break;
      case 15: bOk = readText(ri, gtw.M_sIdentityProviderClientID) && readText(ri, gtw.M_sIdentityProviderURL); break;
      case 16:
        gtw.M_bSupportsTLS = true;
        // M_bSupportsTLS is set before the two port bytes are read, but a short body still fails
        // the whole parcel below.
        bOk = ri.uint(gtw.M_byOffersLegacyPort) && ri.uint(gtw.M_byOffersHTTPSPort);
        break;
      case 17: bOk = readText(ri, gtw.M_sOIDCScope); break;
      default: break;
    }
    // at() already points past the whole item; subtracting the unread item bytes gives the offset
    // of the field that failed, because a failed read leaves ri's position unchanged.
    if (!bOk) return malformed(env, kGatewayConfig, at() - ri.remaining());
  }
  OST_DEBUG_LOG(env.uLog, "GtwConfig Response = {}", formatGtwConfig(gtw));
  return gtw;
}

Result<ConfigHandshakeResult> processConfigResponse(const HandshakeEnv& env, sec::Ostvsso* pSecurity,
                                                    ByteView abyReply) {
  // abyReply is a whole message; its header is skipped and every parcel is collected before any is
  // read, so a cursor error refuses the reply before parsing.
  if (abyReply.size() < kMessageHeaderLength)
    return makeSessionDriverError(env.uSessionNumber, Error(), "The Ostrelda Database did not provide the expected Config Response parcel");
  std::vector<ByteView> aParcels;
  ParcelCursor cur(abyReply.subspan(kMessageHeaderLength));
  while (cur.next()) aParcels.push_back(cur.parcel());
  if (cur.error())
    return makeSessionDriverError(env.uSessionNumber, cur.error(), "The Ostrelda Database sent a malformed Config Response message");
  // The Config Response must be the first parcel; otherwise a failure or error parcel anywhere in
  // the reply is chained back, or else a generic driver error is returned.
  if (aParcels.empty() || cookedParcelFlavor(aParcels.front()) != PCLCONFIGRESP) {
    // A refusal carries its own code and text: those reach the caller.
    for (ByteView abyParcel : aParcels) {
      const uint16_t uFlavor = cookedParcelFlavor(abyParcel);
      if (uFlavor == PCLFAILURE || uFlavor == PCLERROR)
        return makeChainedDatabaseError(env.uSessionNumber, Error(), abyParcel);
    }
    return makeSessionDriverError(env.uSessionNumber, Error(), "The Ostrelda Database did not provide the expected Config Response parcel");
  }

  Result<config> cfg = parseConfigResponse(env, constrainedParcelBody(aParcels.front()));
  if (!cfg) return cfg.error();
  // m_gtwConfig stays nullopt unless a Gateway Config parcel follows.
  ConfigHandshakeResult result{std::move(*cfg), std::nullopt};

  // The loop starts at the first parcel again but matches neither branch there. A later Gateway
  // Config overwrites an earlier one. Mechanism parcels are ignored when pSecurity is null.
  for (size_t i = 0; i < aParcels.size(); ++i) {
    const ByteView abyParcel = aParcels[i];
    const uint16_t uFlavor = cookedParcelFlavor(abyParcel);
    OST_DEBUG_LOG(env.uLog, "Parcel {} of {} {} {}", i + 1, aParcels.size(), nameOf(FLAVOR, uFlavor), uFlavor);
    if (uFlavor == PCLGTWCONFIG) {
      Result<gtwConfig> gtw = parseGtwConfig(env, abyParcel);
      if (!gtw) return gtw.error();
      result.m_gtwConfig = std::move(*gtw);
    } else if (uFlavor == PCLAUTHMECH && pSecurity != nullptr) {
      sec::QzgssStatus st;
      {
        std::lock_guard<std::mutex> lock(mutexAppendMech());
        st = pSecurity->GssAppendCommonMechsList(abyParcel);
      }
      // A nonzero major status is a failure; an Err the status carries is returned as it is,
      // otherwise its text is wrapped in a driver error.
      if (st.Major != 0) {
        if (st.Err) return st.Err;
        return makeSessionDriverError(env.uSessionNumber, Error(), "GssAppendCommonMechsList failed: {}",
                                      sec::formatQzgssStatusErrOnly(st));
      }
      OST_DEBUG_LOG(env.uLog, "GssAppendCommonMechsList SUCCESS");
    }
  }
  return result;
}

Result<ConfigHandshakeResult> configMessageHandshake(const HandshakeEnv& env, sec::Ostvsso* pSecurity,
                                                     ByteView abyRequest, const MessageExchange& exchange) {
  // exchange sends the request and returns the reply message; its error reaches the caller
  // unchanged.
  Result<Bytes> reply = exchange(abyRequest);
  if (!reply) return reply.error();
  return processConfigResponse(env, pSecurity, *reply);
}

// The JSON keeps only exported fields under their short names, while formatConfig below keeps
// every field under its member name for the debug log.
std::string configToJson(const config& cfg) { return dumpJson(exportedFields(configFields(cfg))); }
std::string gtwConfigToJson(const gtwConfig& gtw) { return dumpJson(exportedFields(gtwConfigFields(gtw))); }

std::string formatConfig(const config& cfg) {
  std::string s;
  appendFields(s, configFields(cfg));
  return s;
}

std::string formatGtwConfig(const gtwConfig& gtw) {
  std::string s;
  appendFields(s, gtwConfigFields(gtw));
  return s;
}

}  // namespace ostrelda
