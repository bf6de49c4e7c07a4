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

// Every connection parameter, one row each, in the record's order (the order
// of the parameter log line and of the parameter reference). The record's
// members, the parser's key table, the delegated map, the log line and the
// secret keys are all made from these rows:
//   PARAM(key, type, member, default, delegation, log)  a member of ConParams
//   NET_PARAM(key, member, delegation, log)             a member of NetOptions,
//                                                       typed and defaulted there
// key is the JSON key. delegation is Inherited for a parameter that a derived
// connection (browser logon, bulk sessions) inherits, else Own. log says how
// the parameter log line shows the value: Shown, Url (a proxy URL without its
// user information) or Hidden (empty). A parameter of type Secret is Hidden,
// and its key is a secret key.
#define OSTRELDA_CON_PARAMS(PARAM, NET_PARAM)                                                                 \
  PARAM    ("account",               std::string, M_sAccount,             {},             Inherited, Shown)  \
  PARAM    ("browser",               std::string, M_sBrowser,             {},             Own,       Shown)  \
  PARAM    ("browser_tab_timeout",   int32_t,     M_nBrowserTabTimeout,   5,              Own,       Shown)  \
  PARAM    ("browser_timeout",       uint32_t,    M_uBrowserTimeout,      180,            Own,       Shown)  \
  PARAM    ("client_extra",          std::string, M_sClientExtra,         {},             Inherited, Shown)  \
  PARAM    ("client_kind",           std::string, M_sClientKind,          {},             Inherited, Shown)  \
  PARAM    ("client_osname",         std::string, M_sClientOsName,        {},             Inherited, Shown)  \
  PARAM    ("client_stack",          std::string, M_sClientStack,         {},             Inherited, Shown)  \
  PARAM    ("client_vmname",         std::string, M_sClientVmName,        {},             Inherited, Shown)  \
  PARAM    ("column_name",           bool,        M_bColumnName,          false,          Own,       Shown)  \
  PARAM    ("concurrent_interval",   uint32_t,    M_uLCCIntervalMs,       1000,           Inherited, Shown)  \
  PARAM    ("concurrent_limit",      uint32_t,    M_uLCCLimit,            3,              Inherited, Shown)  \
  PARAM    ("connect_failure_ttl",   uint32_t,    M_uConnectFailureTTL,   0,              Inherited, Shown)  \
  PARAM    ("connect_function",      uint16_t,    M_uConnectFunction,     0,              Own,       Shown)  \
  PARAM    ("connect_timeout",       uint32_t,    M_uConnectTimeoutMs,    10000,          Inherited, Shown)  \
  PARAM    ("cop",                   bool,        M_bCop,                 true,           Inherited, Shown)  \
  PARAM    ("coplast",               bool,        M_bCopLast,             false,          Inherited, Shown)  \
  PARAM    ("database",              std::string, M_sDatabase,            {},             Own,       Shown)  \
  PARAM    ("dbs_port",              uint32_t,    M_uDbsPort,             1025,           Inherited, Shown)  \
  PARAM    ("encryptdata",           bool,        M_bEncryptData,         false,          Inherited, Shown)  \
  PARAM    ("error_query_count",     uint32_t,    M_uErrorQueryCount,     21,             Own,       Shown)  \
  PARAM    ("error_query_interval",  uint32_t,    M_uErrorQueryInterval,  500,            Own,       Shown)  \
  PARAM    ("error_table_1_suffix",  std::string, M_sErrorTable1Suffix,   "_ERR_1",       Own,       Shown)  \
  PARAM    ("error_table_2_suffix",  std::string, M_sErrorTable2Suffix,   "_ERR_2",       Own,       Shown)  \
  PARAM    ("error_table_database",  std::string, M_sErrorTableDatabase,  {},             Own,       Shown)  \
  PARAM    ("fake_result_sets",      bool,        M_bFakeResultSets,      false,          Own,       Shown)  \
  PARAM    ("field_quote",           std::string, M_sFieldQuote,          "\"",           Own,       Shown)  \
  PARAM    ("field_sep",             std::string, M_sFieldSeparator,      ",",            Own,       Shown)  \
  PARAM    ("govern",                bool,        M_bGovern,              true,           Inherited, Shown)  \
  NET_PARAM("host",                               M_sHostName,                            Inherited, Shown)  \
  PARAM    ("http_proxy",            std::string, M_sHTTPProxy,           {},             Own,       Url)    \
  NET_PARAM("http_proxy_password",                M_sHTTPProxyPassword,                   Own,       Hidden) \
  NET_PARAM("http_proxy_user",                    M_sHTTPProxyUser,                       Own,       Shown)  \
  NET_PARAM("https_port",                         M_uHTTPSPort,                           Inherited, Shown)  \
  PARAM    ("https_proxy",           std::string, M_sHTTPSProxy,          {},             Own,       Url)    \
  NET_PARAM("https_proxy_password",               M_sHTTPSProxyPassword,                  Own,       Hidden) \
  NET_PARAM("https_proxy_user",                   M_sHTTPSProxyUser,                      Own,       Shown)  \
  PARAM    ("immediate",             bool,        M_bImmediate,           true,           Own,       Shown)  \
  PARAM    ("lob_support",           bool,        M_bLOBSupport,          true,           Own,       Shown)  \
  NET_PARAM("log",                                M_uLog,                                 Inherited, Shown)  \
  PARAM    ("logdata",               Secret,      M_sLogData,             {},             Inherited, Hidden) \
  PARAM    ("logon_timeout",         uint32_t,    M_uLogonTimeout,        0,              Inherited, Shown)  \
  PARAM    ("logmech",               std::string, M_sLogMech,             "QZ2",          Inherited, Shown)  \
  PARAM    ("logon_sequence_number", uint32_t,    M_uLogonSequenceNumber, 0,              Own,       Shown)  \
  PARAM    ("manage_error_tables",   bool,        M_bManageErrorTables,   true,           Own,       Shown)  \
  PARAM    ("max_message_body",      uint32_t,    M_uMaxMessageBodySize,  2097000,        Inherited, Shown)  \
  PARAM    ("oidc_scope",            std::string, M_sOIDCScope,           {},             Own,       Shown)  \
  PARAM    ("oidc_token",            std::string, M_sOIDCToken,           "access_token", Own,       Hidden) \
  PARAM    ("partition",             std::string, M_sPartition,           "DBC/SQL",      Own,       Shown)  \
  PARAM    ("password",              Secret,      M_sPassword,            {},             Inherited, Hidden) \
  PARAM    ("posixlt",               bool,        M_bPOSIXlt,             false,          Own,       Shown)  \
  NET_PARAM("proxy_bypass_hosts",                 M_sProxyBypassHosts,                    Own,       Shown)  \
  PARAM    ("request_timeout",       uint32_t,    M_uRequestTimeout,      0,              Own,       Shown)  \
  PARAM    ("runstartup",            bool,        M_bRunStartup,          false,          Own,       Shown)  \
  PARAM    ("sessions",              uint32_t,    M_uSessions,            0,              Own,       Shown)  \
  PARAM    ("sip_support",           bool,        M_bSIPSupport,          true,           Own,       Shown)  \
  PARAM    ("sp_spl",                bool,        M_bSaveSPL,             true,           Own,       Shown)  \
  NET_PARAM("sslca",                              M_sSSLCAFile,                           Inherited, Shown)  \
  NET_PARAM("sslcapath",                          M_sSSLCAPath,                           Inherited, Shown)  \
  PARAM    ("sslcipher",             std::string, M_sSSLCipher,           {},             Inherited, Shown)  \
  NET_PARAM("sslcrc",                             M_sSSLCRC,                              Own,       Shown)  \
  NET_PARAM("sslcrl",                             M_bSSLCRL,                              Inherited, Shown)  \
  NET_PARAM("sslmode",                            M_sSSLMode,                             Inherited, Shown)  \
  NET_PARAM("sslocsp",                            M_bSSLOCSP,                             Inherited, Shown)  \
  PARAM    ("sslprotocol",           std::string, M_sSSLProtocol,         "TLSv1.2",      Inherited, Shown)  \
  PARAM    ("ostrelda_values",       bool,        M_bOstreldaValues,      false,          Inherited, Shown)  \
  PARAM    ("tmode",                 std::string, M_sTMode,               "DEFAULT",      Own,       Shown)  \
  PARAM    ("user",                  std::string, M_sUserName,            {},             Inherited, Shown)

