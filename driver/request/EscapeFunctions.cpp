/*
 * Implements the driver's escape functions and the parser of declared parameter types. kDriverRows
 * maps each function name to a producer that gets an EscapeCall and an output string. The
 * EscapeCall carries the connection (c.con), the rows (c.rows), the arguments (a1, a2, sAllArgs)
 * and whether the block opens the text (bTextStart). A producer either appends a fact to the
 * output or sets a field of the rows, and returns an empty Error or a driver error made by the
 * connection. OSTRELDA_PROVIDE dispatches again through a keyword table. OSTRELDA_PARAMETER runs a
 * declared type text through parseEscapeParameterMetadata and the declared-type table into the
 * rows' parameter map.
 */
#include "driver/request/EscapeFunctions.h"

#include <array>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <string>

#include <re2/re2.h>

#include "driver/net/SocketAddress.h"
#include "driver/protocol/Errors.h"
#include "driver/request/BrimManagers.h"
#include "base/Logging.h"
#include "driver/session/OstreldaConnection.h"
#include "base/Platform.h"
#include "base/Numbers.h"
#include "base/OSUtil.h"
#include "base/Text.h"

namespace ostrelda {

namespace {

using C = EscapeCall;
using S = std::string;

// The text form of a bool that every true/false fact in this file uses, both in the provide
// keywords and in OSTRELDA_AUTOCOMMIT.
constexpr std::string_view tf(bool b) noexcept { return b ? "true" : "false"; }

// A producer that leaves nothing in the text.
inline Error none() { return Error(); }

// Sessions that a bulk job opened itself (control, data and error-query sessions).
bool isBulkSession(const ostreldaConnection& con) { return con.params().M_uConnectFunction != 0; }

// Gives an empty string when the connection has no stream, so the port and host helpers and
// socketInfo get empty text instead of dereferencing a null stream.
std::string localAddress(const ostreldaConnection& con) { return con.stream() ? con.stream()->localAddr() : ""; }
std::string remoteAddress(const ostreldaConnection& con) { return con.stream() ? con.stream()->remoteAddr() : ""; }

// a1 as an unsigned 32-bit decimal number into *pu.
Error numberArgument(C& c, std::string_view sFunction, uint32_t* pu) {
  // When the parse reports an error, a driver error wraps it and *pu is not written, so the rows
  // field keeps whatever value it had before.
  const ParsedNumber<uint32_t> n = parse10Uint32(c.a1);
  if (n.err) return c.con.makeDriverError(n.err, "Escape function {} requires numeric argument", sFunction);
  *pu = n.value;
  return Error();
}

// a1 as exactly one byte into *pby.
Error byteArgument(C& c, std::string_view sFunction, uint8_t* pby) {
  // This checks for exactly one byte, not one character: an empty argument or a multi-byte UTF-8
  // character is refused, and the single byte is stored as it stands.
  if (c.a1.size() != 1) return c.con.makeDriverError(Error(), "Invalid argument {} for escape function {}", c.a1, sFunction);
  *pby = static_cast<uint8_t>(c.a1[0]);
  return Error();
}

Error delimiterArgument(C& c, std::string_view sFunction, std::string* ps) {
  // validateFieldDelimiter writes its output only on the paths that return true, so a refused
  // argument leaves the rows field unchanged.
  if (!validateFieldDelimiter(c.a1, *ps))
    return c.con.makeDriverError(Error(), "Escape function {} has invalid argument {}", sFunction, c.a1);
  return Error();
}

// A commit the text asks for: a switch before or after it leaves it in place.
Error commit(C& c) {
  // m_bCommitAsked records that the text itself asked for a commit; autoCommit reads it back, so a
  // later switch off cannot clear m_bCommitRequest.
  c.rows.m_bCommitAsked = true;
  c.rows.m_bCommitRequest = true;
  return Error();
}

// The connection keeps the setting; this request follows it too, unless the
// text asks for its commit. Switching auto-commit on is such a commit (what
// is open ends with this request), so a switch off after it keeps it.
Error autoCommit(C& c, bool b) {
  // The connection's setting changes as soon as the block is processed and stays in force after
  // this request.
  c.con.setAutoCommit(b);
  if (b) {
    // Switching on also counts as a commit the text asked for. Trace for on then off: commit()
    // sets m_bCommitAsked, so the off switch copies true back into m_bCommitRequest.
    c.rows.m_bAutoCommitSwitchedOn = true;
    return commit(c);
  }
  // Switching off drops this request's commit unless a commit was asked earlier in the text. A
  // commit asked later in the text sets it back to true.
  c.rows.m_bCommitRequest = c.rows.m_bCommitAsked;
  return Error();
}

// Only the rows-handle escape that opens the text of a request without a
// rows handle counts (the boundary gives its requests theirs directly); one
// further inside the text changes nothing, so a request text cannot take
// another request's handle.
Error rowsHandle(C& c, S&) {
  // The number is parsed and checked before the position test, so a malformed handle fails the
  // request even where the escape would be ignored.
  const ParsedNumber<uint64_t> n = parse10Uint64(c.a1);
  if (n.err) return c.con.makeDriverError(n.err, "Escape function OSTRELDA_ROWS_HANDLE requires numeric argument");
  // The handle is taken only when the block opens the text and no handle is set yet, 0 standing
  // for none. A second handle escape, or one after other text, is only logged.
  if (c.bTextStart && c.rows.m_uRowsHandle == 0) {
    c.rows.m_uRowsHandle = n.value;
  } else {
    OST_DEBUG_LOG(c.con.logMask(), "processEscapeBlock: fn ostrelda_rows_handle({}) inside the text ignored", c.a1);
  }
  return Error();
}

// A receive request on a data session of a bulk export into files takes the
// exporter that its job lent this session under the key the escape names,
// and writes its rows into that exporter's file. The session looks in no map
// of jobs: it shares none with the application connection.
Error setFileExporter(C& c, S&) {
  // On an application session the escape is logged and returns no error, so the same text is
  // accepted on both kinds of session.
  if (!isBulkSession(c.con)) {
    OST_DEBUG_LOG(c.con.logMask(), "processEscapeBlock: fn ostrelda_set_file_exporter ignored on an application session");
    return Error();
  }
  // An exporter already set for this request wins: a repeated escape returns at once, and its key
  // is not compared.
  if (c.rows.m_fileExporter) return Error();
  // The loan counts only if it is a lentFileExporter that has an exporter and whose key equals the
  // whole argument text sAllArgs exactly. Any other loan, or none, is an error naming that text.
  const auto* pLent = dynamic_cast<const lentFileExporter*>(c.con.loan());
  if (pLent == nullptr || !pLent->exporter || pLent->sKey != c.sAllArgs)
    return c.con.makeDriverError(
        Error(),
        "Escape function OSTRELDA_SET_FILE_EXPORTER is unable to retrieve the BrimDrainManager associated with the "
        "query '{}'",
        c.sAllArgs);
  // The exporter, its type and its path are copied together, so the rows write into the file the
  // job chose for them.
  c.rows.m_fileExporter = pLent->exporter;
  c.rows.m_nFileExporterType = pLent->nFileExporterType;
  c.rows.m_sExportPathName = pLent->sPath;
  return Error();
}

Error socketInfo(C& c, S& s) {
  // Appends one line, for example 'socket orig=h local=a remote=b connectattempts=1'. The local
  // and remote parts are empty when there is no stream.
  s.append("socket orig=").append(c.con.params().M_sHostName);
  s.append(" local=").append(localAddress(c.con));
  s.append(" remote=").append(remoteAddress(c.con));
  s.append(" connectattempts=").append(std::to_string(c.con.logonFacts().nConnectAttempts));
  return Error();
}

// ---- OSTRELDA_PROVIDE ---------------------------------------------------------

using ProvideFn = void (*)(C& c, S& s);

// Pairs a keyword with a producer that returns void, so once the keyword is found provide cannot
// fail.
struct ProvideKeyword {
  std::string_view sKeyword;
  ProvideFn fn;
};

// Keywords are compared exactly with the argument after toUpperEscapeText. The REQUEST_SCOPE_
// entries change the rows and append nothing.
constexpr ProvideKeyword kProvideKeywords[] = {
    {"HOST_ID", [](C& c, S& s) { s.append(std::to_string(c.con.logonFacts().uHostID)); }},
    {"GOVERNED", [](C& c, S& s) { s.append(tf(c.con.params().M_bGovern)); }},
    {"LOCAL_PORT", [](C& c, S& s) { s.append(portFromAddr(localAddress(c.con))); }},
    {"RNP_ACTIVE", [](C& c, S& s) { s.append(tf(c.con.rnpActive())); }},
    {"LOB_SUPPORT", [](C& c, S& s) { s.append(tf(c.rows.m_bUseLOB)); }},
    {"REMOTE_PORT", [](C& c, S& s) { s.append(portFromAddr(remoteAddress(c.con))); }},
    {"SIP_SUPPORT", [](C& c, S& s) { s.append(tf(c.rows.m_bWantSIP)); }},
    {"CONNECTION_ID", [](C& c, S& s) { s.append(c.con.connectionID()); }},
    {"LOCAL_ADDRESS", [](C& c, S& s) { s.append(hostFromAddr(localAddress(c.con))); }},
    {"GATEWAY_CONFIG", [](C& c, S& s) { s.append(gtwConfigToJson(c.con.gatewayConfig())); }},
    {"REDRIVE_ACTIVE", [](C& c, S& s) { s.append(tf(c.con.redriveActive())); }},
    {"REMOTE_ADDRESS",
     [](C& c, S& s) { s.append(c.con.logonFacts().sConnectedHostName).append("/").append(hostFromAddr(remoteAddress(c.con))); }},
    {"CONFIG_RESPONSE", [](C& c, S& s) { s.append(configToJson(c.con.serverConfig())); }},
    {"TRANSACTION_MODE", [](C& c, S& s) { s.append(c.con.isAnsiMode() ? "ANSI" : "OSTV"); }},
    {"JAVA_CHARSET_NAME", [](C&, S& s) { s.append("UTF8"); }},
    {"ORIGINAL_HOSTNAME", [](C& c, S& s) { s.append(c.con.params().M_sHostName); }},
    {"DEFAULT_CONNECTION", [](C&, S& s) { s.append("false"); }},
    {"USES_CHECK_WORKLOAD",
     [](C& c, S& s) {
       const config& cfg = c.con.serverConfig();
       // True only when the server supports the workload check and either the connection is
       // governed or the server supports fail-fast. For example, support 1, not governed and
       // fail-fast 0 gives false.
       s.append(tf(cfg.M_uCheckWorkloadSupport != 0 && (c.con.params().M_bGovern || cfg.M_uQZWMFailFastSupport != 0)));
     }},
    {"SESSION_CHARSET_CODE", [](C&, S& s) { s.append("191"); }},
    {"SESSION_CHARSET_NAME", [](C&, S& s) { s.append("UTF8"); }},
    {"REQUEST_SCOPE_SEND_ONLY",
     [](C& c, S&) {
       // On an application session this keyword appends nothing and changes nothing, like the
       // receive-only one below.
       if (isBulkSession(c.con)) c.rows.m_bSendOnly = true;
     }},
    {"REQUEST_SCOPE_RECEIVE_ONLY",
     [](C& c, S&) {
       if (isBulkSession(c.con)) c.rows.m_bReceiveOnly = true;
     }},
    {"REQUEST_SCOPE_REFRESH_RSMD", [](C& c, S&) { c.rows.m_byRPO = 'B'; }},
    {"REQUEST_SCOPE_COLUMN_NAME_OFF", [](C& c, S&) { c.rows.m_bColumnName = false; }},
    {"REQUEST_SCOPE_LOB_SUPPORT_OFF", [](C& c, S&) { c.rows.m_bUseLOB = false; }},
    {"REQUEST_SCOPE_SIP_SUPPORT_OFF",
     [](C& c, S&) {
       // Both the wish and the send flag are cleared, so neither stays on for this request.
       c.rows.m_bWantSIP = false;
       c.rows.m_bSendSIP = false;
     }},
};
// Fails the build if a keyword is added or removed without this count being updated.
static_assert(sizeof kProvideKeywords / sizeof kProvideKeywords[0] == 26);

Error provide(C& c, S& s) {
  // This is a linear search in table order; the first keyword equal to the normalised argument
  // runs, and the search stops there.
  const std::string sKeyword = toUpperEscapeText(c.a1);
  for (const ProvideKeyword& k : kProvideKeywords) {
    if (k.sKeyword == sKeyword) {
      k.fn(c, s);
      return Error();
    }
  }
  // An unknown keyword is an error rather than empty text.
  return c.con.makeDriverError(Error(), "Unrecognized argument {} for escape function OSTRELDA_PROVIDE", c.a1);
}

// ---- OSTRELDA_PARAMETER ----------------------------------------------------------

// The patterns of the parameter-type parser, compiled on first use (start-up
// compiles them) and read-only afterwards.
struct ParameterTypePatterns {
  const re2::RE2& paramNumberList;
  const re2::RE2& toSecondScale;
  const re2::RE2& intervalDigits;
};

const ParameterTypePatterns& parameterTypePatterns() {
  // A function-local static builds the three patterns once, on the first call, with thread-safe
  // initialisation. If construction throws, the static stays unset and the next call tries again.
  static const ParameterTypePatterns s_patterns{
      *compileEscapePattern(R"( ?\(([0-9, ]+)\))"),
      *compileEscapePattern(R"((?:.*)TO SECOND ?\(([0-6])\))"),
      *compileEscapePattern(R"(INTERVAL [A-Z]* ?\(([0-4])\).*)"),
  };
  return s_patterns;
}

// Bits naming which parsed numbers a declared type copies into the parameter metadata; fields
// whose bit is not set are not set from the parse.
enum : uint8_t { kKeepNone = 0, kKeepPrecision = 1, kKeepScale = 2, kKeepDigits = 4, kKeepByteCount = 8 };

// Holds a base type name as parseEscapeParameterMetadata leaves it, the data-type code it maps to,
// and its kKeep bits.
struct DeclaredType {
  std::string_view sBaseType;
  uint16_t uCode;
  uint8_t uKeep;
};

// Names are looked up exactly, in this order. Several names share one code: 'XML AS LOCATOR' and
// 'LOCATOR(XML)' both give 860.
constexpr DeclaredType kDeclaredTypes[] = {
    {"BIGINT", 600, kKeepNone},
    {"BYTEINT", 756, kKeepNone},
    {"SMALLINT", 500, kKeepNone},
    {"INTEGER", 496, kKeepNone},
    {"FLOAT", 480, kKeepNone},
    {"NUMBER", 604, kKeepNone},
    {"DECIMAL", 484, kKeepPrecision | kKeepScale},
    {"CHAR", 452, kKeepByteCount},
    {"VARCHAR", 448, kKeepByteCount},
    {"LONG VARCHAR", 456, kKeepNone},
    {"BYTE", 692, kKeepByteCount},
    {"VARBYTE", 688, kKeepByteCount},
    {"LONG VARBYTE", 696, kKeepNone},
    {"DATE ANSI", 748, kKeepNone},
    {"DATE INTEGER", 752, kKeepNone},
    {"TIME", 760, kKeepScale},
    {"TIMESTAMP", 764, kKeepScale},
    {"TIME WITH TIME ZONE", 768, kKeepScale},
    {"TIMESTAMP WITH TIME ZONE", 772, kKeepScale},
    {"INTERVAL YEAR", 776, kKeepDigits},
    {"INTERVAL YEAR TO MONTH", 780, kKeepDigits},
    {"INTERVAL MONTH", 784, kKeepDigits},
    {"INTERVAL DAY", 788, kKeepDigits},
    {"INTERVAL DAY TO HOUR", 792, kKeepDigits},
    {"INTERVAL DAY TO MINUTE", 796, kKeepDigits},
    {"INTERVAL DAY TO SECOND", 800, kKeepDigits | kKeepScale},
    {"INTERVAL HOUR", 804, kKeepDigits},
    {"INTERVAL HOUR TO MINUTE", 808, kKeepDigits},
    {"INTERVAL HOUR TO SECOND", 812, kKeepDigits | kKeepScale},
    {"INTERVAL MINUTE", 816, kKeepDigits},
    {"INTERVAL MINUTE TO SECOND", 820, kKeepDigits | kKeepScale},
    {"INTERVAL SECOND", 824, kKeepDigits | kKeepScale},
    {"PERIOD(DATE)", 832, kKeepNone},
    {"PERIOD(TIME)", 836, kKeepScale},
    {"PERIOD(TIME WITH TIME ZONE)", 840, kKeepScale},
    {"PERIOD(TIMESTAMP)", 844, kKeepScale},
    {"PERIOD(TIMESTAMP WITH TIME ZONE)", 848, kKeepScale},
    {"XML", 852, kKeepNone},
    {"XML AS LOCATOR", 860, kKeepNone},
    {"LOCATOR(XML)", 860, kKeepNone},
    {"JSON", 880, kKeepByteCount},
    {"JSON AS LOCATOR", 884, kKeepNone},
    {"LOCATOR(JSON)", 884, kKeepNone},
    {"BLOB AS LOCATOR", 408, kKeepNone},
    {"LOCATOR(BLOB)", 408, kKeepNone},
    {"CLOB AS LOCATOR", 424, kKeepNone},
    {"LOCATOR(CLOB)", 424, kKeepNone},
    {"DATASET STORAGE FORMAT AVRO", 512, kKeepByteCount},
    {"DATASET STORAGE FORMAT CSV", 516, kKeepByteCount},
};

// An exact, case-sensitive linear search. A null result becomes an error in parameter and 0 in
// escapeParameterTypeCode.
const DeclaredType* findDeclaredType(std::string_view sBaseType) {
  for (const DeclaredType& t : kDeclaredTypes)
    if (t.sBaseType == sBaseType) return &t;
  return nullptr;
}

// The runs of decimal digits of s, in order, each as a 64-bit number (a run
// beyond 64 bits gives the largest one).
std::vector<uint64_t> digitRuns(std::string_view s) {
  std::vector<uint64_t> au;
  size_t i = 0;
  // Non-digits are skipped one byte at a time, and each maximal digit run is parsed whole, so
  // 'DECIMAL(18, 2)' gives {18, 2}.
  while (i < s.size()) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    const size_t uStart = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    au.push_back(parse10Uint64(s.substr(uStart, i - uStart)).value);
  }
  return au;
}

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> as) {
  for (std::string_view x : as)
    if (s == x) return true;
  return false;
}

