// The bulk load's hooks in the request path: the job's view of the
// application request, the execute, the commit hook and the data-session
// request.
#include "driver/request/BrimFillHooks.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/Logging.h"
#include "base/Text.h"
#include "driver/protocol/Errors.h"
#include "driver/request/BatchValues.h"
#include "driver/request/BindParcels.h"
#include "driver/request/BindValues.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

namespace {

constexpr uint16_t kTypeInteger = 496;

BrimFillFactory& factorySlot() {
  static BrimFillFactory factory;
  return factory;
}

// The rows of one execute converted with the batch rules (one row is a
// batch of one).
class BoundBrimFillRows final : public BrimFillRows {
 public:
  explicit BoundBrimFillRows(BoundBatch batch) : m_batch(std::move(batch)) {}

  size_t rowCount() const override { return m_batch.nRows; }
  size_t valueCount(size_t) const override { return m_batch.nColumns; }
  Cell cell(size_t iRow, size_t iValue) const override {
    const BindValue& v = m_batch.row(iRow)[iValue];
    if (!v.m_bPresent) return Cell{};
    const bindMetadata& md = m_batch.aMetadata[iValue];
    return Cell{true, md.m_uCookedDataType, md.m_uByteCount};
  }
  uint64_t rowParcelBytes(size_t iRow, std::span<const BrimFillField> aUsing) const override {
    m_aScratch.resize(aUsing.size() + 1);
    loadRow(iRow, aUsing, 0, m_aScratch.data());
    return bindRowSize(kDataForm, m_aScratch);
  }

  // Row iRow as it travels: NULLs described by their USING field, then the RowNumber.
  void loadRow(size_t iRow, std::span<const BrimFillField> aUsing, int32_t nRowNumber, BindValue* pOut) const {
    const std::span<const BindValue> row = m_batch.row(iRow);
    for (size_t i = 0; i < aUsing.size(); ++i) {
      pOut[i] = row[i].m_bPresent ? row[i] : BindValue::null(aUsing[i].uType, aUsing[i].uByteCount);
    }
    pOut[aUsing.size()] = BindValue::number(kTypeInteger, uint32_t(nRowNumber), 4);
  }

  static constexpr BindParcelForm kDataForm{false, false, false};

 private:
  BoundBatch m_batch;
  mutable std::vector<BindValue> m_aScratch;
};

BrimFillColumn columnOf(const columnMetadata& md) {
  BrimFillColumn c;
  c.M_sName = md.M_sName;
  c.M_sTypeName = md.M_sTypeName;
  c.M_sDatabaseName = md.M_sDatabaseName;
  c.M_sObjectName = md.M_sObjectName;
  c.M_uCookedDataType = md.M_uCookedDataType;
  c.M_uByteCount = md.M_uByteCount;
  c.M_uPrecision = md.M_uPrecision;
  c.M_uScale = md.M_uScale;
  return c;
}

std::shared_ptr<brimFillManager> storedJob(const ostreldaConnection& c, const std::string& sKey) {
  const auto it = c.m_mapRequestToManager.find(sKey);
  if (it == c.m_mapRequestToManager.end()) return nullptr;
  const auto* pp = std::get_if<std::shared_ptr<brimFillManager>>(&it->second);
  return pp != nullptr ? *pp : nullptr;
}

}  // namespace

void registerBrimFillFactory(BrimFillFactory factory) { factorySlot() = std::move(factory); }

uint64_t brimFillRowRoom(const ostreldaConnection& con) {
  const uint64_t uLimit = std::min(con.m_config.M_uMaxRequestSizeInBytes, con.m_params.M_uMaxMessageBodySize);
  const uint64_t uReserve = MessageBuilder::parcelSize(2);
  return uLimit > uReserve ? uLimit - uReserve : 0;
}