// The record of every parameter. Its NetOptions part (host, HTTPS port,
// proxies, TLS settings, log mask) is what the network layer reads.
struct ConParams : NetOptions {
#define OSTRELDA_DECLARE_PARAM(sKey, Type, member, vDefault, delegation, log) Type member = vDefault;
#define OSTRELDA_DECLARED_IN_NET_OPTIONS(sKey, member, delegation, log)
  OSTRELDA_CON_PARAMS(OSTRELDA_DECLARE_PARAM, OSTRELDA_DECLARED_IN_NET_OPTIONS)
#undef OSTRELDA_DECLARE_PARAM
#undef OSTRELDA_DECLARED_IN_NET_OPTIONS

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

// The connection parameters that the members of one object have set so far,
// their names matched as the parser matches them (exactly, else in any
// letter case). A parameter set twice, also in another letter case, has no
// one value.
class ConParamsGiven {
 public:
  ConParamsGiven();
  // Notes the parameter that a member named sName sets: the fault's text
  // when it was set before, else empty (also for a name that sets none).
  std::string add(std::string_view sName);

 private:
  std::vector<bool> m_abGiven;  // by the parameter's place in the table
};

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

// True when sKey names a parameter whose value is a secret (the rows of type
// Secret: password, logdata, http_proxy_password, https_proxy_password),
// letter case ignored.
bool isSecretConParamKey(std::string_view sKey);

// The record for the DEBUG line "con.m_params=...": "{" and, separated by
// blanks, each member as "NAME:VALUE" in the rows' order, then "}"; numbers
// in decimal, booleans as true or false, a Url row without user information,
// a Hidden row (the secrets and the token name) with nothing after the colon.
std::string formatConParamsForLog(const ConParams& params);

}  // namespace ostrelda