// The digit captured by a pattern, or none.
int capturedDigit(const re2::RE2& re, std::string_view s) {
  re2::StringPiece sDigit;
  // PartialMatch looks for the pattern anywhere in s and captures its group. No match or an empty
  // capture gives -1, which the callers replace with a default. The patterns capture a single
  // digit, so only sDigit[0] is read.
  if (!re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re, &sDigit) || sDigit.empty()) return -1;
  return sDigit[0] - '0';
}

// An optional sign, then decimal digits, as an int.
Error parseParameterIndex(std::string_view s, int* pn) {
  const char* p = s.data();
  const char* e = p + s.size();
  // Only a leading '-' makes the number negative, and a '+' is skipped. An empty text, a bare sign
  // or any non-digit gives the syntax error.
  const bool bNegative = p != e && *p == '-';
  if (p != e && (*p == '+' || *p == '-')) ++p;
  if (p == e) return Error::make("invalid syntax: not a signed decimal number");
  for (const char* q = p; q != e; ++q)
    if (*q < '0' || *q > '9') return Error::make("invalid syntax: not a signed decimal number");
  const ParsedNumber<uint64_t> n = parse10Uint64(std::string_view(p, size_t(e - p)));
  // The limit is one larger for a negative number so that the int minimum fits. With a 32-bit int,
  // '-2147483648' gives 2147483648, which is within the limit, and negating it in 64 bits then
  // narrowing gives INT_MIN, while '2147483648' is out of range.
  const uint64_t uLimit = bNegative ? uint64_t(std::numeric_limits<int>::max()) + 1 : uint64_t(std::numeric_limits<int>::max());
  if (n.err || n.value > uLimit) return Error::make("value out of range for an int");
  *pn = bNegative ? int(-int64_t(n.value)) : int(n.value);
  return Error();
}

