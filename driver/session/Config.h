// The config handshake: the first exchange on a new socket to the gateway.
//
// The client sends one Config request (a CLIENTCONFIG parcel with its
// capabilities and the security library's version); the gateway answers with
// a config-response parcel first, optionally a gateway-config parcel, and one
// authentication-mechanism parcel per logon mechanism it offers. The records
// `config` and `gtwConfig` hold what the reply says; every mechanism parcel is
// handed to the connection's security session under one process-wide mutex.
//
// The handshake itself never touches a connection: the caller builds the
// request message (makeConfigRequestMessage, or its own message builder with
// composeClientConfigParcel), supplies the exchange that sends it and reads
// one reply, and stores the returned records where it wants them. So several
// candidate sockets of one connect step can each run their own handshake and
// only the winner's records are kept.
//
// Received bytes are outside input: every length is checked, nothing reads
// past the parcel, and every text taken from the reply is valid UTF-8 (bytes
// that do not decode become U+FFFD), so the records can be written as JSON.
// A malformed parcel is a driver error and nothing of it is stored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/protocol/Framing.h"
#include "base/Error.h"

namespace ostrelda {

namespace sec {
class Ostvsso;
}

struct vproc {
  uint16_t M_uVProcNumber = 0;
  uint8_t M_uVProcState = 0;
};

struct charset {
  std::string M_sCharsetName;
  uint8_t M_uCharsetCode = 0;
  uint8_t m_uInternationalHash = 0;
};

// The database's configuration from the config-response parcel. All zero
// (and empty) until a handshake has run. Feature bytes are tested against 0.
struct config {
  uint32_t M_uFirstSessionNumber = 0;
  uint32_t M_uFirstRequestNumber = 0;
  uint16_t M_uMaxSessionCount = 0;
  uint16_t M_uIFPCount = 0;
  std::vector<vproc> M_aVProcs;
  uint16_t M_uAMPCount = 0;
  std::vector<uint16_t> M_auAMPNumbers;
  uint8_t M_uDefaultCharsetCode = 0;
  uint16_t M_uCharsetCount = 0;
  std::vector<charset> M_aCharsets;
  std::string M_sInDoubtSessionsExist;
  uint8_t m_uExtensionAreaFollows = 0;
  std::string M_sDefaultTransactionSemantics;
  uint8_t M_uANSIDateTimeSupport = 0;
  std::string M_sDefaultDateForm;
  std::string M_sDefaultRowSize;
  uint16_t M_uMaxMultiTSRSegmentCount = 0;
  uint32_t M_uMaxMultiTSRSegmentSize = 0;
  uint32_t M_uMaxRowSizeInBytes = 0;
  uint64_t M_uMaxLOBSizeInBytes = 0;
  uint32_t M_uMaxRequestSizeInBytes = 0;
  uint32_t M_uMaxResponseSizeInBytes = 0;
  uint32_t M_uMaxSPParameterCount = 0;
  uint32_t M_uMaxColumnsInGroupBy = 0;
  uint32_t M_uMaxColumnsInOrderBy = 0;
  uint32_t M_uMaxColumnsInSelect = 0;
  uint32_t M_uMaxColumnsInTable = 0;
  uint32_t M_uMaxObjectNameLengthInChars = 0;
  uint32_t M_uMaxTablesInSelect = 0;
  uint32_t M_uMaxUsingFieldCount = 0;
  uint32_t M_uMaxUsingDataSizeInBytes = 0;
  uint32_t M_uMaxByteLiteralLengthInChars = 0;
  uint32_t M_uMaxCharLiteralLengthInChars = 0;
  uint32_t M_uMaxDecimalPrecision = 0;
  uint32_t M_uMaxColumnDataSizeInBytes = 0;
  uint32_t M_uMaxVarcharLengthInChars = 0;
  uint32_t M_uMaxCharLengthInChars = 0;
  uint32_t M_uMaxGraphicLengthInChars = 0;
  uint32_t M_uMaxVargraphicLengthInChars = 0;
  uint32_t M_uMaxVarbyteSizeInBytes = 0;
  uint32_t M_uMaxByteSizeInBytes = 0;
  uint32_t M_uMaxParameterCountInRequest = 0;
  uint32_t M_uMaxTimeScale = 0;
  uint32_t M_uMaxTimestampScale = 0;
  uint32_t M_uMaxIntervalToSecondScale = 0;
  uint32_t M_uMaxDeferredByNameFileNameBytes = 0;
  uint32_t M_uMaxAvailableBytesInResponseRow = 0;
  uint32_t M_uMaxJsonByteCount = 0;
  uint32_t M_uMaxRequestTextByteCount = 0;
  uint32_t M_uMaxRecordCountInIteratedRequest = 0;
  uint8_t M_uSSOSupported = 0;
  uint8_t M_uAtomicUpsertSupport = 0;
  uint8_t M_uDMLArraySupport = 0;
  uint8_t M_uMergeIntoSupport = 0;
  uint8_t M_uOUTParamArgMarkerSupport = 0;
  uint8_t M_uLargeDecimalAndBigintSupport = 0;
  uint8_t M_uAGKRSupport = 0;
  uint8_t M_uQueryBandSupport = 0;
  uint8_t M_uFullANSIMergeSupport = 0;
  uint8_t M_uLoggingErrorsSupport = 0;
  uint8_t M_uColumnCorrelationSupport = 0;
  uint8_t M_uTemporalSemanticsSupport = 0;
  uint8_t M_uQueryBandProxyUserSupport = 0;
  uint8_t M_uUserDefinedIndexSupport = 0;
  uint8_t M_uTrustedSQLRequestSupport = 0;
  uint8_t M_uMandatoryAccessControlSupport = 0;
  uint8_t M_uUserDefinedOperatorSupport = 0;
  uint8_t M_uXMLDataTypeAndXQuerySupport = 0;
  uint8_t M_uTemporalEnabledLevel = 0;
  uint8_t M_uPartitionLevelLockingSupport = 0;
  uint8_t M_uBooleanDataTypeSupport = 0;
  uint8_t M_uJSONDataTypeSupport = 0;
  uint8_t M_uSecureZonesSupport = 0;
  uint8_t M_uUnicodePassThroughSupport = 0;
  uint8_t M_uAvroDatasetDataTypeSupport = 0;
  uint8_t M_uCSVDatasetDataTypeSupport = 0;
  uint8_t M_uMultipartParcelAndLOBSupport = 0;
  uint8_t M_uAPHRequestSupport = 0;
  uint8_t M_u1MBExtendedResponseSupport = 0;
  uint8_t M_uSSRCursorPositioningSupport = 0;
  uint8_t M_uUDTSupport = 0;
  uint8_t M_uAPHResponseSupport = 0;
  uint8_t M_uSIPResponseSupport = 0;
  uint8_t M_uIncreasedHashBucketsSupport = 0;
  uint8_t M_uSPDynamicResultSetsSupport = 0;
  uint8_t M_uMSRCursorPositioningSupport = 0;
  uint8_t M_uSIPRequestSupport = 0;
  uint8_t M_uStructSupport = 0;
  uint8_t M_uPeriodDataTypeSupport = 0;
  uint8_t M_uElicitByNameSupport = 0;
  uint8_t M_uClientAttributesParcelSupport = 0;
  uint8_t M_uFetchRowCountParcelSupport = 0;
  uint8_t M_uStatementIndependenceSupport = 0;
  uint8_t M_uRNPSupport = 0;
  uint8_t M_uArrayDataTypeSupport = 0;
  uint8_t M_uRowDataTypeSupport = 0;
  uint8_t M_uRedriveSupport = 0;
  uint8_t M_uControlDataSupport = 0;
  uint8_t M_uOverrideGeneratedValuesSupport = 0;
  uint8_t M_uNumberDataTypeSupport = 0;
  uint8_t M_uEnhancedStatementStatusSupport = 0;
  uint8_t M_uQZWMFailFastSupport = 0;
  uint8_t M_uAmbrixClientAttributesSupport = 0;
  uint8_t M_uQZWMAmbrixSupport = 0;
  uint8_t M_uAmbrixStoredProcedureSupport = 0;
  uint8_t M_uSLOBClientToServerSupport = 0;
  uint8_t M_uSLOBServerToClientSupport = 0;
  uint8_t M_uAmbrixCDCSupport = 0;
  uint8_t M_uLoadIdentityColumnSupport = 0;
  uint8_t M_uBrimDrainNoSpoolSupport = 0;
  uint8_t M_uCheckWorkloadSupport = 0;
  uint8_t M_uPlexaXProtocolSupport = 0;
  uint8_t M_uMonitorPartitionAsyncAbort = 0;
  uint8_t M_uMultipleTransformSupport = 0;
  std::string M_sPDEVersion;
  std::string M_sDatabaseVersion;
  uint32_t M_uDatabaseVersionNumber = 0;
  uint8_t M_uExtendedObjectNamesOnDisk = 0;
  uint8_t M_uExtendedObjectNamesInViews = 0;
  uint8_t M_uExtendedObjectNameProcessing = 0;
  uint8_t M_uExtendedObjectNamesInParcels = 0;
};

// The smaller of two size limits, where 0 is no limit: a limit the database
// announces as 0 sets none, and so does the connection's max_message_body 0.
// 0 when neither is set.
constexpr uint32_t smallerLimit(uint32_t uA, uint32_t uB) noexcept {
  return uA == 0 ? uB : uB == 0 ? uA : uA < uB ? uA : uB;
}

// The gateway's configuration from the gateway-config parcel; all zero,
// false or empty unless an item sets it.
struct gtwConfig {
  uint8_t M_uSSOSupport = 0;
  std::vector<uint8_t> m_abyQZGSSVersion;
  std::string M_sQZGSSVersion;  // "%02d.%02d.%02d.%02d" of the four bytes
  bool M_bUTF16Credentials = false;
  uint16_t M_uGatewayNodeId = 0;
  bool M_bRecoverableProtocol = false;
  bool M_bControlData = false;
  bool M_bRedrive = false;
  uint8_t M_uSecurityPolicy = 0;
  uint8_t M_uNegoMech = 0;
  std::string M_sIdentityProviderClientID;
  std::string M_sIdentityProviderURL;
  bool M_bSupportsTLS = false;
  uint8_t M_byOffersLegacyPort = 0;
  uint8_t M_byOffersHTTPSPort = 0;
  std::string M_sOIDCScope;

