// The bulk-export job (BrimDrain): the SELECT statements of one application
// request exported in numbered blocks that several data sessions fetch side
// by side.
//
// newBrimDrainManager prepares the request on the application connection and
// qualifies it: every statement must be a SELECT (532, in try mode warning
// 534) whose columns all have export types (533 / 535). The job always comes
// back, with an error or with warnings that say the request runs the ordinary
// way. executeSelect opens the sessions (a control session and N data
// sessions, see BulkSessions.h; zero sessions is refused before anything
// begins), runs BEGIN BRIMDRAIN and the SELECT on the control session and
// receives the first round of blocks. The reader (the control rows' Next)
// reads the blocks in block order; one round of block requests stays
// outstanding ahead of it.
//
// Guarantees beyond the plain protocol:
//   - a block is read whole before the next block request goes out on its
//     session (a request that falls due earlier waits until the reader has
//     finished that session's block);
//   - empty blocks never end the read: the end of data comes only after the
//     last block of every session;
//   - closing collects any block answer still owed and cancels a block read
//     part-way before END BRIMDRAIN and the logoffs, so every session ends
//     in step; closing twice, or a job never connected, does nothing;
//   - every exchange of the job's sessions has the application request's
//     time limit (request_timeout): an answer held past it ends the call
//     with the timeout error and closes that session;
//   - the rows of every block are read under the context the application
//     reads the export under (readUnder): once a cancel has ended it, no
//     Continue of a block goes out, and a cancel waits for one being
//     written, as for the rows of any result set (an export into files,
//     which reads its blocks within the request, under the request's
//     context: BrimDrainCSV.h).
// The job holds at most one block answer per data session. It runs on the
// thread of the caller that drives the application connection and takes no
// locks. A request that also names an export file is run by the variant of
// BrimDrainCSV.h, which writes every block into files instead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "driver/request/BrimDrainHook.h"
#include "driver/request/ColumnMetadata.h"
#include "driver/request/BrimManagers.h"
#include "framework/Value.h"

namespace ostrelda {

class OstreldaRows;
class ostreldaConnection;

// Activity type of a SELECT, the one statement a bulk export runs.
inline constexpr uint16_t kActivitySelect = 1;
// Activity type of a statement the database exports without spool.
inline constexpr uint16_t kActivityBrimDrainNoSpool = 196;
// Database error of a receive in no-spool mode: the session has no more blocks.
inline constexpr int64_t kErrorNoMoreBlocks = 9112;
// Block count of a statement exported without spool (2^63 - 2).
inline constexpr uint64_t kNoSpoolBlockCount = 9223372036854775806ull;

// True for the cooked data types a column of an exported statement may have.
bool isOstreldaTypeSupported(uint16_t uCookedDataType);

// The block selector: spool 8 bytes (statement number, block number), no
// spool 4 bytes (statement number), big-endian.
std::string blockSelector(bool bNoSpool, uint32_t uStmtNumber, uint64_t uBlkNumber);

// The factory the request unit calls (registered by startupBrimDrain).
BrimDrainCreated newBrimDrainManager(const std::shared_ptr<OstreldaRows>& appRows, const sql::ContextPtr& ctx);

class brimDrainManagerBase : public brimDrainManager {
 public:
  explicit brimDrainManagerBase(std::shared_ptr<OstreldaRows> appRows);
  ~brimDrainManagerBase() override;

  // "bdrManager=0x... key=TEXT ROWS".
  virtual std::string String() const;

  // Prepares the request and qualifies each statement.
  virtual Error construct(const sql::ContextPtr& ctx);

  // ---- brimDrainManager ----
  Error closeBrimDrain(const sql::ContextPtr& ctx) override;
  void abandonOwedAnswers() override { m_bAbandonOwedAnswers = true; }
  bool hadWarningsAtNew() const override { return m_bWarningsAtNew; }
  void setWarningsAtNew(bool b) override { m_bWarningsAtNew = b; }
  const std::vector<std::string>& getWarnings() const override { return m_asWarnings; }
  void setWarnings(std::vector<std::string> as) override { m_asWarnings = std::move(as); }
  void setFileExportPath(std::string s) override { m_sExportPathName = std::move(s); }
  bool isConnected() const override { return m_bConnected; }
  const ostreldaConnection* getControlSession() const override {
    return m_bConnected ? m_controlSession.get() : nullptr;
  }
  Error executeSelect(std::vector<sql::Value> aBindValues, const sql::ContextPtr& ctx) override;
  std::shared_ptr<OstreldaRows> getAppRows() const override { return m_appRows; }
  std::shared_ptr<OstreldaRows> getControlRows() const override { return m_controlRows; }
  void readUnder(const sql::ContextPtr& ctx) override;
  void copyColMDToControlRows() override;
  Error nextExportResultSet(const sql::ContextPtr& ctx) override;
  bool hasNextExportStatement() const override;
  Error nextExportRow(std::span<sql::Value> dest) override;
  bool directRecordsAllowed() const override;
  Error nextExportRecord(const DecodePlan*& pPlan, std::span<const uint8_t>& abyRow) override;
  OstreldaRows* exportRowsBeingRead() override;