Error parameter(C& c, S&) {
  // Any int index is accepted, zero and negatives included. A repeated index replaces the earlier
  // declaration.
  int nIndex = 0;
  if (Error errIndex = parseParameterIndex(c.a1, &nIndex))
    return c.con.makeDriverError(errIndex, "Invalid parameter index {} for escape function OSTRELDA_PARAMETER", c.a1);
  // The map is created on the first parameter escape, so a request without one keeps a null map.
  if (!c.rows.m_mapParameterDataTypes) c.rows.m_mapParameterDataTypes = std::make_unique<std::map<int, escParamDataTypeMetadata>>();
  // Parsing itself never fails; only the base name decides below whether the type is accepted.
  const EscapeParameterType t = parseEscapeParameterMetadata(c.a2);
  OST_DEBUG_LOG(c.con.logMask(),
                "processEscapeBlock: fn ostrelda_parameter sDataType={} uPrecision={} uScale={} uIntervalDigits={} "
                "uByteCount={}",
                t.sBaseType, t.uPrecision, t.uScale, t.uIntervalDigits, t.uByteCount);
  // The lookup uses the name left after the numbers were stripped, so 'VARCHAR(100)' is looked up
  // as 'VARCHAR', and the match is exact.
  const DeclaredType* pType = findDeclaredType(t.sBaseType);
  if (pType == nullptr)
    return c.con.makeDriverError(
        Error(), "Invalid data type '{}' (parameter index {}) for escape function OSTRELDA_PARAMETER", t.sBaseType, c.a1);
  escParamDataTypeMetadata md;
  // Only the numbers that the type's kKeep bits name are copied. DECIMAL(10,2) keeps precision 10
  // and scale 2, while TIMESTAMP(3) keeps only scale 3.
  md.m_uCookedDataType = pType->uCode;
  if (pType->uKeep & kKeepDigits) md.m_uIntervalDigits = t.uIntervalDigits;
  if (pType->uKeep & kKeepByteCount) md.m_uByteCount = t.uByteCount;
  if (pType->uKeep & kKeepPrecision) md.m_uPrecision = t.uPrecision;
  if (pType->uKeep & kKeepScale) md.m_uScale = t.uScale;
  (*c.rows.m_mapParameterDataTypes)[nIndex] = md;
  return Error();
}

