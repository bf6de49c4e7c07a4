// Bulk load (BrimFill) and bulk export (BrimDrain) managers, as the request
// unit sees them.
//
// The bulk unit makes the managers (through the factories the request unit
// takes at start-up) and the request unit registers them in the
// connection's request-to-manager map under the request text, as bulk jobs
// (driver/session/BulkJobs.h); a lookup there gives back a manager of the
// kind asked for (std::dynamic_pointer_cast). When the connection closes, a
// load manager rolls back a job that is still loading (rollbackBrimFill) and
// then closes it (closeBrimFill); an export manager calls closeBrimDrain.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "driver/session/BulkJobs.h"
#include "framework/Value.h"

namespace ostrelda {

class ostreldaConnection;
class fileImporter;

class brimFillManager : public bulkJob {
 public:
  // The manager itself.
  brimFillManager& Value() { return *this; }

  // True while the job has begun loading and has not ended.
  virtual bool brimfilling() const = 0;

  // When connected and loading: aborts the load on the server and closes the
  // job's sessions.
  virtual Error rollbackBrimFill(const sql::ContextPtr& ctx) = 0;

  // When connected: closes the extra SQL session, every data session and the
  // control session, chaining their errors with "Followed by ".
  virtual Error closeBrimFill() = 0;

  // A job still loading is rolled back, then closed; both errors chained.
  Error closeWithConnection(const sql::ContextPtr& ctx) final;

  // ---- what the request path uses (the bulk unit's job implements them;
  // the defaults describe a manager that never loads, for stand-ins) ----
  virtual bool alreadyAutoCommitted() const { return false; }
  // When connected and loading: the closing checkpoint, END LOADING, the
  // error-table report and the close of the sessions.
  virtual Error endBrimFill(const sql::ContextPtr&) { return Error(); }
  // One execute: the rows of aBindValues (one row, or one batch value); the
  // number of rows the database accepted goes to *pActivityCount.
  virtual Error executeInsert(uint64_t* pActivityCount, std::vector<sql::Value>& aBindValues,
                              const sql::ContextPtr& ctx);
  // The control session's logon sequence number while connected, else false.
  virtual bool controlSessionLSN(uint32_t&) const { return false; }
  virtual const std::vector<std::string>& getWarnings() const;
  virtual const std::vector<std::string>& getWarningsAtTypeCast() const { return getWarnings(); }
  virtual bool hadWarningsAtNew() const { return false; }
  virtual bool isBatchInsert() const { return false; }
  virtual bool isConnected() const { return false; }
  virtual bool saveErrorsAndWarnings() const { return false; }
  // A load fed from a CSV file: the request lends it the file's reader for
  // one execute (setFileImporter) and takes it back after (null).
  virtual bool readsFile() const { return false; }
  virtual void setFileImporter(std::shared_ptr<fileImporter>) {}
  virtual void setWarnings(std::vector<std::string>) {}
  virtual void setWarningsAtNew(bool) {}
};

class OstreldaRows;
struct DecodePlan;
class fileExporter;  // bulk unit

// The bulk-export job (bulk unit). The request unit drives it: newOstreldaRows
// creates it through the registered factory, runs executeSelect and hands out
// the control session's rows; those rows' cursor (Next, Columns,
// NextResultSet, Close) delegates to it. Data-session rows are owned by the
// job; the request unit only borrows them.
class brimDrainManager : public bulkJob {
 public:
  brimDrainManager& Value() { return *this; }

  // Ends a running export and closes the data sessions and the control
  // session, chaining errors with "Followed by ". Not connected: nothing.
  virtual Error closeBrimDrain(const sql::ContextPtr& ctx) = 0;
  Error closeWithConnection(const sql::ContextPtr& ctx) final { return closeBrimDrain(ctx); }
  // The job's request ended by its context (a cancel, the time limit): its
  // close does not wait for an answer that a data session still owes.
  virtual void abandonOwedAnswers() {}

  virtual bool hadWarningsAtNew() const = 0;
  virtual void setWarningsAtNew(bool bWarnings) = 0;
  virtual const std::vector<std::string>& getWarnings() const = 0;
  virtual void setWarnings(std::vector<std::string> asWarnings) = 0;
  virtual void setFileExportPath(std::string sPathName) = 0;
  virtual bool isConnected() const = 0;
  // The control session while connected, else null.
  virtual const ostreldaConnection* getControlSession() const = 0;

  // Opens the sessions, begins the export and receives the first round of
  // blocks (the second is requested).
  virtual Error executeSelect(std::vector<sql::Value> aBindValues, const sql::ContextPtr& ctx) = 0;
  virtual std::shared_ptr<OstreldaRows> getAppRows() const = 0;
  virtual std::shared_ptr<OstreldaRows> getControlRows() const = 0;

  // The cursor's part.
  // The context the application reads the export's rows under (the
  // cursor's, OstreldaRows::ReadUnder): the rows of every block, received
  // or to come, are read under it as a result set's rows are, so that a
  // cancel that ends it is one act with the Continue of a block.
  virtual void readUnder(const sql::ContextPtr& ctx) = 0;
  virtual void copyColMDToControlRows() = 0;
  virtual Error nextExportResultSet(const sql::ContextPtr& ctx) = 0;
  // True while a statement of the export follows the one being read (the
  // control rows' answer cannot tell: they hold no rows).
  virtual bool hasNextExportStatement() const = 0;
  // The next row of the export into dest, or the end-of-data signal once
  // every block of the current statement is read.
  virtual Error nextExportRow(std::span<sql::Value> dest) = 0;
  // True when the rows may be handed over as record bytes: nextExportRecord
  // then gives what nextExportRow would, without building values.
  virtual bool directRecordsAllowed() const { return false; }
  // The next row's record bytes and the plan that reads them, straight from
  // the data session's block (valid until the next call), or the end-of-data
  // signal as nextExportRow. Only called when directRecordsAllowed().
  virtual Error nextExportRecord(const DecodePlan*& /*pPlan*/, std::span<const uint8_t>& /*abyRow*/) {
    return Error::make("The rows of this bulk export are read with Next");
  }
  // The data session's rows whose block is being read (the export's next
  // rows are theirs), or null when none is. Only when directRecordsAllowed().
  virtual OstreldaRows* exportRowsBeingRead() { return nullptr; }
};

// What a bulk export into files lends each of its data sessions for the
// blocks of one statement: the file's exporter, type and path, and the key
// the job names it by (a word of its own, never the application's text, so
// that no SQL travels inside an escape). A receive request on that session
// naming the same key ({fn ostrelda_set_file_exporter(KEY)}) writes its rows
// through this exporter. The data session keeps no map entry of the job: the
// job is handed nothing but the exporter, so closing the session never
// reaches the application connection's jobs. The session keeps it as its
// loan (ostreldaConnection::loan).
struct lentFileExporter final : sessionLoan {
  lentFileExporter(std::string key, std::shared_ptr<fileExporter> exporterLent, int nType, std::string path)
      : sKey(std::move(key)), exporter(std::move(exporterLent)), nFileExporterType(nType), sPath(std::move(path)) {}

  std::string sKey;
  std::shared_ptr<fileExporter> exporter;
  int nFileExporterType = 0;
  std::string sPath;
};

}  // namespace ostrelda
