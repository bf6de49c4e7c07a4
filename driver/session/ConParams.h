// Connection parameters.
//
// A connection is described by one JSON object whose members are all strings
// ("1025", "true"). ParseConParams() fills a ConParams record with the
// defaults, reads the object strictly (unknown keys are refused; a key that
// differs only in letter case from a known one is accepted; null keeps the
// default; a parameter given twice, in any letter case, is refused, and so
// is text after the object), normalises logmech, host and the proxy keys,
// checks values (the two ports 1 to 65535) and combinations, and derives the
// parsed TLS and proxy settings. The first
// problem is returned as an error built by formatError (message, call chain,
// cause); no error text ever shows input that may hold a secret (a JSON
// syntax error names only a byte offset; a proxy URL is shown without its
// user information). The parser logs nothing.
//
// The record is not changed after parsing except by the browser logon, which
// replaces two fields of its own connection's copy. The password, the logon
// data and the proxy passwords are Secrets: the record is move-only, clone()
// is its one explicit copy, and nothing formats those fields. The parser
// reads the text through wiping buffers, so no copy of a secret it made
// outlives it. Thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Error.h"
#include "base/Secret.h"
#include "driver/net/NetOptions.h"

namespace ostrelda {

// The record of every parameter. Its NetOptions part (host, HTTPS port,
// proxies, TLS settings, log mask) is what the network layer reads.
struct ConParams : NetOptions {
  std::string M_sAccount;
  std::string M_sBrowser;
  int32_t M_nBrowserTabTimeout = 5;
  uint32_t M_uBrowserTimeout = 180;
  std::string M_sClientExtra;
  std::string M_sClientKind;
  std::string M_sClientOsName;
  std::string M_sClientStack;
  std::string M_sClientVmName;
  bool M_bColumnName = false;
  uint32_t M_uLCCIntervalMs = 1000;
  uint32_t M_uLCCLimit = 3;
  uint32_t M_uConnectFailureTTL = 0;
  uint16_t M_uConnectFunction = 0;
  uint32_t M_uConnectTimeoutMs = 10000;
  bool M_bCop = true;
  bool M_bCopLast = false;
  std::string M_sDatabase;
  uint32_t M_uDbsPort = 1025;
  bool M_bEncryptData = false;
  uint32_t M_uErrorQueryCount = 21;
  uint32_t M_uErrorQueryInterval = 500;
  std::string M_sErrorTable1Suffix = "_ERR_1";
  std::string M_sErrorTable2Suffix = "_ERR_2";
  std::string M_sErrorTableDatabase;
  bool M_bFakeResultSets = false;
  std::string M_sFieldQuote = "\"";
  std::string M_sFieldSeparator = ",";
  bool M_bGovern = true;
  std::string M_sHTTPProxy;
  std::string M_sHTTPSProxy;
  bool M_bImmediate = true;
  bool M_bLOBSupport = true;
  Secret M_sLogData;
  uint32_t M_uLogonTimeout = 0;
  std::string M_sLogMech = "QZ2";
  uint32_t M_uLogonSequenceNumber = 0;
  bool M_bManageErrorTables = true;
  uint32_t M_uMaxMessageBodySize = 2097000;
  std::string M_sOIDCScope;
  std::string M_sOIDCToken = "access_token";
  std::string M_sPartition = "DBC/SQL";
  Secret M_sPassword;
  bool M_bPOSIXlt = false;
  uint32_t M_uRequestTimeout = 0;
  bool M_bRunStartup = false;
  uint32_t M_uSessions = 0;
  bool M_bSIPSupport = true;
  bool M_bSaveSPL = true;
  std::string M_sSSLCipher;
  std::string M_sSSLProtocol = "TLSv1.2";
  bool M_bOstreldaValues = false;
  std::string M_sTMode = "DEFAULT";
  std::string M_sUserName;

  // Derived by ParseConParams only.

  bool hasTraceLog() const { return (M_uLog & 1) != 0; }
  bool hasDebugLog() const { return (M_uLog & 2) != 0; }
  bool hasDumpLog() const { return (M_uLog & 4) != 0; }
  bool hasTimingLog() const { return (M_uLog & 8) != 0; }

  // The 32 parameters a derived connection (browser logon, bulk sessions)
  // inherits, each as its JSON string value; keys in ascending order. The
  // values are Secrets (the password and the logon data are among them).
  std::map<std::string, Secret> getDelegatedConParams() const;

  // The one explicit copy of a record (the secrets are cloned).
  ConParams clone() const;
};

// The parsed record; on failure the error of the first failed step.
Result<ConParams> ParseConParams(std::string_view sConParams);

// Like ParseConParams, but also hands back the record as far as it was
// filled when a step failed (callers normally ignore it).
Error ParseConParamsInto(std::string_view sConParams, ConParams& params);

// Checks one proxy parameter (sName is "http_proxy" or "https_proxy").
// Empty sURL: no URL and no error.
Result<std::optional<ConParamURL>> parseConParamURL(std::string_view sName, std::string_view sURL);

// The key of the parameter a member name sets, matched as the parser
// matches it (exactly, else in any letter case), or empty for none.
std::string_view conParamKeyOf(std::string_view sName);

// True when s is exactly one valid Unicode scalar value in UTF-8 that is not
// CR, LF or U+FFFD.
bool validFieldDelimiter(std::string_view s);

// A proxy parameter value as messages and log lines may show it: whatever
// stands between "//" (or the start) and the last "@" is left out with it.
std::string redactConParamURL(std::string_view sURL);

// A JSON object text of the members (a string value each), built in one
// wiping buffer sized up front; for a derived connection's parameters.
Secret composeConParamsJson(const std::map<std::string, Secret>& mapParams);

// One row of the parameter reference (docs/parameters.md): the key, the
// values its JSON string may hold ("text", "boolean", or an integer range)
// and its default as that string would read ("" for an empty text). Taken
// from the key table and a default record, so a test holds the reference to
// what the parser accepts. Keys in the table's order.
struct ConParamReference {
  std::string sKey;
  std::string sValues;
  std::string sDefault;
};
std::vector<ConParamReference> describeConParams();

// True when sKey names a parameter whose value is a secret (password,
// logdata, http_proxy_password, https_proxy_password), letter case ignored.
bool isSecretConParamKey(std::string_view sKey);

}  // namespace ostrelda
