// The bulk export into CSV files: a bulk-export request that also names an
// export file ({fn ostrelda_write_csv(PATH)}).
//
// The job is the ordinary one (BrimDrain.h) with its sessions, statements and
// block requests; what changes is where a block's rows go. executeSelect runs
// the whole export: statement k (from 0) goes to the file of
// getExportFilePathName(PATH, k) (out.csv, out_1.csv, ...), which begins with
// a header record of the statement's column names and then holds the rows of
// all its blocks in block order; a statement without blocks leaves a file
// with its header only. Per statement the block requests of one round go out
// first and their answers are read next, round after round; each data
// session writes the rows of the block it receives into the file, through
// the exporter the job lends that session for the statement under a key of
// the job's own (the session shares no map of jobs with the application
// connection, so closing it never reaches another job of the application,
// and the application's SQL never travels inside the receive request's
// escape). The files hold the rows the ordinary cursor gives.
//
// Construction refuses a request whose field quote equals its field
// separator (550) and a VARBYTE, BYTE or LONG VARBYTE column (533 in require
// and try mode alike); the other columns are qualified as the ordinary job
// does. A file that cannot be created ends and closes the job. Every write
// error, the flush and close of each file included, fails the export: a
// full disk never leaves a short file reported as complete. An export that
// an exchange of the job cuts short (a cancel, the time limit, a lost
// connection, the database's failure) says in its error's first line which
// file it left incomplete and how many whole rows that file holds (see
// incompleteExportFileError); the files before it are whole, and no file
// after it is made. A data session reads its block under the request's
// context, as a CSV export of an ordinary session reads its response: once
// a cancel has ended it, no Continue of the block goes out (a cancel waits
// for one being written), and the file holds the rows of the messages
// received. After the export the application's cursor reads no rows
// (they are in the files).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/bulk/BrimDrain.h"

namespace ostrelda {

class fileExporter;

class brimDrainManagerCSV final : public brimDrainManagerBase {
 public:
  explicit brimDrainManagerCSV(std::shared_ptr<OstreldaRows> appRows);
  ~brimDrainManagerCSV() override;

  // "bdrCSVManager=0x... key=TEXT ROWS".
  std::string String() const override;

  Error construct(const sql::ContextPtr& ctx) override;
  Error executeSelect(std::vector<sql::Value> aBindValues, const sql::ContextPtr& ctx) override;
  Error nextExportResultSet(const sql::ContextPtr& ctx) override;
  // Always the end of data: the rows went to the files.
  Error nextExportRow(std::span<sql::Value> dest) override;
  // The blocks go into files: nothing is handed over as records.
  bool directRecordsAllowed() const override { return false; }

  // Writes one statement after the other until the last is written.
  Error writeExportedData(const sql::ContextPtr& ctx);

 protected:
  Error refuseColumn(const columnMetadata& c, size_t iColumn) const override;

 private:
  // One statement into its file; the end-of-data signal after the last.
  Error exportStatement(const sql::ContextPtr& ctx);
  // Requests and receives the statement's blocks round by round.
  Error receiveStatementBlocks(const sql::ContextPtr& ctx);
  // Lends the current exporter to every data session, or takes it back.
  void lendExporter(bool bLend);

  std::shared_ptr<fileExporter> m_fileExporter;
  // The key the receive requests name the lent exporter by.
  std::string m_sExporterKey;
};

}  // namespace ostrelda