// ---- the table -----------------------------------------------------------------

// The functions whose argument is a file name.
constexpr std::string_view kReadCsvName = "OSTRELDA_READ_CSV";
// The two file-name functions are named once here and shared by the table and
// takesFileNameArgument, so the two cannot disagree on the names.
constexpr std::string_view kWriteCsvName = "OSTRELDA_WRITE_CSV";

// Each row's braced number matches the arguments its producer reads: 0 reads none, 1 reads a1, 2
// reads a1 and a2, and -1 reads the whole text sAllArgs. The 'return expr, none()' form uses the
// comma operator: the append or assignment runs, then an empty Error is returned.
constexpr EscapeFunctionRow kDriverRows[] = {
    {"OSTRELDA_AMP_COUNT", {0}, 1, [](C& c, S& s) { return s.append(std::to_string(c.con.serverConfig().M_uAMPCount)), none(); }},
    {"OSTRELDA_AUTOCOMMIT_OFF", {0}, 1, [](C& c, S&) { return autoCommit(c, false); }},
    {"OSTRELDA_AUTOCOMMIT_ON", {0}, 1, [](C& c, S&) { return autoCommit(c, true); }},
    {"OSTRELDA_AUTOCOMMIT", {0}, 1, [](C& c, S& s) { return s.append(tf(c.con.autoCommit())), none(); }},
    {"OSTRELDA_BYPASS_TX_COMMANDS", {0}, 1, [](C& c, S&) { return c.rows.m_bBypassTxCommands = true, none(); }},
    {"OSTRELDA_COMMIT", {0}, 1, [](C& c, S&) { return commit(c); }},
    {"OSTRELDA_DATABASE_VERSION", {0}, 1, [](C& c, S& s) { return s.append(c.con.serverConfig().M_sDatabaseVersion), none(); }},
    {"OSTRELDA_DRIVER_VERSION", {0}, 1, [](C&, S& s) { return s.append(getVersionNumber()), none(); }},
    {"OSTRELDA_FAILFAST", {0}, 1, [](C& c, S&) { return c.rows.m_bFailFast = true, none(); }},
    {"OSTRELDA_FAKE_RESULT_SETS_OFF", {0}, 1, [](C& c, S&) { return c.rows.m_bFakeResultSets = false, none(); }},
    {"OSTRELDA_FAKE_RESULT_SETS", {0}, 1, [](C& c, S&) { return c.rows.m_bFakeResultSets = true, none(); }},
    {"OSTRELDA_GETLOGLEVEL", {0}, 1, [](C& c, S& s) { return s.append(std::to_string(c.con.params().M_uLog)), none(); }},
    {"OSTRELDA_GO_RUNTIME", {0}, 1, [](C&, S& s) { return s.append(G_sRuntime), none(); }},
    {"OSTRELDA_GOVERN_OFF", {0}, 1, [](C& c, S&) { return c.rows.m_bIsGoverned = false, none(); }},
    {"OSTRELDA_GOVERN_ON", {0}, 1, [](C& c, S&) { return c.rows.m_bIsGoverned = true, none(); }},
    {"OSTRELDA_LOGON_SEQUENCE_NUMBER", {0}, 1, [](C& c, S&) { return c.rows.m_bLSN = true, none(); }},
    {"OSTRELDA_MANAGE_ERROR_TABLES_OFF", {0}, 1, [](C& c, S&) { return c.rows.m_bManageErrorTables = false, none(); }},
    {"OSTRELDA_MANAGE_ERROR_TABLES_ON", {0}, 1, [](C& c, S&) { return c.rows.m_bManageErrorTables = true, none(); }},
    {"OSTRELDA_NATIVESQL", {0}, 1, [](C& c, S&) { return c.rows.m_bNoExecute = true, none(); }},
    {"OSTRELDA_POSIXLT_OFF", {0}, 1, [](C& c, S&) { return c.rows.m_bPOSIXlt = false, none(); }},
    {"OSTRELDA_POSIXLT_ON", {0}, 1, [](C& c, S&) { return c.rows.m_bPOSIXlt = true, none(); }},
    {"OSTRELDA_PROGRAM_NAME", {0}, 1, [](C& c, S& s) { return s.append(getOSProgramName(c.con.logMask())), none(); }},
    {"OSTRELDA_SEND_RUN_STARTUP_PARCEL", {0}, 1, [](C& c, S&) { return c.rows.m_bSendRunStartupParcel = true, none(); }},
    {"OSTRELDA_SESSION_NUMBER", {0}, 1, [](C& c, S& s) { return s.append(std::to_string(c.con.sessionNumber())), none(); }},
    {"OSTRELDA_UNTRUSTED", {0}, 1, [](C& c, S&) { return c.rows.m_bUntrusted = true, none(); }},
    {"OSTRELDA_VALUES_OFF", {0}, 1, [](C& c, S&) { return c.rows.m_bOstreldaValues = false, none(); }},
    {"OSTRELDA_VALUES_ON", {0}, 1, [](C& c, S&) { return c.rows.m_bOstreldaValues = true, none(); }},
    {"OSTRELDA_ERROR_TABLE_1_SUFFIX", {1}, 1, [](C& c, S&) { return c.rows.m_sErrorTable1Suffix = c.a1, none(); }},
    {"OSTRELDA_ERROR_TABLE_2_SUFFIX", {1}, 1, [](C& c, S&) { return c.rows.m_sErrorTable2Suffix = c.a1, none(); }},
    {"OSTRELDA_ERROR_TABLE_DATABASE", {1}, 1, [](C& c, S&) { return c.rows.m_sErrorTableDatabase = c.a1, none(); }},
    {"OSTRELDA_GET_ERRORS", {0}, 1, [](C& c, S&) { return c.rows.m_bGetErrors = true, none(); }},
    {"OSTRELDA_GET_WARNINGS", {0}, 1, [](C& c, S&) { return c.rows.m_bGetWarnings = true, none(); }},
    {"OSTRELDA_REQUIRE_BRIMFILL", {0}, 1, [](C& c, S&) { return c.rows.m_bRequireBrimFill = true, none(); }},
    {"OSTRELDA_TRY_BRIMFILL", {0}, 1, [](C& c, S&) { return c.rows.m_bTryBrimFill = true, none(); }},
    {"OSTRELDA_REQUIRE_BRIMDRAIN", {0}, 1, [](C& c, S&) { return c.rows.m_bRequireBrimDrain = true, none(); }},
    {"OSTRELDA_TRY_BRIMDRAIN", {0}, 1, [](C& c, S&) { return c.rows.m_bTryBrimDrain = true, none(); }},
    {"OSTRELDA_ERROR_QUERY_COUNT", {1}, 1,
     [](C& c, S&) { return numberArgument(c, "OSTRELDA_ERROR_QUERY_COUNT", &c.rows.m_uErrorQueryCount); }},
    {"OSTRELDA_ERROR_QUERY_INTERVAL", {1}, 1,
     [](C& c, S&) { return numberArgument(c, "OSTRELDA_ERROR_QUERY_INTERVAL", &c.rows.m_uErrorQueryInterval); }},
    {kReadCsvName, {1}, 1, [](C& c, S&) { return c.rows.m_sCSVPathName = c.a1, none(); }},
    {kWriteCsvName, {1}, 1,
     [](C& c, S&) {
       // Sets the export path and exporter type 1. setFileExporter fills the same two fields, and
       // whichever of them runs later decides the values.
       c.rows.m_sExportPathName = c.a1;
       c.rows.m_nFileExporterType = 1;
       return none();
     }},
    {"OSTRELDA_FIELD_SEP", {1}, 1,
     [](C& c, S&) { return delimiterArgument(c, "OSTRELDA_FIELD_SEP", &c.rows.m_sFieldSeparator); }},
    {"OSTRELDA_FIELD_QUOTE", {1}, 1,
     [](C& c, S&) { return delimiterArgument(c, "OSTRELDA_FIELD_QUOTE", &c.rows.m_sFieldQuote); }},
    {"OSTRELDA_SET_FILE_EXPORTER", {-1}, 1, setFileExporter},
    {"OSTRELDA_SESSIONS", {1}, 1, [](C& c, S&) { return numberArgument(c, "OSTRELDA_SESSIONS", &c.rows.m_uSessions); }},
    {"OSTRELDA_ROLLBACK", {0}, 1,
     [](C& c, S& s) {
       // Writes the rollback statement itself into the text, ROLLBACK in ANSI mode and ABORT
       // otherwise, and marks the request as bypassing transaction commands and holding its own.
       c.rows.m_bBypassTxCommands = true;
       c.rows.m_bOwnTxCommand = true;
       return s.append(c.con.isAnsiMode() ? "ROLLBACK" : "ABORT"), none();
     }},
    {"OSTRELDA_REQUEST_TIMEOUT", {1}, 1,
     [](C& c, S&) { return numberArgument(c, "OSTRELDA_REQUEST_TIMEOUT", &c.rows.m_uRequestTimeout); }},
    {"OSTRELDA_ROWS_HANDLE", {1}, 1, rowsHandle},
    {"OSTRELDA_RPO", {1}, 1, [](C& c, S&) { return byteArgument(c, "OSTRELDA_RPO", &c.rows.m_byRPO); }},
    {"OSTRELDA_LOBSELECT", {1}, 1, [](C& c, S&) { return byteArgument(c, "OSTRELDA_LOBSELECT", &c.rows.m_byLOBSelect); }},
    {"OSTRELDA_CLOBTRANSLATE", {1}, 1,
     [](C& c, S&) { return byteArgument(c, "OSTRELDA_CLOBTRANSLATE", &c.rows.m_byCLOBTranslate); }},
    {"OSTRELDA_AGKR", {1}, 1, [](C& c, S&) { return byteArgument(c, "OSTRELDA_AGKR", &c.rows.m_byAGKR); }},
    {"OSTRELDA_PARAMETER", {2}, 1, parameter},
    {"OSTRELDA_SOCKET_INFO", {0}, 1, socketInfo},
    {"OSTRELDA_PROVIDE", {1}, 1, provide},
};
// Fails the build if a row is added or removed without this count changing too.
static_assert(sizeof kDriverRows / sizeof kDriverRows[0] == 54);

}  // namespace