  // ---- the steps (public for tests) ----
  Error connectBrimDrain(const sql::ContextPtr& ctx);
  Result<uint32_t> getSessionsCount(uint32_t uRequested, const sql::ContextPtr& ctx);
  Error beginBrimDrain(std::vector<sql::Value> aBindValues, const sql::ContextPtr& ctx);
  void initStatementBlock();
  void initBindMetadata();
  Error requestResults(const sql::ContextPtr& ctx);
  Error receiveResults(const sql::ContextPtr& ctx);
  Error endBrimDrain(const sql::ContextPtr& ctx);
  OstreldaRows* getBrimDrainRows();
  OstreldaRows* getNextBrimDrainRows();
  int getBrimDrainRowsIndex() const { return m_nBrimDrainRowsIndex; }
  uint32_t getStatementNumber() const { return m_uStmtNumber; }
  uint64_t getBlkCount() const { return m_uBlkCount; }
  uint64_t getBlkNumberReceive() const { return m_uBlkNumberReceive; }
  size_t dataSessionCount() const { return m_brimdrainCon.size(); }

 protected:
  // A refusal of column i (from 1) that this kind of job adds before the
  // export types are checked: an error in require and try mode alike.
  virtual Error refuseColumn(const columnMetadata& c, size_t iColumn) const;
  // n of the request and receive rounds.
  size_t roundWidth() const;
  // The control rows describe the current statement as the prepare did.
  Error checkStatementDescription() const;
  // The start of the blocks of the statement the control rows are at: its
  // facts and description taken, its first round requested and received,
  // its second requested.
  Error startStatementBlocks(const sql::ContextPtr& ctx);

 private:
  // True when data session i holds no block or has read its block whole.
  bool blockDone(size_t i) const;
  // Sends the block request of session i now when its block is done, else
  // keeps it until the block is.
  Error sendOrKeepBlockRequest(size_t i, std::string sSelector, const sql::ContextPtr& ctx);
  Error sendBlockRequest(size_t i, const std::string& sSelector, const sql::ContextPtr& ctx);
  // Sends the kept request of session i once its block is done.
  Error flushKeptRequest(size_t i, const sql::ContextPtr& ctx);
  // The reader's walk over the blocks in block order: readRow(rows) takes
  // the next row of the current block (Next or nextRecord) or says the end
  // of data; a block read whole lets its session's next request go out.
  template <class ReadRow>
  Error nextExport(ReadRow&& readRow);
  // Require mode: err; try mode: the warning is kept and there is no error.
  Error refuse(const Error& err, std::string sWarning);
  Error execOnControl(const sql::ContextPtr& ctx, std::string_view sText);

 protected:
  // Fields, in declared order (sessions before the rows that use them, so
  // that rows go first when the job ends).
  std::shared_ptr<OstreldaRows> m_appRows;
  ostreldaConnection* m_appCon;
  std::vector<std::vector<columnMetadata>> m_aColumnMetadata;
  std::vector<std::vector<std::string>> m_asColumnNames;
  std::vector<std::vector<sql::ScanType>> m_atColumnScanTypes;
  int m_nColumnMetadataIndex = 0;
  std::shared_ptr<ostreldaConnection> m_controlSession;
  std::vector<std::shared_ptr<ostreldaConnection>> m_brimdrainCon;
  std::shared_ptr<OstreldaRows> m_controlRows;
  std::vector<std::shared_ptr<OstreldaRows>> m_brimdrainRows;
  std::vector<bool> m_brimdrainRowsSkip;
  // Per data session: a block request sent whose answer is not yet read, and
  // a block request that waits for the session's block to be read whole.
  std::vector<bool> m_abAwaiting;
  // The request was cancelled or timed out: the close drops a data session
  // that still owes an answer rather than wait for it.
  bool m_bAbandonOwedAnswers = false;
  std::vector<std::optional<std::string>> m_asKeptRequest;
  // The context the application reads the rows under (null until the
  // cursor gives it), which every block's rows are read under.
  sql::ContextPtr m_ctxReading;
  std::vector<sql::Value> m_aBindMetadata;
  int m_nBrimDrainRowsIndex = 0;
  std::vector<std::string> m_asWarnings;
  bool m_bWarningsAtNew = false;
  std::string m_sBeginBrimDrain;
  std::string m_sSelectStmt;
  bool m_bConnected = false;
  bool m_bBrimdraining = false;
  bool m_noSpoolEnabled = false;
  // No data session has DEBUG lines due: rows go over as record bytes.
  bool m_bDirectRecords = false;
  uint32_t m_uStmtNumber = 0;
  uint64_t m_uBlkNumberSend = 1;
  uint64_t m_uBlkNumberReceive = 1;
  uint64_t m_uBlkCount = 0;
  std::string m_sExportPathName;
  // The text of a block's receive request.
  std::string m_sReceiveText;
  // The statement whose descriptions were last copied into which control rows.
  int m_nCopiedColumnMetadataIndex = -1;
  const OstreldaRows* m_pCopiedToRows = nullptr;
};

// Start-up step: registers newBrimDrainManager with the request unit.
void startupBrimDrain();

}  // namespace ostrelda
