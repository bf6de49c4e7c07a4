// The settings of one request: the record that escape translation fills.
//
// A rows object carries one request; most of its options start from the
// connection parameters when the object is made and may then be changed, for
// this request only, by driver escape functions inside the request text while
// toNativeSQL scans it. The scan is the only writer: once it has filled the
// record, the rows object keeps it as it is, and everyone else reads it
// through OstreldaRows::settings() (const). What changes while the request
// runs (its exporter, its bulk export job, the time limit of later
// exchanges) lives on the rows object itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace ostrelda {

class fileExporter;     // CSV export of result sets (bulk unit)

// A parameter type declared by {fn ostrelda_parameter(n, TYPE)}.
struct escParamDataTypeMetadata {
  uint16_t m_uCookedDataType = 0;  // data-type code
  uint16_t m_uIntervalDigits = 0;  // leading-field digits of an interval type
  uint64_t m_uByteCount = 0;       // declared length of a character, byte, JSON or dataset type
  uint8_t m_uPrecision = 0;        // precision of DECIMAL
  uint8_t m_uScale = 0;            // fractional-second digits or DECIMAL scale
};

struct OstreldaRowsSettings {
  bool m_bFakeResultSets = false;
  bool m_bSendRunStartupParcel = false;
  bool m_bColumnName = false;
  bool m_bPOSIXlt = false;
  std::string m_sNativeSQL;
  uint32_t m_uRequestTimeout = 0;  // seconds, 0 = no limit
  uint64_t m_uRowsHandle = 0;      // 0 = none
  uint8_t m_byRPO = 'B';
  uint8_t m_byLOBSelect = 'I';
  uint8_t m_byCLOBTranslate = 'L';
  uint8_t m_byAGKR = 0;  // 0 = not requested
  bool m_bFailFast = false;
  bool m_bUntrusted = false;
  bool m_bUseLOB = false;
  bool m_bWantSIP = false;
  bool m_bSendSIP = false;
  bool m_bWantBigRows = false;
  // Absent until the first declaration of the request.
  std::unique_ptr<std::map<int, escParamDataTypeMetadata>> m_mapParameterDataTypes;
  uint32_t m_uErrorQueryCount = 0;
  uint32_t m_uErrorQueryInterval = 0;
  std::string m_sErrorTable1Suffix;
  std::string m_sErrorTable2Suffix;
  std::string m_sErrorTableDatabase;
  bool m_bManageErrorTables = false;
  bool m_bGetErrors = false;
  bool m_bGetWarnings = false;
  bool m_bLSN = false;
  uint32_t m_uSessions = 0;
  bool m_bRequireBrimFill = false;
  bool m_bTryBrimFill = false;
  bool m_bRequireBrimDrain = false;
  bool m_bTryBrimDrain = false;
  bool m_bReceiveOnly = false;
  bool m_bSendOnly = false;
  std::string m_sCSVPathName;
  std::string m_sExportPathName;
  // The exporter a bulk export job lent this data-session request
  // ({fn ostrelda_set_file_exporter}); the rows start writing into it.
  std::shared_ptr<fileExporter> m_fileExporter;
  int m_nFileExporterType = 0;  // 1 = CSV
  std::string m_sFieldSeparator;
  std::string m_sFieldQuote;
  bool m_bIsGoverned = false;
  bool m_bOstreldaValues = false;
  bool m_bNoExecute = false;
  bool m_bCommitRequest = false;
  // The text asks for a commit ({fn ostrelda_commit}, or
  // {fn ostrelda_autocommit_on}, which commits what is open): the request
  // commits whatever the auto-commit switches in the same text say.
  bool m_bCommitAsked = false;
  // The text switches auto-commit on ({fn ostrelda_autocommit_on}), which
  // commits what is open, also in a request that sends nothing else.
  bool m_bAutoCommitSwitchedOn = false;
  bool m_bBypassTxCommands = false;
  // The request is a transaction command whose caller says what became of
  // it: the library's own (the BT before a request, the commit after it) or
  // the program's rollback ({fn ostrelda_rollback}).
  bool m_bOwnTxCommand = false;
};

}  // namespace ostrelda