BrimFillRequest makeBrimFillRequest(OstreldaRows& rows) {
  ostreldaConnection& c = rows.con();
  BrimFillRequest req;
  req.pAppCon = &c;
  req.sNativeSQL = rows.m_sNativeSQL;
  req.bWantSIP = rows.m_bWantSIP;
  req.bSendSIP = rows.m_bSendSIP;
  req.bTryBrimFill = rows.m_bTryBrimFill;
  req.uSessions = rows.m_uSessions;
  req.bIsGoverned = rows.m_bIsGoverned;
  req.bManageErrorTables = rows.m_bManageErrorTables;
  req.uErrorQueryCount = rows.m_uErrorQueryCount;
  req.uErrorQueryInterval = rows.m_uErrorQueryInterval;
  req.sErrorTable1Suffix = rows.m_sErrorTable1Suffix;
  req.sErrorTable2Suffix = rows.m_sErrorTable2Suffix;
  req.sErrorTableDatabase = rows.m_sErrorTableDatabase;
  // The prepared rows convert the values of every execute.
  auto pPrepared = std::make_shared<std::shared_ptr<OstreldaRows>>();
  req.prepare = [pCon = &c, sText = rows.m_sNativeSQL, pPrepared](const sql::ContextPtr& ctx) -> Result<BrimFillPrepared> {
    ostreldaStatement stmt(pCon, "{fn ostrelda_rpo(S)}{fn ostrelda_fake_result_sets_off}" + sText);
    Result<std::shared_ptr<OstreldaRows>> r = newOstreldaRows(stmt, ctx, {}, true);
    if (!r) return r.error();
    OstreldaRows& p = **r;
    BrimFillPrepared out;
    out.uActivityType = p.m_uActivityType;
    for (const columnMetadata& md : p.m_aParamMetadata) out.aParams.push_back(columnOf(md));
    Error errNext = p.NextResultSet();
    if (!errNext) {
      out.bSecondStatement = true;
    } else if (!sql::IsEndOfData(errNext)) {
      (void)p.Close();
      return errNext;
    }
    if (Error errClose = p.Close()) return errClose;
    // Values are described as for requests without statement information
    // and never deferred.
    p.m_bSendSIP = false;
    p.m_bUseLOB = false;
    *pPrepared = std::move(r).value();
    return out;
  };
  req.convertRows = [pPrepared](std::vector<sql::Value>& aBindValues) -> Result<std::unique_ptr<BrimFillRows>> {
    if (!*pPrepared) return Error::make("The bulk load has no prepared request");
    OstreldaRows& p = **pPrepared;
    if (isBatch(aBindValues)) {
      Result<BoundBatch> batch = validateBatchValues(p, aBindValues);
      if (!batch) return batch.error();
      return std::unique_ptr<BrimFillRows>(new BoundBrimFillRows(std::move(batch).value()));
    }
    Result<BoundRow> row = validateBindValues(p, aBindValues);
    if (!row) return row.error();
    BoundBatch one;
    one.nColumns = row->aValues.size();
    one.nRows = 1;
    one.aValues = std::move(row->aValues);
    one.aMetadata = std::move(row->aMetadata);
    return std::unique_ptr<BrimFillRows>(new BoundBrimFillRows(std::move(one)));
  };
  return req;
}

Result<bool> runBrimFillInsert(OstreldaRows& rows, std::vector<sql::Value>& aBindValues, const sql::ContextPtr& ctx) {
  ostreldaConnection& c = rows.con();
  if (!factorySlot()) return c.makeDriverError(Error(), "Bulk load is not available in this build");
  if (rows.m_fileImporter) {
    // Nothing is sent: a load fed from a file must never end as an empty load.
    return c.makeDriverError(Error(), "Bulk load from CSV files is not available in this build");
  }
  const std::string sKey = trimSpace(rows.m_sNativeSQL);
  std::shared_ptr<brimFillManager> job = storedJob(c, sKey);
  if (!job || job->hadWarningsAtNew() || !job->isConnected()) {
    auto [pNew, err] = factorySlot()(makeBrimFillRequest(rows), ctx);
    if (err) {
      if (pNew) (void)pNew->closeBrimFill();
      return err;
    }
    pNew->setWarningsAtNew(!pNew->getWarnings().empty());
    if (job) (void)job->closeBrimFill();
    c.m_mapRequestToManager[sKey] = pNew;
    job = std::move(pNew);
    OST_DEBUG_LOG(c.logMask(), "bflManager={} key={} {}", fmt::ptr(job.get()), sKey, rows.String());
  }
  if (job->hadWarningsAtNew()) return false;
  c.m_mapRequestToErrors.erase(rows.m_sNativeSQL);
  job->setWarnings({});
  if (Error err = job->executeInsert(&rows.m_uActivityCount, aBindValues, ctx)) return err;
  if (!job->getWarningsAtTypeCast().empty()) return false;
  rows.m_bFreedSpool = true;
  return true;
}