// The span views the static table, so it stays valid for the life of the program.
std::span<const EscapeFunctionRow> driverEscapeRows() { return kDriverRows; }

bool takesFileNameArgument(const EscapeFunctionRow& row) {
  // The check compares names only, so any row with one of these two names counts.
  return row.sName == kReadCsvName || row.sName == kWriteCsvName;
}

std::vector<std::string_view> provideKeywords() {
  std::vector<std::string_view> as;
  for (const ProvideKeyword& k : kProvideKeywords) as.push_back(k.sKeyword);
  return as;
}

std::vector<std::string_view> declaredParameterTypeNames() {
  std::vector<std::string_view> as;
  for (const DeclaredType& t : kDeclaredTypes) as.push_back(t.sBaseType);
  return as;
}

// Called for its side effect: the first call builds the static patterns, so a pattern that fails
// to compile shows at start-up and not at the first parameter escape.
void initEscapeParameterPatterns() { parameterTypePatterns(); }

EscapeParameterType parseEscapeParameterMetadata(std::string_view sType) {
  const ParameterTypePatterns& patterns = parameterTypePatterns();
  EscapeParameterType t;
  t.sBaseType = std::string(sType);
  // Removes every parenthesised list of digits, commas and spaces, together with one space before
  // it. 'DECIMAL (10, 2)' becomes 'DECIMAL', and 'TIMESTAMP(3) WITH TIME ZONE' becomes 'TIMESTAMP
  // WITH TIME ZONE'.
  re2::RE2::GlobalReplace(&t.sBaseType, patterns.paramNumberList, "");
  // Lists holding letters stay in place, so 'PERIOD (DATE)' keeps its parentheses and only its
  // first 'PERIOD (' loses the space, which matches the table's 'PERIOD(DATE)'.
  if (const size_t i = t.sBaseType.find("PERIOD ("); i != std::string::npos) t.sBaseType.replace(i, 8, "PERIOD(");

  const std::string_view b = t.sBaseType;
  if (b == "DECIMAL") {
    // Precision and scale are the first two digit runs of the whole text, each narrowed to
    // uint8_t; a missing run leaves 0.
    const std::vector<uint64_t> au = digitRuns(sType);
    if (au.size() > 0) t.uPrecision = static_cast<uint8_t>(au[0]);
    if (au.size() > 1) t.uScale = static_cast<uint8_t>(au[1]);
  } else if (isOneOf(b, {"BYTE", "CHAR", "JSON", "VARBYTE", "VARCHAR", "DATASET STORAGE FORMAT CSV",
                         "DATASET STORAGE FORMAT AVRO"})) {
    const std::vector<uint64_t> au = digitRuns(sType);
    // The byte count is the first digit run, so 'VARCHAR(100)' gives 100; without a number it
    // stays 0.
    if (!au.empty()) t.uByteCount = au[0];
  } else if (isOneOf(b, {"TIME", "TIMESTAMP", "TIME WITH TIME ZONE", "TIMESTAMP WITH TIME ZONE", "PERIOD(TIME)",
                         "PERIOD(TIMESTAMP)", "PERIOD(TIME WITH TIME ZONE)", "PERIOD(TIMESTAMP WITH TIME ZONE)"})) {
    const std::vector<uint64_t> au = digitRuns(sType);
    // The scale defaults to 6 when there is no digit, so 'TIMESTAMP' gives 6 and 'TIMESTAMP(0)'
    // gives 0.
    t.uScale = au.empty() ? 6 : static_cast<uint8_t>(au[0]);
  } else if (b == "INTERVAL SECOND") {
    std::array<int, 2> an = {2, 6};
    size_t n = 0;
    // Takes the first two characters from '0' to '6' anywhere in the text as the digits and the
    // scale, defaulting to 2 and 6. 'INTERVAL SECOND(3,2)' gives 3 and 2, and 'INTERVAL SECOND(4)'
    // gives 4 and 6.
    for (char ch : sType)
      if (ch >= '0' && ch <= '6' && n < an.size()) an[n++] = ch - '0';
    t.uIntervalDigits = static_cast<uint16_t>(an[0]);
    t.uScale = static_cast<uint8_t>(an[1]);
  } else if (b.starts_with("INTERVAL ") &&
             isOneOf(b, {"INTERVAL YEAR", "INTERVAL MONTH", "INTERVAL DAY", "INTERVAL HOUR", "INTERVAL MINUTE",
                         "INTERVAL YEAR TO MONTH", "INTERVAL DAY TO HOUR", "INTERVAL DAY TO MINUTE",
                         "INTERVAL HOUR TO MINUTE", "INTERVAL DAY TO SECOND", "INTERVAL HOUR TO SECOND",
                         "INTERVAL MINUTE TO SECOND"})) {
    // The leading digits come from the 0 to 4 digit in the parentheses after the first field,
    // default 2. For TO SECOND types the scale is the 0 to 6 digit after 'TO SECOND', default 6,
    // so 'INTERVAL DAY(3) TO SECOND(2)' gives 3 and 2.
    const int nDigits = capturedDigit(patterns.intervalDigits, sType);
    t.uIntervalDigits = static_cast<uint16_t>(nDigits < 0 ? 2 : nDigits);
    if (b.ends_with("TO SECOND")) {
      const int nScale = capturedDigit(patterns.toSecondScale, sType);
      t.uScale = static_cast<uint8_t>(nScale < 0 ? 6 : nScale);
    }
  }
  // Any other base name, known or not, comes back with all its numbers at 0.
  return t;
}

