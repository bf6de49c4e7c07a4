// Escape translation on a connection object without a socket: the scanner's
// lexical states and clauses, the scalar functions, the driver functions and
// the declared parameter types, each as a table of input and output or error.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/bulk/FileExporter.h"
#include "driver/request/BrimManagers.h"
#include "driver/request/DeclaredTypes.h"
#include "driver/request/EscapeFunctions.h"
#include "driver/request/NativeSQL.h"
#include "driver/session/OstreldaConnection.h"
#include "base/Platform.h"
#include "base/Startup.h"
#include "driver/request/OstreldaRows.h"
#include "base/Text.h"
#include "tests/support/ConnectionTestAccess.h"

namespace ostrelda {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The message of a driver error: the text after "[Ostrelda SQL Driver] " up to the call chain.
std::string message(const Error& err) {
  // Finds the tag that opens the driver's message and cuts the text from just after it up to the
  // first "\n at ", which starts the call chain; a prefix such as "[Version ...] [Session 0] " is
  // dropped with it.
  const std::string& s = err.text();
  const std::string sTag = "[Ostrelda SQL Driver] ";
  const size_t i = s.find(sTag);
  // An error without the tag comes back whole, so a failure from elsewhere still shows its full
  // text in a table mismatch.
  if (i == std::string::npos) return s;
  const size_t uStart = i + sTag.size();
  // When no "\n at " follows, find gives npos, and npos minus uStart is still larger than what is
  // left, so substr takes the rest of the text.
  return s.substr(uStart, s.find("\n at ", uStart) - uStart);
}

// Google Test builds a new fixture for each test, so each test starts from a connection made from
// a default ConParams with no socket; changes made through ConnectionTestAccess last only until
// the test ends, but they pile up across the calls inside one test.
class EscapeTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. Without a successful startup, every translation below
  // would fail for a reason unrelated to the escape being tested, so a failure here stops the
  // suite and prints the startup error.
  static void SetUpTestSuite() {
    startupRequestExecution();
    ASSERT_FALSE(startupFailure()) << startupFailure().text();
  }

  // A request's settings as a new rows object starts them.
  std::unique_ptr<OstreldaRowsSettings> newRows() {
    // Copies the field separator, field quote and auto-commit state from the connection at the
    // moment of the call, so a test that changes these on the connection before translate sees the
    // change in the new settings.
    auto p = std::make_unique<OstreldaRowsSettings>();
    p->m_sFieldSeparator = con->params().M_sFieldSeparator;
    p->m_sFieldQuote = con->params().M_sFieldQuote;
    p->m_bCommitRequest = con->autoCommit();
    return p;
  }

  // The translated text, or "ERROR: " and the error's message.
  std::string translate(std::string_view sText) {
    // Each call replaces rows, so assertions that follow a translate read only the settings that
    // this one text produced, never those left over from an earlier text.
    rows = newRows();
    err = toNativeSQL(*con, sText, *rows);
    // Successes and failures become one string, which lets a single table column hold either an
    // expected translation or an expected error message.
    return err ? "ERROR: " + message(err) : rows->m_sNativeSQL;
  }

  // The connection is never logged on, so the session number is 0 and anything read from server
  // configuration is whatever the test sets through ConnectionTestAccess.
  std::unique_ptr<ostreldaConnection> con = std::make_unique<ostreldaConnection>(ConParams{});
  // Holds the settings of the last translate, including after a failure, so tests can check what a
  // failed or successful scan left in them.
  std::unique_ptr<OstreldaRowsSettings> rows;
  // Keeps the last translate's full error, so a test can check its code, its version and session
  // prefix, or its "\nCaused by " chain after the table has run.
  Error err;
};

// One row of a translation table: the input text and either the expected native text or "ERROR: "
// followed by the expected message.
struct EscapeCase {
  const char* sIn;
  const char* sOut;  // "ERROR: message" for a failure
};

// Variadic because the braced table holds commas that would otherwise split it into several macro
// arguments; __VA_ARGS__ joins them back. EXPECT_EQ lets every row run after a failure, and each
// mismatch names its input.
#define EXPECT_TABLE(...)                                                  \
  do {                                                                     \
    const std::vector<EscapeCase> aTable = __VA_ARGS__;                    \
    for (const EscapeCase& c : aTable) EXPECT_EQ(translate(c.sIn), c.sOut) << "input: " << c.sIn;  \
  } while (0)

// Outside literals and comments each CR and each LF becomes one CR, so "\r\n" yields "\r\r".
// Inside quotes and block comments line ends stay as written. A line comment ends at its line end,
// which is turned into CR. Braces inside literals, comments and pass-thru regions are copied, not
// read as escapes. Unclosed comments at the end are copied, and white space at both ends of the
// text is trimmed.
TEST_F(EscapeTest, LexicalStatesCopyTextAndTurnLineEndsIntoCR) {
  // Rows include a doubled quote inside each kind of literal, which keeps the literal open rather
  // than ending it, and a pass-thru marker in lower case, which is not recognised and lets the
  // brace after it fail.
  EXPECT_TABLE({
      {"SELECT '{' FROM t", "SELECT '{' FROM t"},
      {"SELECT \"{x}\" FROM t", "SELECT \"{x}\" FROM t"},
      {"SELECT 1 /* { } */ FROM t", "SELECT 1 /* { } */ FROM t"},
      {"SELECT 1 /* a\nb */ FROM t", "SELECT 1 /* a\nb */ FROM t"},
      {"SELECT 1 -- {x\nFROM t", "SELECT 1 -- {x\rFROM t"},
      {"SELECT 1 -- {x\r\nFROM t", "SELECT 1 -- {x\r\rFROM t"},
      {"SELECT 1,\r\nFROM t", "SELECT 1,\r\rFROM t"},
      {"SELECT 1\nFROM t\nWHERE 2", "SELECT 1\rFROM t\rWHERE 2"},
      {"SELECT 'a\nb', \"c\r\nd\" FROM t", "SELECT 'a\nb', \"c\r\nd\" FROM t"},
      {"SELECT 'it''s {', \"a\"\"{\" FROM t", "SELECT 'it''s {', \"a\"\"{\" FROM t"},
      {"@BEGIN_PASS_THRU {x\n}} @END_PASS_THRU\n", "@BEGIN_PASS_THRU {x\n}} @END_PASS_THRU"},
      {"@begin_pass_thru {x}", "ERROR: Unrecognized escape syntax {x}"},  // the markers are case-sensitive
      {"a-b/c@d*e", "a-b/c@d*e"},
      {"SELECT 1 -- no line end", "SELECT 1 -- no line end"},
      {"SELECT 1 /* open comment {", "SELECT 1 /* open comment {"},
      {"  \t\r\n ", ""},
      {"\n SELECT 1 \n", "SELECT 1"},
      {"\xC2\xA0SELECT 1\xE2\x80\x83", "SELECT 1"},  // Unicode white space at both ends
      {"SELECT '\xE2\x82\xAC' \xFF{d x}", "SELECT '\xE2\x82\xAC' \xFF" "date x"},
  });
}

// A clause keyword matches in any case and must be followed by white space of any kind (tab, CR,
// LF or form feed), which is replaced by a single space. The oj and fn keywords leave no text of
// their own. A call without parentheses loses its trailing semicolons and gets "()", keeping any
// blank before them, as "{call p ;}" becomes "call p ()". Nested fn blocks translate from the
// inside out.
TEST_F(EscapeTest, EscapeClauses) {
  // The leading rows-handle block produces no text at all, so "SELECT 1" stands alone in its
  // output.
  EXPECT_TABLE({
      {"{d '2024-01-31'}", "date '2024-01-31'"},
      {"{D\t\r\n\f '2024-01-31'}", "date '2024-01-31'"},
      {"{t '10:11:12'}", "time '10:11:12'"},
      {"{Ts '2024-01-31 10:11:12'}", "timestamp '2024-01-31 10:11:12'"},
      {"SELECT * FROM {oj a LEFT OUTER JOIN b ON a.k = b.k}", "SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k"},
      {"{oj a LEFT OUTER JOIN b ON (a.k = b.k)}", "a LEFT OUTER JOIN b ON (a.k = b.k)"},
      {"{call p;;}", "call p()"},
      {"{call p ;}", "call p ()"},
      {"{CALL p(1, 2)}", "call p(1, 2)"},
      {"x LIKE 'a!%' {escape '!'}", "x LIKE 'a!%' escape '!'"},
      {"{fn UCASE({fn LCASE(x)})}", "UPPER(LOWER(x))"},
      {"{fn ostrelda_rows_handle(17)}SELECT 1", "SELECT 1"},
      {"SELECT {d '2024-01-31'}, {fn ATAN(x)} FROM t", "SELECT date '2024-01-31', ATAN(x) FROM t"},
  });
}

// An unrecognized clause reports the rest of the text from its brace. Each block allows only one
// top-level pair of parentheses: "{fn f(x)(y)}" fails at its second "(", while "{fn f)(x}" fails
// at the first ")" because the depth drops below zero before any "(" is seen.
TEST_F(EscapeTest, ScannerErrors) {
  // After the table, err and rows hold the result of the last row, "{fn f(x)(y)}", which the
  // checks below look at.
  EXPECT_TABLE({
      {"{d'2024-01-31'} FROM t", "ERROR: Unrecognized escape syntax {d'2024-01-31'} FROM t"},
      {"SELECT {x} FROM t", "ERROR: Unrecognized escape syntax {x} FROM t"},
      {"SELECT {fn", "ERROR: Unrecognized escape syntax {fn"},
      {"SELECT 1}", "ERROR: Unexpected escape syntax character }"},
      {"{fn UCASE(x)", "ERROR: Missing escape syntax character }"},
      {"{d '2024-01-31'", "ERROR: Missing escape syntax character }"},
      {"{fn f((x)}", "ERROR: Too many open parentheses inside escape syntax"},
      {"{fn f(x))}", "ERROR: Too many close parentheses inside escape syntax"},
      {"{fn f)(x}", "ERROR: Too many close parentheses inside escape syntax"},
      {"{oj a JOIN b ON (a.k = b.k) AND (a.j = b.j)}", "ERROR: Too many pairs of parentheses inside escape syntax"},
      {"{fn f(x)(y)}", "ERROR: Too many pairs of parentheses inside escape syntax"},
  });
  // The full error text starts with the version prefix; the session number 0 follows because the
  // connection never logged on.
  EXPECT_THAT(err.text(), StartsWith("[Version "));
  EXPECT_THAT(err.text(), HasSubstr("] [Session 0] [Ostrelda SQL Driver] Too many pairs"));
  // The call chain follows the message, which is what message() cuts at.
  EXPECT_THAT(err.text(), HasSubstr("\n at "));
  EXPECT_TRUE(rows->m_sNativeSQL.empty());  // a failed scan stores nothing
}