  // The database port without TLS may be used: the gateway did not report
  // its TLS port offer, or it offers that port.
  bool isLegacyPortAvailable() const { return !M_bSupportsTLS || M_byOffersLegacyPort != 0; }
  bool isHTTPSPortAvailable() const { return M_byOffersHTTPSPort != 0; }
};

// Who is shaking hands, for log lines and error texts.
struct HandshakeEnv {
  uint64_t uLog = 0;            // the connection's log mask
  uint32_t uSessionNumber = 0;  // the "[Session S]" of driver errors
  std::string sConnText;        // the connection's text form in TRACE lines
};

// The CLIENTCONFIG parcel (54 bytes: a 4-byte header and a 50-byte body).
Bytes composeClientConfigParcel();

// The whole Config request (106 bytes): class Request, kind Config, request
// number 0, character set 0xBF, the given session number and message counter.
Result<Bytes> makeConfigRequestMessage(uint32_t uSessionNumber, uint64_t uMessageCounter);

// Decodes the body of a config-response parcel (the bytes after its header).
Result<config> parseConfigResponse(const HandshakeEnv& env, ByteView abyParcelBody);

// Decodes a whole gateway-config parcel, header included (the parcel's own
// length bounds the body; bytes after it are not read).
Result<gtwConfig> parseGtwConfig(const HandshakeEnv& env, ByteView abyParcel);

// What one handshake learned.
struct ConfigHandshakeResult {
  config m_config;
  std::optional<gtwConfig> m_gtwConfig;  // set only when the reply held a gateway-config parcel
};

// Sends one request message and returns the whole reply message (header and
// body), or the transport's error.
using MessageExchange = std::function<Result<Bytes>(ByteView abyRequest)>;

// Reads a Config reply: its first parcel must be the config response; later
// gateway-config parcels replace earlier ones; every authentication-mechanism
// parcel (header included) is handed to pSecurity->GssAppendCommonMechsList
// (pSecurity null: not handed over). A refused hand-over returns the
// session's own error.
Result<ConfigHandshakeResult> processConfigResponse(const HandshakeEnv& env, sec::Ostvsso* pSecurity,
                                                    ByteView abyReply);

// The whole handshake: exchange(abyRequest), then processConfigResponse. A
// transport error comes back unchanged.
Result<ConfigHandshakeResult> configMessageHandshake(const HandshakeEnv& env, sec::Ostvsso* pSecurity,
                                                     ByteView abyRequest, const MessageExchange& exchange);

// The records as JSON objects, one member per exported field in field order
// (names without "M_" and type letters: "MaxRowSizeInBytes", "VProcs";
// vprocs {"Number","State"}, charsets {"Name","Code"}); gtwConfig without its
// byte array.
std::string configToJson(const config& cfg);
std::string gtwConfigToJson(const gtwConfig& gtw);

// "{Name:value Name:value ...}" with every field, for DEBUG lines.
std::string formatConfig(const config& cfg);
std::string formatGtwConfig(const gtwConfig& gtw);

// Bytes as UTF-8 text, each byte sequence that does not decode replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

}  // namespace ostrelda