uint16_t escapeParameterTypeCode(std::string_view sBaseType) {
  const DeclaredType* p = findDeclaredType(sBaseType);
  return p ? p->uCode : 0;
}

bool validateFieldDelimiter(std::string_view s, std::string& sDelimiter) {
  // The doubled-quote forms stand for the quote character itself: '''' gives a single quote.
  if (s == "''''" || s == "\"\"\"\"") {
    sDelimiter = s.substr(0, 1);
    return true;
  }
  std::array<DecodedRune, 3> ar{};
  std::string_view sRest = s;
  size_t n = 0;
  // Decodes at most four characters, keeping the first three. A fourth character, or bytes left
  // over, means the argument is too long.
  for (; !sRest.empty() && n < 4; ++n) {
    const DecodedRune r = decodeRune(sRest);
    if (n < 3) ar[n] = r;
    sRest.remove_prefix(r.uByteCount);
  }
  // Accepted only as exactly three characters with nothing left over, so "|" passes and "||" is
  // refused.
  if (n != 3 || !sRest.empty()) return false;
  const char32_t cQuote = ar[0].cRune;
  // The two outer characters must be the same quote, single or double, so a text opening with '
  // and closing with " is refused.
  if ((cQuote != U'\'' && cQuote != U'"') || ar[2].cRune != cQuote) return false;
  const char32_t cMiddle = ar[1].cRune;
  if (cMiddle == U'\r' || cMiddle == U'\n' || cMiddle == 0xFFFD) return false;
  // The delimiter is the middle character's own bytes, so a multi-byte character keeps all of
  // them; "|" gives |.
  sDelimiter = s.substr(1, ar[1].uByteCount);
  return true;
}

}  // namespace ostrelda