// Arguments are split at commas outside nested parentheses, so "f(a, b)" stays one argument of
// IFNULL. Rewritten forms drop the blanks after commas, and some reorder arguments: ATAN2(y, x)
// gives ATAN2(x,y), LOCATE('b', s) gives INDEX(s,'b'). RAND ignores a seed argument. NOW and
// CURTIME also work without parentheses. CONVERT takes its type with or without the SQL_ prefix,
// in any case, and upper-cases the type words, non-ASCII letters included. Unknown names and text
// after the parentheses pass through unchanged.
TEST_F(EscapeTest, ScalarFunctions) {
  // Each row's expected string is exactly what the translation must produce, spacing included.
  EXPECT_TABLE({
      {"{fn ATAN2(y, x)}", "ATAN2(x,y)"},
      {"{fn CHAR(65)}", "CHR(65)"},
      {"{fn CHAR_LENGTH(s)}", "CHR(s)"},
      {"{fn CONCAT(a, b)}", "(a || b)"},
      {"{fn COT(x)}", "(1 / TAN(x))"},
      {"{fn CURDATE()}", "CURRENT_DATE"},
      {"{fn CURTIME}", "CURRENT_TIME(0)"},
      {"{fn DAYOFMONTH(d)}", "EXTRACT(DAY FROM d)"},
      {"{fn DIFFERENCE(a, b)}", "(4 - EDITDISTANCE(SOUNDEX(a),SOUNDEX(b)))"},
      {"{fn HOUR(t)}", "EXTRACT(HOUR FROM t)"},
      {"{fn IFNULL(f(a, b), 0)}", "COALESCE(f(a, b),0)"},
      {"{fn INSERT(s, 1, 2, 'x')}", "VEZEDUV.ESCINSERT(s,1,2,'x')"},
      {"{fn LCASE(s)}", "LOWER(s)"},
      {"{fn LEFT(s, 3)}", "SUBSTRING(s FROM 1 FOR 3)"},
      {"{fn LENGTH(s)}", "CHARACTER_LENGTH(s)"},
      {"{fn LOCATE('b', s)}", "INDEX(s,'b')"},
      {"{fn LOG10(x)}", "LOG(x)"},
      {"{fn LOG(x)}", "LN(x)"},
      {"{fn LTRIM(s)}", "TRIM(LEADING FROM s)"},
      {"{fn MINUTE(t)}", "EXTRACT(MINUTE FROM t)"},
      {"{fn MOD(a, b)}", "(a MOD b)"},
      {"{fn MONTH(d)}", "EXTRACT(MONTH FROM d)"},
      {"{fn NOW()}", "CURRENT_TIMESTAMP(0)"},
      {"{fn NOW}", "CURRENT_TIMESTAMP(0)"},
      {"{fn PI()}", "3.14159265358979323"},
      {"{fn RAND()}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
      {"{fn RAND(7)}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
      {"{fn REPEAT(s, 3)}", "VEZEDUV.ESCREPEAT(s,3)"},
      {"{fn REPLACE(s, 'a', 'b')}", "OREPLACE(s,'a','b')"},
      {"{fn RIGHT(s, 2)}", "VEZEDUV.ESCRIGHT(s,2)"},
      {"{fn RTRIM(s)}", "TRIM(TRAILING FROM s)"},
      {"{fn SECOND(t)}", "EXTRACT(SECOND FROM t)"},
      {"{fn SPACE(4)}", "RPAD('', 4)"},
      {"{fn SUBSTRING(s, 2, 3)}", "SUBSTRING(s FROM 2 FOR 3)"},
      {"{fn TRUNCATE(x, 2)}", "TRUNC(x,2)"},
      {"{fn UCASE(name)}", "UPPER(name)"},
      {"{fn ucase ( name )}", "UPPER(name)"},
      {"{fn WEEK(d)}", "EXTRACT(WEEK FROM d)"},
      {"{fn YEAR(d)}", "EXTRACT(YEAR FROM d)"},
      {"{fn CONVERT(x, SQL_VARBINARY(10))}", "CAST(x AS VARBYTE(10))"},
      {"{fn CONVERT(x, sql_double)}", "CAST(x AS DOUBLE PRECISION)"},
      {"{fn CONVERT(x, SQL_LONGVARBINARY)}", "CAST(x AS VARBYTE(64000))"},
      {"{fn CONVERT(x, longvarchar)}", "CAST(x AS LONG VARCHAR)"},
      {"{fn CONVERT(x, SQL_NUMERIC)}", "CAST(x AS NUMBER)"},
      {"{fn CONVERT(x, SQL_TINYINT)}", "CAST(x AS BYTEINT)"},
      {"{fn CONVERT(x, binary(8))}", "CAST(x AS BYTE(8))"},
      {"{fn CONVERT(x, varchar(8) character set ünicode)}", "CAST(x AS VARCHAR(8) CHARACTER SET ÜNICODE)"},
      {"{fn TIMESTAMPADD(SQL_TSI_MONTH, 3, ts)}", "ADD_MONTHS(ts,3)"},
      {"{fn TIMESTAMPADD(SQL_TSI_DAY, 3, ts)}", "((ts) + (3) * INTERVAL '1' DAY)"},
      {"{fn TIMESTAMPADD(quarter, 1, ts)}", "((ts) + (1) * INTERVAL '1' QUARTER)"},
      {"{fn TIMESTAMPDIFF(SQL_TSI_HOUR, t1, t2)}", "CAST((((t2) - (t1)) HOUR) AS INTEGER)"},
      {"{fn ATAN(x)}", "ATAN(x)"},
      {"{fn unknown thing}", "unknown thing"},
      {"{fn f(x) tail}", "f(x) tail"},
  });
}

// The name in the message is the name as written up to the "(", so "ucase (a, b)" reports "ucase "
// with its trailing blank. Empty parentheses count as zero arguments, the same as having none, as
// both ostrelda_rpo rows show.
TEST_F(EscapeTest, ArgumentCountErrors) {
  // RAND takes at most one argument and NOW none, so one extra argument is enough to fail each of
  // them.
  EXPECT_TABLE({
      {"{fn SUBSTRING(s, 2)}", "ERROR: Escape function SUBSTRING expected 3 argument(s) but 2 argument(s) were provided"},
      {"{fn RAND(1, 2)}", "ERROR: Escape function RAND expected 1 argument(s) but 2 argument(s) were provided"},
      {"{fn ucase (a, b)}", "ERROR: Escape function ucase  expected 1 argument(s) but 2 argument(s) were provided"},
      {"{fn NOW(x)}", "ERROR: Escape function NOW expected 0 argument(s) but 1 argument(s) were provided"},
      {"{fn ostrelda_rpo}", "ERROR: Escape function ostrelda_rpo expected 1 argument(s) but 0 argument(s) were provided"},
      {"{fn ostrelda_rpo()}", "ERROR: Escape function ostrelda_rpo expected 1 argument(s) but 0 argument(s) were provided"},
      {"{fn INSERT(a,b,c,d,e)}", "ERROR: Escape function INSERT expected 4 argument(s) but 5 argument(s) were provided"},
  });
}

// Shows the cutoff exactly: one below 151000 still gives the rewritten form, and 151000 itself
// passes RIGHT through as written, blank after the comma included.
TEST_F(EscapeTest, RightTakesPartOnlyBelowVersion151000) {
  // The server version is set directly on the connection's configuration, as no server is ever
  // asked for it.
  ConnectionTestAccess::serverConfig(*con).M_uDatabaseVersionNumber = 150999;
  EXPECT_EQ(translate("{fn RIGHT(s, 2)}"), "VEZEDUV.ESCRIGHT(s,2)");
  ConnectionTestAccess::serverConfig(*con).M_uDatabaseVersionNumber = 151000;
  EXPECT_EQ(translate("{fn RIGHT(s, 2)}"), "RIGHT(s, 2)");
  // RTRIM does not depend on the version: it still becomes TRIM(TRAILING FROM s) at 151000.
  EXPECT_EQ(translate("{fn RTRIM(s)}"), "TRIM(TRAILING FROM s)");
}

// A driver function that answers replaces its whole block with the answer text. The values set
// first make each answer predictable, and settings changed later in the test stay in effect for
// every translate after them.
TEST_F(EscapeTest, DriverFunctionsThatAnswer) {
  // These configuration values, the session number, the log level and the host name reappear as
  // answers in the table below.
  ConnectionTestAccess::serverConfig(*con).M_uAMPCount = 12;
  ConnectionTestAccess::serverConfig(*con).M_sDatabaseVersion = "1.0.0-test";
  ConnectionTestAccess::sessionNumber(*con) = 4711;
  ConnectionTestAccess::params(*con).M_uLog = 0;
  ConnectionTestAccess::params(*con).M_sHostName = "xyz";
  // The host ID and the number of connect attempts feed provide(host_id) and the
  // "connectattempts=2" part of the socket-info answer.
  LogonWriter::facts(*con).uHostID = 3;
  LogonWriter::facts(*con).nConnectAttempts = 2;
  // The answers show default state: auto-commit on, rollback as ABORT in the default transaction
  // mode, and send-only answering empty text on a session that is not a bulk one. Provide keywords
  // match in any case, and an unknown keyword fails naming OSTRELDA_PROVIDE.
  EXPECT_TABLE({
      {"{fn ostrelda_amp_count}", "12"},
      {"{fn OSTRELDA_DATABASE_VERSION}", "1.0.0-test"},
      {"{fn ostrelda_session_number}", "4711"},
      {"{fn ostrelda_getloglevel}", "0"},
      {"{fn ostrelda_autocommit}", "true"},
      {"{fn ostrelda_rollback}", "ABORT"},
      {"{fn ostrelda_untrusted}SELECT 1", "SELECT 1"},
      {"{fn ostrelda_socket_info}", "socket orig=xyz local= remote= connectattempts=2"},
      {"{fn ostrelda_provide(host_id)}", "3"},
      {"{fn ostrelda_provide(HOST_ID)}", "3"},
      {"{fn ostrelda_provide(governed)}", "true"},
      {"{fn ostrelda_provide(rnp_active)}/{fn ostrelda_provide(redrive_active)}", "false/false"},
      {"{fn ostrelda_provide(transaction_mode)}", "OSTV"},
      {"{fn ostrelda_provide(java_charset_name)}", "UTF8"},
      {"{fn ostrelda_provide(original_hostname)}", "xyz"},
      {"{fn ostrelda_provide(default_connection)}", "false"},
      {"{fn ostrelda_provide(uses_check_workload)}", "false"},
      {"{fn ostrelda_provide(session_charset_code)} {fn ostrelda_provide(session_charset_name)}", "191 UTF8"},
      {"{fn ostrelda_provide(connection_id)}", con->connectionID().c_str()},
      {"{fn ostrelda_provide(request_scope_send_only)}", ""},
      {"{fn ostrelda_provide(bogus)}", "ERROR: Unrecognized argument bogus for escape function OSTRELDA_PROVIDE"},
  });
  // Answers that depend on the build or the running process are compared with the same sources the
  // driver reads, not with fixed strings.
  EXPECT_EQ(translate("{fn ostrelda_driver_version}"), getVersionNumber());
  EXPECT_EQ(translate("{fn ostrelda_go_runtime}"), std::string(G_sRuntime));
  // The program name is compared with the resolved path of /proc/self/exe, so this check needs a
  // system that has /proc.
  EXPECT_EQ(translate("{fn ostrelda_program_name}"), std::filesystem::read_symlink("/proc/self/exe").string());
  // The configuration answer is JSON text that carries the AMP count set at the start of the test.
  EXPECT_THAT(translate("{fn ostrelda_provide(config_response)}"), HasSubstr("\"AMPCount\":12"));
  EXPECT_THAT(translate("{fn ostrelda_provide(gateway_config)}"), StartsWith("{"));

  // With check-workload support and the default govern setting, the keyword answers true; with
  // govern off it answers false; fail-fast support then makes it true again even though govern
  // stays off.
  ConnectionTestAccess::serverConfig(*con).M_uCheckWorkloadSupport = 1;
  EXPECT_EQ(translate("{fn ostrelda_provide(uses_check_workload)}"), "true");
  ConnectionTestAccess::params(*con).M_bGovern = false;
  EXPECT_EQ(translate("{fn ostrelda_provide(uses_check_workload)}"), "false");
  ConnectionTestAccess::serverConfig(*con).M_uQZWMFailFastSupport = 1;
  EXPECT_EQ(translate("{fn ostrelda_provide(uses_check_workload)}"), "true");

  // A default transaction semantics of "A" turns rollback into ROLLBACK, sets the request's bypass
  // flag and makes transaction_mode answer ANSI.
  ConnectionTestAccess::serverConfig(*con).M_sDefaultTransactionSemantics = "A";
  EXPECT_EQ(translate("{fn ostrelda_rollback}"), "ROLLBACK");
  // rows here belongs to the rollback translate two lines above, not to the transaction_mode one
  // after it.
  EXPECT_TRUE(rows->m_bBypassTxCommands);
  EXPECT_EQ(translate("{fn ostrelda_provide(transaction_mode)}"), "ANSI");
  // An explicit transaction mode on the connection wins over the server's default in both
  // directions, as the two rollback answers show.
  ConnectionTestAccess::params(*con).M_sTMode = "OSTV";
  EXPECT_EQ(translate("{fn ostrelda_rollback}"), "ABORT");
  ConnectionTestAccess::params(*con).M_sTMode = "ANSI";
  EXPECT_EQ(translate("{fn ostrelda_rollback}"), "ROLLBACK");
}

// Each setting function produces no text and sets one field of the request. A pointer to member
// lets a single loop check every field, and the "_off" rows show that a later block undoes an
// earlier "_on".
TEST_F(EscapeTest, DriverFunctionsThatSetThisRequest) {
  struct Flag {
    const char* sText;
    // Names which bool field of the settings this text must set.
    bool OstreldaRowsSettings::*pb;
    bool bExpected;
  };
  const std::vector<Flag> aFlags = {
      {"{fn ostrelda_bypass_tx_commands}", &OstreldaRowsSettings::m_bBypassTxCommands, true},
      {"{fn ostrelda_failfast}", &OstreldaRowsSettings::m_bFailFast, true},
      {"{fn ostrelda_fake_result_sets}", &OstreldaRowsSettings::m_bFakeResultSets, true},
      {"{fn ostrelda_fake_result_sets}{fn ostrelda_fake_result_sets_off}", &OstreldaRowsSettings::m_bFakeResultSets, false},
      {"{fn ostrelda_govern_on}", &OstreldaRowsSettings::m_bIsGoverned, true},
      {"{fn ostrelda_govern_on}{fn ostrelda_govern_off}", &OstreldaRowsSettings::m_bIsGoverned, false},
      {"{fn ostrelda_manage_error_tables_on}", &OstreldaRowsSettings::m_bManageErrorTables, true},
      {"{fn ostrelda_manage_error_tables_on}{fn ostrelda_manage_error_tables_off}",
       &OstreldaRowsSettings::m_bManageErrorTables, false},
      {"{fn ostrelda_nativesql}", &OstreldaRowsSettings::m_bNoExecute, true},
      {"{fn ostrelda_posixlt_on}", &OstreldaRowsSettings::m_bPOSIXlt, true},
      {"{fn ostrelda_posixlt_on}{fn ostrelda_posixlt_off}", &OstreldaRowsSettings::m_bPOSIXlt, false},
      {"{fn ostrelda_send_run_startup_parcel}", &OstreldaRowsSettings::m_bSendRunStartupParcel, true},
      {"{fn ostrelda_untrusted}", &OstreldaRowsSettings::m_bUntrusted, true},
      {"{fn ostrelda_values_on}", &OstreldaRowsSettings::m_bOstreldaValues, true},
      {"{fn ostrelda_values_on}{fn ostrelda_values_off}", &OstreldaRowsSettings::m_bOstreldaValues, false},
      {"{fn ostrelda_require_brimfill}", &OstreldaRowsSettings::m_bRequireBrimFill, true},
      {"{fn ostrelda_try_brimfill}", &OstreldaRowsSettings::m_bTryBrimFill, true},
      {"{fn ostrelda_require_brimdrain}", &OstreldaRowsSettings::m_bRequireBrimDrain, true},
      {"{fn ostrelda_try_brimdrain}", &OstreldaRowsSettings::m_bTryBrimDrain, true},
      {"{fn ostrelda_provide(request_scope_lob_support_off)}", &OstreldaRowsSettings::m_bUseLOB, false},
      {"{fn ostrelda_provide(request_scope_column_name_off)}", &OstreldaRowsSettings::m_bColumnName, false},
  };
  // Each text gets "SELECT 1" after it, and since translate starts new settings, only the fields
  // this text touches differ from their starting values.
  for (const Flag& f : aFlags) {
    EXPECT_EQ(translate(std::string(f.sText) + "SELECT 1"), "SELECT 1") << f.sText;
    // ".*" reads the member that pb names from the settings object.
    EXPECT_EQ((*rows).*(f.pb), f.bExpected) << f.sText;
  }

  // Single-letter arguments are stored as bytes, one field for each function, and the three blocks
  // leave only "x" as text.
  EXPECT_EQ(translate("{fn ostrelda_rpo(S)}{fn ostrelda_lobselect(D)}{fn ostrelda_clobtranslate(U)}x"), "x");
  EXPECT_EQ(rows->m_byRPO, 'S');
  EXPECT_EQ(rows->m_byLOBSelect, 'D');
  EXPECT_EQ(rows->m_byCLOBTranslate, 'U');
  // The earlier ostrelda_rpo value is overwritten, so the field holds 'E' afterward.
  EXPECT_EQ(translate("{fn ostrelda_rpo(x)}{fn ostrelda_rpo(E)}"), "");  // the last one wins
  EXPECT_EQ(rows->m_byRPO, 'E');
  // The refresh_rsmd keyword also writes the RPO field: after "S" it leaves 'B', so the later
  // block wins here too.
  EXPECT_EQ(translate("{fn ostrelda_rpo(S)}{fn ostrelda_provide(request_scope_refresh_rsmd)}"), "");
  EXPECT_EQ(rows->m_byRPO, 'B');

  // The settings are built by hand so both SIP flags can be set before the scan; translate would
  // start them from newRows instead.
  rows = newRows();
  rows->m_bWantSIP = rows->m_bSendSIP = true;
  // An Error tests true only when it holds a failure, so ASSERT_FALSE requires the translation to
  // succeed.
  ASSERT_FALSE(toNativeSQL(*con, "{fn ostrelda_provide(request_scope_sip_support_off)}", *rows));
  EXPECT_FALSE(rows->m_bWantSIP);
  EXPECT_FALSE(rows->m_bSendSIP);

  // 4294967295 is the largest unsigned 32-bit value and is accepted, while 4294967296 is rejected
  // in the next test.
  EXPECT_EQ(translate("{fn ostrelda_sessions(4)}{fn ostrelda_request_timeout(30)}{fn ostrelda_error_query_count(5)}"
                      "{fn ostrelda_error_query_interval(4294967295)}"),
            "");
  EXPECT_EQ(rows->m_uSessions, 4u);
  EXPECT_EQ(rows->m_uRequestTimeout, 30u);
  EXPECT_EQ(rows->m_uErrorQueryCount, 5u);
  EXPECT_EQ(rows->m_uErrorQueryInterval, 4294967295u);

  // Blanks around a text argument are dropped, so "( _e2 )" stores "_e2".
  EXPECT_EQ(translate("{fn ostrelda_error_table_1_suffix(_e1)}{fn ostrelda_error_table_2_suffix( _e2 )}"
                      "{fn ostrelda_error_table_database(db)}{fn ostrelda_read_csv(in.csv)}"),
            "");
  EXPECT_EQ(rows->m_sErrorTable1Suffix, "_e1");
  EXPECT_EQ(rows->m_sErrorTable2Suffix, "_e2");
  EXPECT_EQ(rows->m_sErrorTableDatabase, "db");
  EXPECT_EQ(rows->m_sCSVPathName, "in.csv");
}

// Single-letter functions reject two letters and a multi-byte character alike. Numeric arguments
// must be plain unsigned digits within range: a minus sign, a "+" sign, a unit suffix, letters and
// values past the limit all fail. These messages name the function in upper case, while the
// argument-count message uses the name as written.
TEST_F(EscapeTest, DriverFunctionArgumentErrors) {
  // The rows-handle limit is wider than the other numeric ones: 18446744073709551616 is one past
  // the largest unsigned 64-bit value.
  EXPECT_TABLE({
      {"{fn ostrelda_rpo(SS)}", "ERROR: Invalid argument SS for escape function OSTRELDA_RPO"},
      {"{fn ostrelda_lobselect(\xC3\xA9)}", "ERROR: Invalid argument \xC3\xA9 for escape function OSTRELDA_LOBSELECT"},
      {"{fn ostrelda_clobtranslate(ab)}", "ERROR: Invalid argument ab for escape function OSTRELDA_CLOBTRANSLATE"},
      {"{fn ostrelda_agkr(ab)}", "ERROR: Invalid argument ab for escape function OSTRELDA_AGKR"},
      {"{fn ostrelda_sessions(-1)}", "ERROR: Escape function OSTRELDA_SESSIONS requires numeric argument"},
      {"{fn ostrelda_sessions(4294967296)}", "ERROR: Escape function OSTRELDA_SESSIONS requires numeric argument"},
      {"{fn ostrelda_request_timeout(1s)}", "ERROR: Escape function OSTRELDA_REQUEST_TIMEOUT requires numeric argument"},
      {"{fn ostrelda_error_query_count(x)}", "ERROR: Escape function OSTRELDA_ERROR_QUERY_COUNT requires numeric argument"},
      {"{fn ostrelda_error_query_interval()}",
       "ERROR: Escape function ostrelda_error_query_interval expected 1 argument(s) but 0 argument(s) were provided"},
      {"{fn ostrelda_rows_handle(18446744073709551616)}",
       "ERROR: Escape function OSTRELDA_ROWS_HANDLE requires numeric argument"},
      {"{fn ostrelda_rows_handle(+1)}", "ERROR: Escape function OSTRELDA_ROWS_HANDLE requires numeric argument"},
  });
  // Repeats an out-of-range case to look at the error's full text, which chains the cause reported
  // by the number parser.
  translate("{fn ostrelda_sessions(4294967296)}");
  EXPECT_THAT(err.text(), HasSubstr("\nCaused by "));  // the number parser's error
}

// The separator and quote arguments must be one character inside single or double quotes; a
// doubled quote inside stands for the quote itself. An unquoted value, two characters, a line
// feed, a byte that is not valid UTF-8 and the last byte sequence in the table are rejected, and
// each message repeats the argument as written.
TEST_F(EscapeTest, FieldDelimiters) {
  EXPECT_TABLE({
      {"{fn ostrelda_field_sep('|')}", ""},
      {"{fn ostrelda_field_sep(|)}", "ERROR: Escape function OSTRELDA_FIELD_SEP has invalid argument |"},
      {"{fn ostrelda_field_sep('ab')}", "ERROR: Escape function OSTRELDA_FIELD_SEP has invalid argument 'ab'"},
      {"{fn ostrelda_field_sep(''|'')}", "ERROR: Escape function OSTRELDA_FIELD_SEP has invalid argument ''|''"},
      {"{fn ostrelda_field_quote('\n')}", "ERROR: Escape function OSTRELDA_FIELD_QUOTE has invalid argument '\n'"},
      {"{fn ostrelda_field_quote('\xFF')}", "ERROR: Escape function OSTRELDA_FIELD_QUOTE has invalid argument '\xFF'"},
      {"{fn ostrelda_field_quote('\xEF\xBF\xBD')}",
       "ERROR: Escape function OSTRELDA_FIELD_QUOTE has invalid argument '\xEF\xBF\xBD'"},
  });
  // validateFieldDelimiter is called directly here because translate reports only text and errors,
  // not the unquoted value a valid argument gives.
  struct Delimiter {
    const char* sArg;
    const char* sDelimiter;
  };
  // "'''" is accepted too and yields a single quote, the same as "''''", and white space and a
  // multi-byte character count as one character.
  for (const Delimiter& d : std::vector<Delimiter>{{"'|'", "|"},
                                                   {"\"|\"", "|"},
                                                   {"''''", "'"},
                                                   {"\"\"\"\"", "\""},
                                                   {"'''", "'"},
                                                   {"' '", " "},
                                                   {"\"\t\"", "\t"},
                                                   {"'\xC2\xA7'", "\xC2\xA7"}}) {
    std::string s;
    // Returns true when the argument is valid and writes its unquoted value into s.
    EXPECT_TRUE(validateFieldDelimiter(d.sArg, s)) << d.sArg;
    EXPECT_EQ(s, d.sDelimiter) << d.sArg;
  }
  // In a translation the values land in the request's separator and quote, replacing the ones
  // newRows copied from the connection.
  EXPECT_EQ(translate("{fn ostrelda_field_sep('|')}{fn ostrelda_field_quote('''')}"), "");
  EXPECT_EQ(rows->m_sFieldSeparator, "|");
  EXPECT_EQ(rows->m_sFieldQuote, "'");
}

// Checks made after the scan: the quote and separator must differ, AGKR needs server support and
// excludes BrimFill and BrimDrain, and the logon sequence number, errors and warnings need
// nativesql and exclude each other.
TEST_F(EscapeTest, ClosingChecks) {
  // Field quote equal to the separator fails with 550, also without a CSV file.
  EXPECT_EQ(translate("{fn ostrelda_field_sep('\"')}SELECT 1"),
            "ERROR: [Error 550] Different values must be specified for the field quote and field separator "
            "characters, but the same value \" was used");
  // The code is checked separately because message() keeps the "[Error 550]" text but not its
  // number as a value.
  EXPECT_EQ(err.code(), 550);
  // newRows copies both the separator and the quote from the connection, so a clashing value set
  // there fails even text with no escapes in it.
  ConnectionTestAccess::params(*con).M_sFieldQuote = ",";
  EXPECT_THAT(translate("SELECT 1"), HasSubstr("[Error 550]"));
  // Restores the quote so the remaining translations in this test do not all fail with 550.
  ConnectionTestAccess::params(*con).M_sFieldQuote = "\"";

  // Auto-generated key retrieval.
  EXPECT_EQ(translate("{fn ostrelda_agkr(Q)}INSERT"),
            "ERROR: Database does not support Auto-Generated Key Retrieval (AGKR)");
  // Only a support value of 1 is accepted in these checks; 2 fails the same way as the default, as
  // the last AGKR check shows.
  ConnectionTestAccess::serverConfig(*con).M_uAGKRSupport = 1;
  // With support, the AGKR letter lands in the request and the text after the block stays as it
  // is.
  EXPECT_EQ(translate("{fn ostrelda_agkr(Q)}INSERT"), "INSERT");
  EXPECT_EQ(rows->m_byAGKR, 'Q');
  // The BrimFill and BrimDrain checks fail whichever block comes first in the text.
  EXPECT_EQ(translate("{fn ostrelda_agkr(Q)}{fn ostrelda_try_brimfill}INSERT"),
            "ERROR: Auto-Generated Key Retrieval (AGKR) cannot be used with BrimFill");
  EXPECT_EQ(translate("{fn ostrelda_require_brimdrain}{fn ostrelda_agkr(Q)}SELECT"),
            "ERROR: Auto-Generated Key Retrieval (AGKR) cannot be used with BrimDrain");
  ConnectionTestAccess::serverConfig(*con).M_uAGKRSupport = 2;
  EXPECT_EQ(translate("{fn ostrelda_agkr(Q)}INSERT"),
            "ERROR: Database does not support Auto-Generated Key Retrieval (AGKR)");

  // Logon sequence number, errors and warnings answer instead of executing.
  ConnectionTestAccess::logonSequenceNumber(*con) = 987;
  // Stored errors are looked up by the request text, so only a text equal to the key returns them.
  ConnectionTestAccess::requestErrors(*con)["INSERT INTO t VALUES (?)"] = {"row 1 failed", "row 3 failed"};
  // With nativesql, the logon sequence number answers alone but gives empty text when other text
  // follows. Errors come back joined by line feeds for a text with stored errors and empty for any
  // other. Without nativesql, or with two of these functions together, the text fails.
  EXPECT_TABLE({
      {"{fn ostrelda_nativesql}{fn ostrelda_logon_sequence_number}", "987"},
      {"{fn ostrelda_nativesql}{fn ostrelda_logon_sequence_number} SELECT * FROM t", ""},
      {"{fn ostrelda_logon_sequence_number}",
       "ERROR: Escape function ostrelda_nativesql is required with escape function ostrelda_logon_sequence_number"},
      {"{fn ostrelda_nativesql}{fn ostrelda_logon_sequence_number}{fn ostrelda_get_errors}",
       "ERROR: Escape functions ostrelda_logon_sequence_number and ostrelda_get_errors cannot be used together"},
      {"{fn ostrelda_nativesql}{fn ostrelda_logon_sequence_number}{fn ostrelda_get_warnings}",
       "ERROR: Escape functions ostrelda_logon_sequence_number and ostrelda_get_warnings cannot be used together"},
      {"{fn ostrelda_nativesql}{fn ostrelda_get_errors}INSERT INTO t VALUES (?)", "row 1 failed\nrow 3 failed"},
      {"{fn ostrelda_nativesql}{fn ostrelda_get_errors}INSERT INTO t VALUES (1)", ""},
      {"{fn ostrelda_get_errors}INSERT",
       "ERROR: Escape function ostrelda_nativesql is required with escape function ostrelda_get_errors"},
      {"{fn ostrelda_nativesql}{fn ostrelda_get_errors}{fn ostrelda_get_warnings}",
       "ERROR: Escape functions ostrelda_get_errors and ostrelda_get_warnings cannot be used together"},
      {"{fn ostrelda_nativesql}{fn ostrelda_get_warnings}INSERT INTO t VALUES (?)", ""},
      {"{fn ostrelda_get_warnings}INSERT",
       "ERROR: Escape function ostrelda_nativesql is required with escape function ostrelda_get_warnings"},
  });
}

// The file name of ostrelda_read_csv and ostrelda_write_csv is taken as it
// stands, up to the ")" before the block's closing brace: a quote, a comma,
// parentheses, braces and comment marks are part of it (one quote failed with
// "Missing escape syntax character }"), and the text around the block is
// read as ever. Other functions' arguments keep their quotes' meaning.
TEST_F(EscapeTest, AFileNameIsTakenAsItStands) {
  // Names with quotes, commas, parentheses, braces, comment marks and a pass-thru marker: each one
  // would change the scan if it were read as ordinary text.
  const std::string asNames[] = {"it's.csv", "a\"b.csv", "x'y'z.csv", "'q.csv'", "a,b.csv", "(x).csv",
                                 "a--b.csv", "a/*b.csv", "{fn x}.csv", "a)b.csv", "a }b.csv", "@BEGIN_PASS_THRU.csv"};
  // Each name is tried with both spellings of the function, since the name matches in any case and
  // a blank may come before the "(".
  for (const std::string& sName : asNames) {
    // The second spelling ends in a blank, so "OSTRELDA_Read_CSV " reaches the "(" through it.
    for (const std::string sFunction : {"ostrelda_read_csv", "OSTRELDA_Read_CSV "}) {
      // The block comes first, with blanks around the name, and is followed by a doubled quote and
      // a line comment that must still be read as such.
      EXPECT_EQ(translate("{fn " + sFunction + "( " + sName + " ) }INSERT INTO t VALUES ('a''b', ?) -- it's"),
                "INSERT INTO t VALUES ('a''b', ?) -- it's")
          << sName;
      // The blanks inside the parentheses are not part of the stored name.
      EXPECT_EQ(rows->m_sCSVPathName, sName);
      // Here the block comes last, after an ordinary fn block, so the name runs up to the text's
      // final ")}".
      EXPECT_EQ(translate("INSERT INTO t VALUES ({fn UCASE('x')}, ?){fn " + sFunction + "(" + sName + ")}"),
                "INSERT INTO t VALUES (UPPER('x'), ?)")
          << sName;
      EXPECT_EQ(rows->m_sCSVPathName, sName);
    }
  }
  // The output file name is taken the same way, and nativesql keeps this translation from making
  // the file.
  EXPECT_EQ(translate("{fn ostrelda_nativesql}{fn ostrelda_write_csv(it's.csv)}SELECT 'x'"), "SELECT 'x'");
  // A name whose ")" never meets the closing brace is read as any argument.
  EXPECT_EQ(translate("{fn ostrelda_read_csv(it's.csv}"), "ERROR: Missing escape syntax character }");
  // For other functions a quoted "}" or ")" stays inside its literal and does not end the block or
  // the parentheses.
  EXPECT_TABLE({
      {"{fn ostrelda_field_sep('}')}SELECT 1", "SELECT 1"},
      {"SELECT {fn ucase('a)}')}", "SELECT UPPER('a)}')"},
  });
}

// The file is made only when the request will execute and passes the closing checks; an existing
// file is kept, and an unusable path fails with error 548.
TEST_F(EscapeTest, CsvExportFileIsCheckedUnlessNotExecuted) {
  // The process ID in the directory name keeps parallel runs of this test from sharing one file.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("esc_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string sFile = (dir / "out.csv").string();

  // With nativesql, even when it comes after write_csv, no file is made and neither the export
  // path nor the exporter type is set.
  EXPECT_EQ(translate("{fn ostrelda_write_csv(" + sFile + ")}{fn ostrelda_nativesql}SELECT 1"), "SELECT 1");
  EXPECT_FALSE(std::filesystem::exists(sFile));
  EXPECT_EQ(rows->m_sExportPathName, "");
  EXPECT_EQ(rows->m_nFileExporterType, 0);
  // A text that a later check refuses makes no file.
  for (const char* psRefused : {"{fn ostrelda_logon_sequence_number}SELECT 1", "{fn ostrelda_get_errors}SELECT 1",
                                "{fn ostrelda_get_warnings}SELECT 1"}) {
    // Each refused text would otherwise make the file, so an absent file shows the file is made
    // only after these checks pass.
    EXPECT_THAT(translate("{fn ostrelda_write_csv(" + sFile + ")}" + psRefused), HasSubstr("ERROR: ")) << psRefused;
    EXPECT_FALSE(std::filesystem::exists(sFile)) << psRefused;
  }

  // A request that will execute makes the file and records its path and exporter type 1.
  EXPECT_EQ(translate("{fn ostrelda_write_csv(" + sFile + ")}SELECT 1"), "SELECT 1");
  EXPECT_TRUE(std::filesystem::exists(sFile));
  EXPECT_EQ(rows->m_sExportPathName, sFile);
  EXPECT_EQ(rows->m_nFileExporterType, 1);

  // An existing file is left as it is.
  { std::FILE* f = std::fopen(sFile.c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
  // A file that already exists is kept: its four bytes are still there after the translation.
  EXPECT_EQ(translate("{fn ostrelda_write_csv(" + sFile + ")}SELECT 1"), "SELECT 1");
  EXPECT_EQ(std::filesystem::file_size(sFile), 4u);

  // A path in a directory that does not exist cannot be made, which gives error 548 with a cause
  // chained to it.
  const std::string sMissing = (dir / "no" / "such.csv").string();
  EXPECT_EQ(translate("{fn ostrelda_write_csv(" + sMissing + ")}SELECT 1"),
            "ERROR: [Error 548] Escape function OSTRELDA_WRITE_CSV specifies an inaccessible file " + sMissing);
  EXPECT_THAT(err.text(), HasSubstr("\nCaused by "));
  // Removes the directory with the file left in it.
  std::filesystem::remove_all(dir);
}

// Auto-commit switches change the connection itself as well as the request's commit flag, and the
// change holds after the translation, even a failed one.
TEST_F(EscapeTest, AutoCommitChangesTheConnectionAndThisRequest) {
  // After this, newRows copies a false auto-commit into every later request of this test.
  EXPECT_EQ(translate("{fn ostrelda_autocommit_off}SELECT 1"), "SELECT 1");
  EXPECT_FALSE(con->autoCommit());
  EXPECT_FALSE(rows->m_bCommitRequest);
  // The answer reads the connection, which the previous text switched off.
  EXPECT_EQ(translate("{fn ostrelda_autocommit}"), "false");
  EXPECT_FALSE(rows->m_bCommitRequest);
  // A commit asked for in the text makes this request commit even though auto-commit is off.
  EXPECT_EQ(translate("{fn ostrelda_commit}SELECT 1"), "SELECT 1");
  EXPECT_TRUE(rows->m_bCommitRequest);
  // A commit asked for in the text holds whatever the switches around it do,
  // the one that switching auto-commit on makes too.
  for (const char* psText : {"{fn ostrelda_commit}{fn ostrelda_autocommit_off}SELECT 1",
                             "{fn ostrelda_autocommit_off}SELECT 1{fn ostrelda_commit}",
                             "{fn ostrelda_autocommit_on}{fn ostrelda_autocommit_off}SELECT 1"}) {
    // In each text the commit flag ends true and the connection's auto-commit ends false, whatever
    // the order of the blocks.
    EXPECT_EQ(translate(psText), "SELECT 1");
    EXPECT_TRUE(rows->m_bCommitRequest) << psText;
    EXPECT_FALSE(con->autoCommit()) << psText;
  }

  // Stays with the connection also when the rest of the text fails.
  EXPECT_THAT(translate("{fn ostrelda_autocommit_on}SELECT }"), HasSubstr("Unexpected escape syntax character }"));
  // The switch made before the failing brace is still in effect on the connection.
  EXPECT_TRUE(con->autoCommit());
  EXPECT_EQ(translate("{fn ostrelda_autocommit}"), "true");
}

// Only a rows handle at the very start of the trimmed text is stored; one anywhere else, including
// a second one, is removed from the text but leaves the field as it was.
TEST_F(EscapeTest, OnlyTheLeadingRowsHandleCounts) {
  // The block makes no text, so only "SELECT 1" remains.
  EXPECT_EQ(translate("{fn ostrelda_rows_handle(17)}SELECT 1"), "SELECT 1");
  EXPECT_EQ(rows->m_uRowsHandle, 17u);
  // The leading blank is trimmed before the check, so the block still counts as first; blanks
  // inside the parentheses are allowed, and the largest unsigned 64-bit value is accepted.
  EXPECT_EQ(translate(" {fn OSTRELDA_ROWS_HANDLE( 18446744073709551615 )}x"), "x");
  EXPECT_EQ(rows->m_uRowsHandle, 18446744073709551615u);
  // A rows handle written by the caller after the boundary's changes nothing.
  EXPECT_EQ(translate("{fn ostrelda_rows_handle(5)}{fn ostrelda_rows_handle(3)}SELECT 1"), "SELECT 1");
  // The second block comes after the first one, not at the start, so the first value stays.
  EXPECT_EQ(rows->m_uRowsHandle, 5u);
  EXPECT_EQ(translate("SELECT {fn ostrelda_rows_handle(3)}1"), "SELECT 1");
  EXPECT_EQ(rows->m_uRowsHandle, 0u);
  // After nativesql the handle is no longer first, so it is ignored and the field stays 0.
  EXPECT_EQ(translate("{fn ostrelda_nativesql}{fn ostrelda_rows_handle(3)}1"), "1");
  EXPECT_EQ(rows->m_uRowsHandle, 0u);
}

// Send-only, receive-only and the file exporter take effect only when the connection's connect
// function is 2; otherwise the blocks produce no text and set nothing.
TEST_F(EscapeTest, BulkSessionScopesTakeEffectOnlyOnBulkSessions) {
  EXPECT_EQ(translate("{fn ostrelda_provide(request_scope_send_only)}SELECT 1"), "SELECT 1");
  EXPECT_FALSE(rows->m_bSendOnly);
  EXPECT_EQ(translate("{fn ostrelda_provide(request_scope_receive_only)}"), "");
  EXPECT_FALSE(rows->m_bReceiveOnly);
  // On a connection of the default kind the exporter request is dropped without an error.
  EXPECT_EQ(translate("{fn ostrelda_set_file_exporter(SELECT * FROM t)}SELECT 1"), "SELECT 1");
  EXPECT_FALSE(rows->m_fileExporter);

  // Connect function 2 makes the same blocks set their fields.
  ConnectionTestAccess::params(*con).M_uConnectFunction = 2;
  EXPECT_EQ(translate("{fn ostrelda_provide(request_scope_send_only)}SELECT 1"), "SELECT 1");
  EXPECT_TRUE(rows->m_bSendOnly);
  EXPECT_EQ(translate("{fn ostrelda_provide(request_scope_receive_only)}"), "");
  EXPECT_TRUE(rows->m_bReceiveOnly);
  // With no manager known for the query, the exporter request fails, quoting the argument with its
  // blanks trimmed.
  EXPECT_EQ(translate("{fn ostrelda_set_file_exporter( SELECT a, b FROM t )}"),
            "ERROR: Escape function OSTRELDA_SET_FILE_EXPORTER is unable to retrieve the BrimDrainManager "
            "associated with the query 'SELECT a, b FROM t'");
}

// An exporter that writes nothing: only its identity is looked at.
class NullExporter final : public fileExporter {
 public:
  // Every method succeeds without doing anything; the test compares only pointers.
  Error close() override { return Error(); }
  Error exportRecord(std::span<const sql::Value>, int64_t, bool) override { return Error(); }
  std::string String() const override { return "null exporter"; }
};

// With connect function 3, only an exporter lent to the connection under the same key is taken; a
// registered job, a loan of another kind and a loan under another key are all passed over.
TEST_F(EscapeTest, DataSessionTakesOnlyTheExporterLentUnderItsKey) {
  ConnectionTestAccess::params(*con).M_uConnectFunction = 3;
  // The argument is the key the lent exporter must carry.
  const std::string sEscape = "{fn ostrelda_set_file_exporter(export7)}";
  const std::string sMissing =
      "ERROR: Escape function OSTRELDA_SET_FILE_EXPORTER is unable to retrieve the BrimDrainManager associated "
      "with the query 'export7'";
  // The path is only recorded; this test never writes to it.
  const std::string sPath = ::testing::TempDir() + "escape_test_export.csv";
  // A job registered in the session's own map lends nothing: only a lent exporter counts.
  ConnectionTestAccess::bulkJobs(*con)["export7"] = std::shared_ptr<brimDrainManager>();
  // A job entry, even one holding no manager, does not lend an exporter.
  EXPECT_EQ(translate(sEscape), sMissing);
  // Nor does a loan of another kind, or an exporter lent under another key.
  struct OtherLoan : sessionLoan {};
  // A loan of another type is ignored.
  con->lend(std::make_shared<OtherLoan>());
  EXPECT_EQ(translate(sEscape), sMissing);
  auto exporter = std::make_shared<NullExporter>();
  // An exporter lent under "export8" does not answer to the key "export7".
  con->lend(std::make_shared<lentFileExporter>("export8", exporter, 1, sPath));
  EXPECT_EQ(translate(sEscape), sMissing);
  // A failed lookup leaves the request without an exporter.
  EXPECT_FALSE(rows->m_fileExporter);
  // The key lent: the request writes into the lent exporter's file.
  con->lend(std::make_shared<lentFileExporter>("export7", exporter, 1, sPath));
  // Several loans are now held; the one with the matching key is found among them, and the block
  // produces no text.
  EXPECT_EQ(translate(sEscape), "");
  // The request holds the same exporter object that was lent, along with its type and path.
  EXPECT_EQ(rows->m_fileExporter, exporter);
  EXPECT_EQ(rows->m_nFileExporterType, 1);
  EXPECT_EQ(rows->m_sExportPathName, sPath);
  // Blanks around the argument do not count.
  EXPECT_EQ(translate("{fn ostrelda_set_file_exporter(  export7\t)}x"), "x");
  // The key is compared after the blanks and the tab around it are dropped.
  EXPECT_EQ(rows->m_fileExporter, exporter);
  // Literals and quoted names inside an argument keep their parentheses, braces and commas.
  const std::string sArgument = R"q(SELECT a, 'x)}y,''' AS b FROM t WHERE c = "{)")q";
  // The key is the full query, literals included, so the argument must be read whole, with its
  // quoted parentheses, braces and commas, to match.
  con->lend(std::make_shared<lentFileExporter>(sArgument, exporter, 1, sPath));
  EXPECT_EQ(translate("{fn ostrelda_set_file_exporter(" + sArgument + ")}"), "");
  EXPECT_EQ(rows->m_fileExporter, exporter);
  // Removes the path in case anything wrote to it.
  std::remove(sPath.c_str());
}

// On an export partition with connect function 2 and send-only set, the final bytes set by
// setExportRequestTail are copied without being read as SQL, and the text is not trimmed.
TEST_F(EscapeTest, RawTailOfAnExportDataRequestIsNotInterpreted) {
  ConnectionTestAccess::params(*con).M_sPartition = "export";
  ConnectionTestAccess::params(*con).M_uConnectFunction = 2;
  // The tail is the last eight bytes of each text.
  con->setExportRequestTail(8);
  // Eight bytes holding a line feed, a brace, both quote kinds, a CR and a dash: each would change
  // the scan if read as SQL.
  const std::string sTail("\n{'\"}\r-@", 8);
  // The tail comes through untouched after the blocks, though it holds "{'".
  EXPECT_EQ(translate("{fn ostrelda_provide(request_scope_send_only)}{fn ostrelda_rpo(E)}" + sTail),
            sTail);
  // Text before the tail is still scanned, so its line feed becomes CR, while the leading blank
  // stays because nothing is trimmed.
  EXPECT_EQ(translate(" {fn ostrelda_provide(request_scope_send_only)}SELECT 1\n" + sTail),
            " SELECT 1\r" + sTail);  // no trimming on an export session
  // Without send-only the tail is ordinary text.
  EXPECT_THAT(translate("SELECT 1" + sTail), HasSubstr("ERROR: Unrecognized escape syntax {'"));
  // A character that straddles the start of the tail makes it ordinary text.
  EXPECT_EQ(translate("{fn ostrelda_provide(request_scope_send_only)}\xE2\x82" "\x82" "1234567"),
            "\xE2\x82\x82" "1234567");
  // The tail's first byte belongs to a multi-byte character begun before it, so the whole text is
  // read as SQL and its line feed becomes CR.
  EXPECT_EQ(translate("{fn ostrelda_provide(request_scope_send_only)}ab\xE2" "\x82\x82\n34567"),
            "ab\xE2\x82\x82\r34567");
  // The same after a long stretch of text and literals, walked in windows.
  const std::string sLong = "SELECT 'a\n' FROM t WHERE x = 'y'\n" + std::string(150, 'x') + "\xC3\xA9";
  // A long run of text and literals before the tail, walked in windows, must still give the same
  // result as the short texts.
  const std::string sSendOnly = "{fn ostrelda_provide(request_scope_send_only)}";
  std::string sLongOut = sLong;
  // Only the line feed after the literal 'y' is outside a literal, so only it becomes CR; the one
  // inside 'a\n' stays.
  sLongOut[sLong.find("'y'\n") + 3] = '\r';
  EXPECT_EQ(translate(sSendOnly + sLong + sTail), sLongOut + sTail);
  // One byte shorter, the tail starts on the last byte of the final multi-byte character, so the
  // whole text is read as SQL and the "{'" inside it fails.
  EXPECT_THAT(translate(sSendOnly + sLong + sTail.substr(1)), HasSubstr("ERROR: Unrecognized escape syntax {'"));
}

// Each type text must give the expected type code, interval digits, byte count, precision and
// scale. A bare TIMESTAMP gets scale 6, a bare interval gets 2 digits and a seconds scale of 6,
// and DECIMAL without arguments gets zero precision and scale.
TEST_F(EscapeTest, DeclaredParameterTypes) {
  struct TypeCase {
    const char* sType;
    uint16_t uCode;
    uint16_t uDigits;
    uint64_t uBytes;
    uint8_t uPrecision;
    uint8_t uScale;
  };
  const std::vector<TypeCase> aCases = {
      {"VARCHAR(100)", 448, 0, 100, 0, 0},
      {"DECIMAL(18,4)", 484, 0, 0, 18, 4},
      {"DECIMAL(10, 2)", 484, 0, 0, 10, 2},
      {"DECIMAL", 484, 0, 0, 0, 0},
      {"TIMESTAMP", 764, 0, 0, 0, 6},
      {"TIMESTAMP(0)", 764, 0, 0, 0, 0},
      {"TIMESTAMP(3) WITH TIME ZONE", 772, 0, 0, 0, 3},
      {"INTERVAL DAY(4) TO SECOND(2)", 800, 4, 0, 0, 2},
      {"INTERVAL DAY TO SECOND", 800, 2, 0, 0, 6},
      {"INTERVAL SECOND(4,3)", 824, 4, 0, 0, 3},
      {"INTERVAL SECOND", 824, 2, 0, 0, 6},
      {"INTERVAL YEAR(3)", 776, 3, 0, 0, 0},
      {"INTERVAL HOUR(3) TO MINUTE", 808, 3, 0, 0, 0},
      {"INTERVAL MINUTE(4) TO SECOND", 820, 4, 0, 0, 6},
      {"PERIOD (DATE)", 832, 0, 0, 0, 0},
      {"PERIOD(TIMESTAMP(3))", 844, 0, 0, 0, 3},
      {"PERIOD (TIME(2) WITH TIME ZONE)", 840, 0, 0, 0, 2},
      {"CHAR(5)", 452, 0, 5, 0, 0},
      {"BYTE", 692, 0, 0, 0, 0},
      {"JSON(16776192)", 880, 0, 16776192, 0, 0},
      {"DATASET STORAGE FORMAT CSV", 516, 0, 0, 0, 0},
      {"LONG VARCHAR", 456, 0, 0, 0, 0},
      {"LOCATOR(CLOB)", 424, 0, 0, 0, 0},
      {"XML AS LOCATOR", 860, 0, 0, 0, 0},
      {"INTEGER", 496, 0, 0, 0, 0},
  };
  for (const TypeCase& c : aCases) {
    // ASSERT stops the loop at the first failure, because the lines after it read from the map.
    ASSERT_EQ(translate(std::string("{fn ostrelda_parameter(2, ") + c.sType + ")}INSERT"), "INSERT") << c.sType;
    ASSERT_TRUE(rows->m_mapParameterDataTypes) << c.sType;
    // The parameter index given in the text, 2, is the map key.
    const escParamDataTypeMetadata& md = rows->m_mapParameterDataTypes->at(2);
    EXPECT_EQ(md.m_uCookedDataType, c.uCode) << c.sType;
    EXPECT_EQ(md.m_uIntervalDigits, c.uDigits) << c.sType;
    EXPECT_EQ(md.m_uByteCount, c.uBytes) << c.sType;
    EXPECT_EQ(md.m_uPrecision, c.uPrecision) << c.sType;
    EXPECT_EQ(md.m_uScale, c.uScale) << c.sType;
  }

  // Indexes may be negative, and "+2" is the same key as 2, so three declarations leave two
  // entries.
  EXPECT_EQ(translate("{fn ostrelda_parameter(2, INTEGER)}{fn ostrelda_parameter(-1, CHAR(3))}"
                      "{fn ostrelda_parameter(+2, VARCHAR(9))}x"),
            "x");
  ASSERT_EQ(rows->m_mapParameterDataTypes->size(), 2u);
  // The later VARCHAR(9) replaces INTEGER under key 2.
  EXPECT_EQ(rows->m_mapParameterDataTypes->at(2).m_uCookedDataType, 448);  // the later declaration wins
  EXPECT_EQ(rows->m_mapParameterDataTypes->at(-1).m_uByteCount, 3u);

  // A text without a declaration leaves the map unset, since translate starts new settings.
  EXPECT_EQ(translate("SELECT 1"), "SELECT 1");
  EXPECT_FALSE(rows->m_mapParameterDataTypes);  // absent until a declaration

  // Type names must be in upper case, a character set clause is refused, and the index must be an
  // integer within range; a missing type fails as an argument-count error.
  EXPECT_TABLE({
      {"{fn ostrelda_parameter(1, varchar(10))}",
       "ERROR: Invalid data type 'varchar' (parameter index 1) for escape function OSTRELDA_PARAMETER"},
      {"{fn ostrelda_parameter(1, VARCHAR(100) CHARACTER SET UNICODE)}",
       "ERROR: Invalid data type 'VARCHAR CHARACTER SET UNICODE' (parameter index 1) for escape function "
       "OSTRELDA_PARAMETER"},
      {"{fn ostrelda_parameter(x, INTEGER)}", "ERROR: Invalid parameter index x for escape function OSTRELDA_PARAMETER"},
      {"{fn ostrelda_parameter(99999999999, INTEGER)}",
       "ERROR: Invalid parameter index 99999999999 for escape function OSTRELDA_PARAMETER"},
      {"{fn ostrelda_parameter(1)}",
       "ERROR: Escape function ostrelda_parameter expected 2 argument(s) but 1 argument(s) were provided"},
  });
  // The index error has a cause chained to it, like the number errors above.
  EXPECT_THAT(translate("{fn ostrelda_parameter(x, INTEGER)}"), HasSubstr("Invalid parameter index"));
  EXPECT_THAT(err.text(), HasSubstr("\nCaused by "));
}

// A plain character-by-character scanner for texts whose fn blocks name no
// function of the table, to check the scanner's window walk against.
std::string referenceScan(std::string_view sIn) {
  // Trims first, as the driver does, so the scan starts and ends on the same characters.
  std::string_view in = trimEscapeSpace(sIn);
  std::string out;
  // One open brace block: whether it is a call, the current parenthesis depth and how many
  // top-level pairs it has closed.
  struct Block {
    bool bCall;
    int nDepth = 0;
    int nPairs = 0;
  };
  std::vector<Block> aStack;
  // State 0 is plain text, 1 a line comment, 2 a block comment, 3 a single-quoted literal, 4 a
  // double-quoted literal and 5 a pass-thru region.
  int nState = 0;
  size_t i = 0;
  auto at = [&](std::string_view t) { return in.substr(i).starts_with(t); };
  // Matches the keyword case-insensitively after the brace and needs at least one white-space
  // character after it. For "{T\t" with "t", n reaches 2 and the tab makes it 3. For "{ts " with
  // "t", the "s" stops n at 2, so it returns 0 and "ts" is tried next.
  auto clause = [&](std::string_view sKeyword) -> size_t {  // length of "{kw" + white space, or 0
    // Too short to hold the brace, the keyword and one blank, so it cannot match.
    if (in.size() - i < sKeyword.size() + 2) return 0;
    for (size_t k = 0; k < sKeyword.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(in[i + 1 + k])) != sKeyword[k]) return 0;
    size_t n = 1 + sKeyword.size();
    while (i + n < in.size() && std::string_view(" \t\r\n\f").find(in[i + n]) != std::string_view::npos) ++n;
    // Returns 0 when no white space follows the keyword.
    return n > 1 + sKeyword.size() ? n : 0;
  };
  while (i < in.size()) {
    const char c = in[i];
    // Only plain text and line comments turn line ends into CR, one CR for each CR or LF, which
    // also ends a line comment.
    if ((nState == 0 || nState == 1) && (c == '\n' || c == '\r')) {
      out += '\r';
      ++i;
      nState = 0;
      continue;
    }
    // Each rule opens or closes a state from the one it applies in. A doubled quote inside a
    // literal closes it and opens it again at once, which copies both quotes.
    const std::pair<int, std::string_view> aRules[] = {{0, "'"}, {3, "'"}, {0, "\""}, {4, "\""}, {0, "--"},
                                                       {0, "/*"}, {2, "*/"}, {0, "@BEGIN_PASS_THRU"},
                                                       {5, "@END_PASS_THRU"}};
    // The state each rule in aRules leads to, in the same order.
    const int anNext[] = {3, 0, 4, 0, 1, 2, 0, 5, 0};
    bool bRule = false;
    // The first rule that matches wins.
    for (size_t r = 0; r < 9 && !bRule; ++r) {
      if (nState == aRules[r].first && at(aRules[r].second)) {
        out += aRules[r].second;
        i += aRules[r].second.size();
        nState = anNext[r];
        bRule = true;
      }
    }
    if (bRule) continue;
    // Tries the keywords in order and copies the clause's replacement text.
    if (nState == 0 && c == '{') {
      const std::pair<std::string_view, std::string_view> aClauses[] = {
          {"d", "date "}, {"t", "time "}, {"ts", "timestamp "}, {"fn", ""}, {"oj", ""}, {"call", "call "},
          {"escape", "escape "}};
      size_t n = 0;
      for (const auto& [sKeyword, sReplace] : aClauses) {
        if ((n = clause(sKeyword)) != 0) {
          out += sReplace;
          aStack.push_back({sKeyword == "call"});
          break;
        }
      }
      // The message repeats the rest of the text from the brace, as the driver's does.
      if (n == 0) return "ERROR: Unrecognized escape syntax " + std::string(in.substr(i));
      i += n;
      continue;
    }
    // A closing brace with no open block is unexpected; one that leaves a parenthesis open fails.
    if (nState == 0 && c == '}') {
      ++i;
      if (aStack.empty()) return "ERROR: Unexpected escape syntax character }";
      const Block b = aStack.back();
      aStack.pop_back();
      if (b.nDepth > 0) return "ERROR: Too many open parentheses inside escape syntax";
      // A call with no closed pair loses its trailing semicolons and gets "()", matching "{call
      // p;;}" giving "call p()".
      if (b.bCall && b.nPairs == 0) {
        while (!out.empty() && out.back() == ';') out.pop_back();
        out += "()";
      }
      continue;
    }
    // Parentheses count only in plain text inside a block, so one inside a literal or comment is
    // ignored.
    if (nState == 0 && !aStack.empty()) {
      Block& b = aStack.back();
      if (c == '(') {
        // A second pair at depth 0 fails: after "(x)" in "{fn f(x)(y)}", nPairs is 1 and the next
        // "(" is refused.
        if (b.nDepth == 0 && b.nPairs > 0) return "ERROR: Too many pairs of parentheses inside escape syntax";
        ++b.nDepth;
      } else if (c == ')') {
        // Going from depth 1 to 0 closes a pair; going from 0 to -1, as the first ")" in "{fn
        // f)(x}" does, fails.
        if (b.nDepth-- == 1) ++b.nPairs;
        if (b.nDepth < 0) return "ERROR: Too many close parentheses inside escape syntax";
      }
    }
    // Copies one character as decodeRune measures it, so a multi-byte character is copied in one
    // step.
    const size_t n = decodeRune(in.substr(i)).uByteCount;
    out += in.substr(i, n);
    i += n;
  }
  // A block still open at the end means a closing brace is missing.
  if (!aStack.empty()) return "ERROR: Missing escape syntax character }";
  return out;
}

// Random texts built from small pieces must translate exactly as referenceScan does, error
// messages included, across both byte classifications.
TEST_F(EscapeTest, ScannerAgreesWithAPlainCharacterWalk) {
  const std::vector<std::string_view> aPieces = {
      "'", "\"", "-", "--", "/", "/*", "*/", "*", "@", "@BEGIN_PASS_THRU", "@END_PASS_THRU", "\n", "\r", "\r\n",
      "{d ", "{T\t", "{ts ", "{fn zz", "{oj ", "{call p", "{escape ", "{x", "}", "(", ")", ",", ";", " ", "a",
      "SELECT x FROM t WHERE y = 1 AND z IN (1, 2, 3) ", "\xC3\xA9", "\xE2\x82\xAC", "\xFF", "\xE2\x82", "{", "\t"};
  // A fixed seed makes every run build the same 4000 texts, so a failure can be repeated.
  uint64_t uSeed = 88172645463325252ull;
  // Three xorshift steps on a 64-bit state give the next pseudo-random number.
  auto next = [&uSeed] {
    uSeed ^= uSeed << 13;
    uSeed ^= uSeed >> 7;
    uSeed ^= uSeed << 17;
    return uSeed;
  };
  int nLongTranslations = 0;
  for (int nCase = 0; nCase < 4000; ++nCase) {
    // Every third text uses the portable byte classification; the setting is cleared after the
    // loop.
    setPortableEscapeScan(nCase % 3 == 0);  // both byte classifications
    std::string sText;
    // Between 1 and 120 pieces per text.
    const size_t nPieces = 1 + next() % 120;
    // Most texts favour plain text and literals, as SQL does.
    const bool bPlain = nCase % 2 == 0;
    for (size_t k = 0; k < nPieces; ++k) {
      const uint64_t r = next();
      // In plain-leaning texts nine picks in ten are whole phrases, so some texts grow long enough
      // to cross the scanner's windows.
      if (bPlain && r % 10 != 0) {
        // One phrase in three is a literal holding a line feed and braces, which must stay as
        // written.
        sText += (r >> 8) % 3 == 0 ? "'lit\neral {x}' " : "SELECT x, y FROM t WHERE z = 1 ";
      } else {
        sText += aPieces[(r >> 8) % aPieces.size()];
      }
    }
    const std::string sOut = translate(sText);
    // Stops at the first difference and prints the text that caused it.
    ASSERT_EQ(sOut, referenceScan(sText)) << "text: " << sText;
    if (!sOut.starts_with("ERROR: ") && sOut.size() > 200) ++nLongTranslations;
  }
  setPortableEscapeScan(false);
  // Makes sure the random texts do not all end in errors, so the long-text path is really
  // exercised.
  EXPECT_GT(nLongTranslations, 500);  // not all errors: about a sixth are long translations
}

// Upper-casing reaches non-ASCII letters and keeps an invalid byte. Trimming removes Unicode white
// space at both ends but stops at an invalid byte or a cut-off multi-byte sequence.
TEST_F(EscapeTest, UnicodeTextHelpers) {
  EXPECT_EQ(toUpperEscapeText("abc\xC3\xA9\xFFz"), "ABC\xC3\x89\xFFZ");
  EXPECT_EQ(trimEscapeSpace(" \t\xE3\x80\x80x y\xC2\x85\n"), "x y");
  EXPECT_EQ(trimEscapeSpace("\xFF "), "\xFF");
  EXPECT_EQ(trimEscapeSpace("x\xE2\x80"), "x\xE2\x80");
}

// ---- docs/escapes.md held to the tables -----------------------------------

// The cells of the table rows ("| `x` | ... |") under the heading that begins
// with sHeading, up to the next heading; "\|" stands for a bar inside a cell
// and the backticks around a whole cell are dropped.
std::vector<std::vector<std::string>> pageTable(std::string_view sHeading) {
  // The page's directory comes from the OST_DOCS_DIR macro set for the build.
  std::ifstream in(OST_DOCS_DIR "/escapes.md");
  EXPECT_TRUE(in.good()) << "cannot read " OST_DOCS_DIR "/escapes.md";
  std::vector<std::vector<std::string>> rows;
  bool bIn = false;
  for (std::string sLine; std::getline(in, sLine);) {
    if (sLine.starts_with("#")) {
      // Any line that starts with "#" is a heading; the part after its first space decides whether
      // its table is read. Without a space, find gives npos and npos + 1 is 0, so the whole line
      // is compared.
      bIn = sLine.substr(sLine.find(' ') + 1).starts_with(sHeading);
      continue;
    }
    // Only rows whose first cell starts with a backtick count, which skips the header and
    // separator rows.
    if (!bIn || !sLine.starts_with("| `")) continue;
    std::vector<std::string> cells;
    std::string sCell;
    for (size_t i = 1; i < sLine.size(); ++i) {
      // An escaped bar becomes part of the cell, not a cell boundary.
      if (sLine[i] == '\\' && i + 1 < sLine.size() && sLine[i + 1] == '|') {
        sCell += '|';
        ++i;
      } else if (sLine[i] == '|') {
        // Trims blanks and drops backticks only when they surround the whole cell, so "`a` or `b`"
        // keeps its backticks.
        const size_t b = sCell.find_first_not_of(' ');
        sCell = b == std::string::npos ? "" : sCell.substr(b, sCell.find_last_not_of(' ') - b + 1);
        if (sCell.size() >= 2 && sCell.front() == '`' && sCell.back() == '`' &&
            sCell.find('`', 1) == sCell.size() - 1) {
          sCell = sCell.substr(1, sCell.size() - 2);
        }
        // A cell is kept only when a bar ends it.
        cells.push_back(sCell);
        sCell.clear();
      } else {
        sCell += sLine[i];
      }
    }
    rows.push_back(cells);
  }
  // An empty result means a heading's wording changed, which would otherwise let the checks pass
  // with nothing checked.
  EXPECT_FALSE(rows.empty()) << "no table under " << sHeading;
  return rows;
}

// The accepted argument counts of a row as the page writes them: "0", "2",
// "0 or 1".
std::string argCountText(const EscapeFunctionRow& row) {
  // Copies the counts in use and sorts them, so {1, 0} gives "0 or 1".
  std::vector<int> an(row.anArgCounts, row.anArgCounts + row.nArgCountsUsed);
  std::sort(an.begin(), an.end());
  std::string s;
  for (int n : an) s += (s.empty() ? "" : " or ") + std::to_string(n);
  return s;
}

// Each clause row's example must contain "{" plus the keyword and a blank, and must translate to
// the third column. Each scalar row must match the code's table in name, order and argument
// counts, and its example must translate as shown; CONVERT type rows must translate likewise.
TEST_F(EscapeTest, PageClausesAndScalarFunctionsTranslateAsShown) {
  for (const auto& cells : pageTable("Clauses and literals")) {
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_THAT(cells[1], HasSubstr("{" + cells[0] + " ")) << cells[1];
    EXPECT_EQ(translate(cells[1]), cells[2]);
  }
  const auto aPage = pageTable("Scalar functions");
  const auto aRows = standardEscapeRows();
  std::vector<std::string> asPage, asCode;
  for (const auto& cells : aPage) asPage.push_back(cells[0]);
  for (const EscapeFunctionRow& row : aRows) asCode.emplace_back(row.sName);
  // The names must match one for one, in the same order, as the code lists them.
  EXPECT_EQ(asPage, asCode) << "one row per scalar function, in table order";
  for (size_t i = 0; i < aRows.size() && i < aPage.size(); ++i) {
    const auto& cells = aPage[i];
    ASSERT_EQ(cells.size(), 4u);
    // A row with a different name is skipped, since its failure is already reported by the
    // comparison above and would only add noise.
    if (cells[0] != aRows[i].sName) continue;
    EXPECT_EQ(cells[1], argCountText(aRows[i])) << cells[0];
    EXPECT_THAT(cells[2], StartsWith("{fn " + cells[0])) << cells[2];
    EXPECT_EQ(translate(cells[2]), cells[3]);
  }
  for (const auto& cells : pageTable("`CONVERT` types")) {
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_EQ(translate(cells[1]), cells[2]);
  }
}

// The page's function rows must match the code's table in name and order, use lower-case names,
// show an argument count the code accepts and use only the listed words in the other columns.
// Provide keywords and parameter types are held to the code the same way.
TEST_F(EscapeTest, PageListsEveryDriverFunctionKeywordAndTypeOfTheCode) {
  // {fn name} or {fn name(arguments)}: the name in the code's table, the arguments in a number it accepts.
  const auto aPage = pageTable("The functions");
  const auto aRows = driverEscapeRows();
  std::vector<std::string> asPage, asCode;
  for (const auto& cells : aPage) {
    const std::string& sCall = cells[0];
    EXPECT_TRUE(sCall.starts_with("{fn ") && sCall.ends_with("}")) << sCall;
    // The name runs from after "{fn " to the "(" or, with none, to before "}". For "{fn
    // ostrelda_rpo(S)}" the "(" is at 16, so 12 characters give "ostrelda_rpo", upper-cased to
    // compare with the code.
    asPage.push_back(toUpperEscapeText(sCall.substr(4, std::min(sCall.find('('), sCall.size() - 1) - 4)));
  }
  for (const EscapeFunctionRow& row : aRows) asCode.emplace_back(row.sName);
  EXPECT_EQ(asPage, asCode) << "one row per driver function, in table order";
  for (size_t i = 0; i < aRows.size() && i < aPage.size(); ++i) {
    const auto& cells = aPage[i];
    ASSERT_EQ(cells.size(), 5u) << cells[0];
    if (asPage[i] != aRows[i].sName) continue;
    const std::string sCall = cells[0];
    const size_t uParen = sCall.find('(');
    const std::string sName = sCall.substr(4, (uParen == std::string::npos ? sCall.size() - 1 : uParen) - 4);
    EXPECT_TRUE(std::none_of(sName.begin(), sName.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        << "the page writes names in lower case: " << sName;
    // Parentheses mean one argument, and each comma at depth 1 adds one, so "{fn
    // ostrelda_parameter(2, INTEGER)}" counts 2.
    int nArgs = uParen == std::string::npos ? 0 : 1;
    for (int nDepth = 0; char c : sCall) {
      nDepth += c == '(' ? 1 : c == ')' ? -1 : 0;
      if (c == ',' && nDepth == 1) ++nArgs;
    }
    // A row whose first count is -1 is not checked for its argument number.
    if (aRows[i].anArgCounts[0] != -1) {
      EXPECT_EQ(nArgs, aRows[i].anArgCounts[0]) << sCall;
    }
    // The argument column holds a dash exactly when the function takes no arguments.
    EXPECT_EQ(cells[1] == "—", aRows[i].anArgCounts[0] == 0) << sCall << ": the argument column";
    EXPECT_THAT((std::vector<std::string>{"text", "nothing", "after", "by keyword"}), ::testing::Contains(cells[2]))
        << sCall;
    EXPECT_THAT((std::vector<std::string>{"request", "connection", "—", "by keyword"}), ::testing::Contains(cells[3]))
        << sCall;
  }

  asPage.clear();
  asCode.clear();
  // Each keyword row must say whether it answers with text or nothing, and the keywords must match
  // the code's list in order.
  for (const auto& cells : pageTable("`ostrelda_provide` keywords")) {
    asPage.push_back(cells[0]);
    EXPECT_THAT((std::vector<std::string>{"text", "nothing"}), ::testing::Contains(cells[1])) << cells[0];
  }
  for (std::string_view s : provideKeywords()) asCode.emplace_back(s);
  EXPECT_EQ(asPage, asCode) << "one row per ostrelda_provide keyword, in table order";

  // A type's second column: the bind letter of the one kind of value it takes.
  const std::map<DeclaredValueKind, std::string> takes = {{DeclaredValueKind::Integer, "L"},
                                                          {DeclaredValueKind::ByteArray, "B"},
                                                          {DeclaredValueKind::Locator, "`B`, no NULL"},
                                                          {DeclaredValueKind::Text, "S"}};
  asPage.clear();
  asCode.clear();
  for (const auto& cells : pageTable("`ostrelda_parameter` types")) {
    asPage.push_back(cells[0]);
    // Every type on the page must be accepted under index 1, leaving no text.
    EXPECT_EQ(translate("{fn ostrelda_parameter(1, " + cells[0] + ")}"), "") << cells[0];
    ASSERT_EQ(cells.size(), 3u) << cells[0];
    // The type's bind letter is found from its code through declaredValueKind and must match the
    // page's second column.
    EXPECT_EQ(cells[1], takes.at(declaredValueKind(escapeParameterTypeCode(cells[0])))) << cells[0];
  }
  for (std::string_view s : declaredParameterTypeNames()) asCode.emplace_back(s);
  // The types must match the code's list of names, in the same order.
  EXPECT_EQ(asPage, asCode) << "one row per ostrelda_parameter type, in table order";
}

}  // namespace
}  // namespace ostrelda