bool isRollbackRequest(std::string_view sText) {
  std::string s = trimSpace(sText);
  if (!s.empty() && s.back() == ';') s = trimSpace(std::string_view(s).substr(0, s.size() - 1));
  std::string sWords;
  bool bBlank = false;
  for (char ch : s) {
    if (std::isspace(static_cast<unsigned char>(ch)) != 0) {
      bBlank = true;
      continue;
    }
    if (bBlank && !sWords.empty()) sWords += ' ';
    bBlank = false;
    sWords += char(std::toupper(static_cast<unsigned char>(ch)));
  }
  return sWords == "ABORT" || sWords == "ROLLBACK" || sWords == "ROLLBACK WORK";
}

Error runBrimFillCommitHook(OstreldaRows& rows, const sql::ContextPtr& ctx) {
  ostreldaConnection& c = rows.con();
  // The jobs may close or replace map entries while they end: walk a copy.
  std::vector<std::shared_ptr<brimFillManager>> aJobs;
  for (const auto& [sKey, manager] : c.m_mapRequestToManager) {
    if (const auto* pp = std::get_if<std::shared_ptr<brimFillManager>>(&manager)) aJobs.push_back(*pp);
  }
  const bool bRollback = isRollbackRequest(rows.m_sNativeSQL);
  Error err;
  for (const std::shared_ptr<brimFillManager>& job : aJobs) {
    const bool bCommit = rows.m_bCommitRequest && !rows.m_bBypassTxCommands && !job->alreadyAutoCommitted() &&
                         !job->saveErrorsAndWarnings();
    // A job that is not loading has nothing to end; its warnings (a try-mode
    // refusal) stay readable.
    if ((!bCommit && !bRollback) || !job->isConnected() || !job->brimfilling()) continue;
    c.m_mapRequestToErrors.erase(rows.m_sNativeSQL);
    job->setWarnings({});
    err = chainErrors(err, bCommit ? job->endBrimFill(ctx) : job->rollbackBrimFill(ctx));
  }
  return err;
}

Error executeBrimFillData(OstreldaRows& rows, const BrimFillDataRequest& req) {
  ostreldaConnection& c = rows.con();
  const auto* pRows = dynamic_cast<const BoundBrimFillRows*>(req.pRows);
  if (pRows == nullptr || req.aRow.size() != req.aRowNumber.size()) {
    return c.makeDriverError(Error(), "A BrimFill data session was given rows of an unknown form");
  }
  const size_t nPerRow = req.aUsing.size() + 1;
  std::vector<bindMetadata> aMetadata(nPerRow);
  for (size_t i = 0; i < nPerRow; ++i) {
    bindMetadata& md = aMetadata[i];
    if (i < req.aUsing.size()) {
      md.m_uCookedDataType = req.aUsing[i].uType;
      md.m_uByteCount = req.aUsing[i].uByteCount;
      md.m_uPrecision = req.aUsing[i].uPrecision;
      md.m_uScale = req.aUsing[i].uScale;
    } else {
      md.m_uCookedDataType = kTypeInteger;
      md.m_uByteCount = 4;
    }
    md.m_uNullableDataType = uint16_t(md.m_uCookedDataType | 1);
  }
  const uint64_t uRoom = brimFillRowRoom(c);
  std::vector<BindValue> aValues;
  aValues.reserve(std::min<size_t>(req.aRow.size(), 4096) * nPerRow);
  uint64_t uUsed = 0;
  size_t nRows = 0;
  for (; nRows < req.aRow.size(); ++nRows) {
    aValues.resize((nRows + 1) * nPerRow);
    BindValue* pRow = aValues.data() + nRows * nPerRow;
    pRows->loadRow(req.aRow[nRows], req.aUsing, req.aRowNumber[nRows], pRow);
    const uint64_t uBytes = bindRowSize(BoundBrimFillRows::kDataForm, std::span<const BindValue>(pRow, nPerRow));
    if (uBytes > uRoom - std::min(uRoom, uUsed)) {
      if (nRows == 0) {
        return c.makeDriverError(Error(),
                                 "Cannot BrimFill the row with RowNumber {}: its {} bytes do not fit one request of "
                                 "at most {} bytes of row data",
                                 req.aRowNumber[0], uBytes, uRoom);
      }
      aValues.resize(nRows * nPerRow);
      break;
    }
    uUsed += uBytes;
  }
  if (req.pnCarried != nullptr) *req.pnCarried = nRows;
  return rows.executeSQLRequest(nullptr, aValues, aMetadata, nRows);
}

}  // namespace ostrelda
