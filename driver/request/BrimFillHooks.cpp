// The bulk load's hooks in the request path: the job's view of the
// application request, the execute, the commit hook and the data-session
// request.
#include "driver/request/BrimFillHooks.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <deque>
#include <string>

#include <fmt/format.h>

#include "base/Logging.h"
#include "base/Text.h"
#include "driver/protocol/Errors.h"
#include "driver/request/BatchValues.h"
#include "driver/request/BindBufferRows.h"
#include "driver/request/BindParcels.h"
#include "driver/request/BindValues.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/value/DecimalBytes.h"

namespace ostrelda {

namespace {

BrimFillFactory& factorySlot() {
  static BrimFillFactory factory;
  return factory;
}

// A bound value as a load cell.
void setCell(BrimFillCell& cell, uint16_t uType, const BindValue& v) {
  if (!v.m_bPresent) {
    cell.setNull(uType);
  } else if (v.m_nInline != 0) {
    cell.uType = uType;
    cell.bPresent = true;
    cell.nInline = v.m_nInline;
    std::memcpy(cell.abyInline, v.m_abyInline, sizeof cell.abyInline);
  } else {
    cell.setView(uType, v.m_aby);
  }
}

// The type of the load field that carries a value of type t: a value of a
// type without a field type of its own (BYTE, LONG VARCHAR, LONG VARBYTE,
// XML, JSON) travels as the text or bytes it is; every other type as itself
// (a CHAR(n) in a CHAR field of its length; a DECIMAL as its text, see
// below). A CHAR declared without a length reaches the load as its text.
uint16_t loadFieldType(uint16_t t) {
  switch (t) {
    case 456: case 484: case 852: case 880: return 448;
    case 692: case 696: return 688;
    default: return t;
  }
}

// Rows converted with the batch rules (declared parameter types, typed
// values, widening); one row is a batch of one. Each column takes the type
// of its load field; a DECIMAL its text (".75"), which the column converts.
class BoundRowSource final : public BrimFillRowSource {
 public:
  explicit BoundRowSource(BoundBatch batch) : m_batch(std::move(batch)) {
    for (size_t c = 0; c < m_batch.nColumns; ++c) {
      bindMetadata& md = m_batch.aMetadata[c];
      const uint16_t t = md.m_uCookedDataType;
      const uint16_t uField = loadFieldType(t);
      if (uField == t) continue;
      md.m_uCookedDataType = uField;
      md.m_uNullableDataType = uint16_t(uField | 1);
      for (size_t r = 0; r < m_batch.nRows; ++r) {
        BindValue& v = m_batch.aValues[r * m_batch.nColumns + c];
        if (t == 484 && v.m_bPresent) {
          std::string& s = m_asTexts.emplace_back();
          appendByteSliceWithScale(s, v.bytes(), v.m_uScale);
          v = BindValue::view(uField, asBytes(s));
        } else {
          v.m_uCookedDataType = uField;
        }
      }
    }
  }

  size_t rowCount() const override { return m_batch.nRows; }
  size_t columnCount() const override { return m_batch.nColumns; }
  void rewind() override { m_nNext = 0; }
  Error next(std::span<BrimFillCell> aRow) override {
    const std::span<const BindValue> row = m_batch.row(m_nNext++);
    for (size_t i = 0; i < row.size(); ++i) setCell(aRow[i], m_batch.aMetadata[i].m_uCookedDataType, row[i]);
    return Error();
  }

 private:
  BoundBatch m_batch;
  std::deque<std::string> m_asTexts;  // the texts of DECIMAL values (stable addresses)
  size_t m_nNext = 0;
};

// Plain values read in place: NULL, integers, doubles, texts and byte
// arrays, each column of one kind (NULLs aside). What these rows need of
// the batch rules is only the type of each kind and the length limit, so
// nothing is converted ahead: each row is read when the job asks for it.
class PlainRowSource final : public BrimFillRowSource {
 public:
  PlainRowSource(const sql::Value* pRows, const sql::Row* pBatch, size_t nRows, size_t nColumns)
      : m_pRow(pRows), m_pBatch(pBatch), m_nRows(nRows), m_nColumns(nColumns) {}

  // True when every value can be read in place (else the batch rules decide).
  static bool fits(std::span<const sql::Value> aRow, std::vector<sql::ValueKind>& aeKind) {
    if (aeKind.size() != aRow.size()) return false;
    for (size_t i = 0; i < aRow.size(); ++i) {
      const sql::Value& v = aRow[i];
      const sql::ValueKind e = v.kind();
      switch (e) {
        case sql::ValueKind::Null: continue;
        case sql::ValueKind::Int8:
        case sql::ValueKind::Int16:
        case sql::ValueKind::Int32:
        case sql::ValueKind::Int64:
        case sql::ValueKind::Double: break;
        case sql::ValueKind::Text:
          if (v.as<std::string>()->size() > kMaxPlainBytes) return false;
          break;
        case sql::ValueKind::Bytes:
          if (v.as<sql::Bytes>()->size() > kMaxPlainBytes) return false;
          break;
        case sql::ValueKind::Typed: {
          const BorrowedBytes* pb = v.typed<BorrowedBytes>();
          if (pb == nullptr || pb->aby.size() > kMaxPlainBytes) return false;
          break;
        }
        default: return false;
      }
      if (aeKind[i] == sql::ValueKind::Null) {
        aeKind[i] = e;
      } else if (aeKind[i] != e) {
        return false;
      }
    }
    return true;
  }

  size_t rowCount() const override { return m_nRows; }
  size_t columnCount() const override { return m_nColumns; }
  void rewind() override { m_nNext = 0; }
  Error next(std::span<BrimFillCell> aRow) override {
    const sql::Value* pValues = m_pBatch != nullptr ? m_pBatch[m_nNext].data() : m_pRow;
    ++m_nNext;
    for (size_t i = 0; i < m_nColumns; ++i) {
      const sql::Value& v = pValues[i];
      BrimFillCell& cell = aRow[i];
      switch (v.kind()) {
        case sql::ValueKind::Int8: cell.setNumber(756, uint8_t(*v.as<int8_t>()), 1); break;
        case sql::ValueKind::Int16: cell.setNumber(500, uint16_t(*v.as<int16_t>()), 2); break;
        case sql::ValueKind::Int32: cell.setNumber(496, uint32_t(*v.as<int32_t>()), 4); break;
        case sql::ValueKind::Int64: cell.setNumber(600, uint64_t(*v.as<int64_t>()), 8); break;
        case sql::ValueKind::Double: cell.setNumber(480, std::bit_cast<uint64_t>(*v.as<double>()), 8); break;
        case sql::ValueKind::Text: cell.setView(448, asBytes(*v.as<std::string>())); break;
        case sql::ValueKind::Bytes: cell.setView(688, *v.as<sql::Bytes>()); break;
        case sql::ValueKind::Typed: cell.setView(688, v.typed<BorrowedBytes>()->aby); break;
        default: cell.setNull(); break;
      }
    }
    return Error();
  }

  // The longest text or byte array a 2-byte length prefix carries.
  static constexpr size_t kMaxPlainBytes = 65535;

 private:
  const sql::Value* m_pRow;
  const sql::Row* m_pBatch;
  size_t m_nRows;
  size_t m_nColumns;
  size_t m_nNext = 0;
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

// A CHAR declared without a length is its text as it is: in a load it
// travels as the text (in the column's VARCHAR field), as a batch column of
// texts of different lengths does. A CHAR field of one length would refuse
// a later execute's text of another length.
void unsizedCharsAsTexts(const OstreldaRows& rows, std::vector<sql::Value>& aRow) {
  for (const auto& [p, declared] : *rows.settings().m_mapParameterDataTypes) {
    if (declared.m_uCookedDataType != 452 || declared.m_uByteCount != 0) continue;
    sql::Value& v = aRow[size_t(p - 1)];
    const OstreldaValue* pov = v.typed<OstreldaValue>();
    if (pov == nullptr) continue;
    v = pov->m_bPresent ? sql::Value(std::string(pov->m_abyValue.begin(), pov->m_abyValue.end())) : sql::Value();
  }
}

std::shared_ptr<brimFillManager> storedJob(const ostreldaConnection& c, const std::string& sKey) {
  return std::dynamic_pointer_cast<brimFillManager>(c.findBulkJob(sKey));
}

}  // namespace

void registerBrimFillFactory(BrimFillFactory factory) { factorySlot() = std::move(factory); }

Result<std::unique_ptr<BrimFillRowSource>> openBrimFillRows(OstreldaRows& p, std::vector<sql::Value>& aBindValues) {
  if (const BindBufferRows* pRaw = bindBufferRowsOf(aBindValues)) {
    if (pRaw->bPlain) return plainBindRowSource(*pRaw);
    if (Error err = decodeBindBufferRows(aBindValues)) return err;
  }
  const bool bBatch = isBatch(aBindValues);
  if (bBatch) {
    const sql::Batch& batch = *aBindValues.front().as<sql::Batch>();
    const size_t m = batch.empty() ? 0 : batch.front().size();
    std::vector<sql::ValueKind> aeKind(m, sql::ValueKind::Null);
    bool bFits = m != 0;
    for (size_t r = 0; r < batch.size() && bFits; ++r) bFits = PlainRowSource::fits(batch[r], aeKind);
    if (bFits) return std::unique_ptr<BrimFillRowSource>(new PlainRowSource(nullptr, batch.data(), batch.size(), m));
  } else {
    std::vector<sql::ValueKind> aeKind(aBindValues.size(), sql::ValueKind::Null);
    if (PlainRowSource::fits(aBindValues, aeKind)) {
      return std::unique_ptr<BrimFillRowSource>(
          new PlainRowSource(aBindValues.data(), nullptr, 1, aBindValues.size()));
    }
  }
  if (bBatch) {
    Result<BoundBatch> batch = validateBatchValues(p, aBindValues);
    if (!batch) return batch.error();
    return std::unique_ptr<BrimFillRowSource>(new BoundRowSource(std::move(batch).value()));
  }
  Result<BoundRow> row = validateBindValues(p, aBindValues);
  if (!row) return row.error();
  BoundBatch one;
  one.nColumns = row->aValues.size();
  one.nRows = 1;
  one.aValues = std::move(row->aValues);
  one.aMetadata = std::move(row->aMetadata);
  return std::unique_ptr<BrimFillRowSource>(new BoundRowSource(std::move(one)));
}

Error applyDeclaredTypesToExecute(OstreldaRows& rows, std::vector<sql::Value>& aBindValues) {
  if (Error err = decodeBindBufferRows(aBindValues)) return err;
  std::vector<bindMetadata> aMetadata;
  std::vector<BindValue> aValues;
  std::vector<bool> abView;
  const auto convert = [&](size_t uBatchRow, std::vector<sql::Value>& aRow) {
    aMetadata.assign(aRow.size(), bindMetadata());
    aValues.assign(aRow.size(), BindValue());
    if (Error err = applyDeclaredTypes(rows, uBatchRow, aRow, aMetadata, aValues, abView)) return err;
    unsizedCharsAsTexts(rows, aRow);
    return Error();
  };
  if (!isBatch(aBindValues)) return convert(0, aBindValues);
  sql::Batch& batch = *aBindValues.front().as<sql::Batch>();
  for (size_t r = 0; r < batch.size(); ++r) {
    if (Error err = convert(r + 1, batch[r])) return err;
  }
  return Error();
}

uint64_t brimFillRowRoom(const ostreldaConnection& con) {
  const uint64_t uLimit = smallerLimit(con.serverConfig().M_uMaxRequestSizeInBytes, con.params().M_uMaxMessageBodySize);
  const uint64_t uReserve = MessageBuilder::parcelSize(2);
  return uLimit > uReserve ? uLimit - uReserve : 0;
}

BrimFillRequest makeBrimFillRequest(OstreldaRows& rows) {
  ostreldaConnection& c = rows.con();
  BrimFillRequest req;
  req.pAppCon = &c;
  const OstreldaRowsSettings& set = rows.settings();
  req.sNativeSQL = set.m_sNativeSQL;
  req.bWantSIP = set.m_bWantSIP;
  req.bSendSIP = set.m_bSendSIP;
  req.bTryBrimFill = set.m_bTryBrimFill;
  req.bReadsFile = rows.csvImporter() != nullptr;
  req.uSessions = set.m_uSessions;
  req.bIsGoverned = set.m_bIsGoverned;
  req.bManageErrorTables = set.m_bManageErrorTables;
  req.uErrorQueryCount = set.m_uErrorQueryCount;
  req.uErrorQueryInterval = set.m_uErrorQueryInterval;
  req.sErrorTable1Suffix = set.m_sErrorTable1Suffix;
  req.sErrorTable2Suffix = set.m_sErrorTable2Suffix;
  req.sErrorTableDatabase = set.m_sErrorTableDatabase;
  // The prepared rows convert the values of every execute.
  auto pPrepared = std::make_shared<std::shared_ptr<OstreldaRows>>();
  req.prepare = [pCon = &c, sText = set.m_sNativeSQL, pPrepared](const sql::ContextPtr& ctx) -> Result<BrimFillPrepared> {
    // Its description, read under the request's context.
    ostreldaStatement stmt(pCon, "{fn ostrelda_rpo(S)}{fn ostrelda_fake_result_sets_off}" + sText);
    RequestEnd end;
    Result<std::shared_ptr<OstreldaRows>> r = newJobRows(stmt, ctx, true, end);
    if (!r) return r.error();
    OstreldaRows& p = **r;
    BrimFillPrepared out;
    out.uActivityType = p.statementFacts().uActivityType;
    for (const columnMetadata& md : p.parameterDescriptions()) out.aParams.push_back(columnOf(md));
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
    p.describeBindsPlainly();
    *pPrepared = std::move(r).value();
    return out;
  };
  req.openRows = [pPrepared](std::vector<sql::Value>& aBindValues) -> Result<std::unique_ptr<BrimFillRowSource>> {
    if (!*pPrepared) return Error::make("The bulk load has no prepared request");
    return openBrimFillRows(**pPrepared, aBindValues);
  };
  return req;
}

Result<bool> runBrimFillInsert(OstreldaRows& rows, std::vector<sql::Value>& aBindValues, const sql::ContextPtr& ctx) {
  ostreldaConnection& c = rows.con();
  if (!factorySlot()) return c.makeDriverError(Error(), "Bulk load is not available in this build");
  const bool bReadsFile = rows.csvImporter() != nullptr;
  // The values take this request's declared types in a copy (a request that
  // falls back to ordinary inserts converts the caller's own), before
  // anything is sent: a value its declared type refuses fails the request
  // as it fails a single row.
  std::vector<sql::Value> aDeclared;
  std::vector<sql::Value>* pValues = &aBindValues;
  if (const auto& pDeclared = rows.settings().m_mapParameterDataTypes; !bReadsFile && pDeclared && !pDeclared->empty()) {
    aDeclared = aBindValues;
    if (Error err = applyDeclaredTypesToExecute(rows, aDeclared)) return err;
    pValues = &aDeclared;
  }
  const std::string sKey = trimSpace(rows.settings().m_sNativeSQL);
  std::shared_ptr<brimFillManager> job = storedJob(c, sKey);
  if (job && job->readsFile() != bReadsFile && job->isConnected() && job->brimfilling()) {
    // A second job could not begin loading the table; this one stays as it is.
    return c.makeDriverError(Error(),
                             "A bulk load of this request text fed from {} is still loading; commit or roll back "
                             "before loading it from {}",
                             job->readsFile() ? "a CSV file" : "bound values",
                             bReadsFile ? "a CSV file" : "bound values");
  }
  if (!job || job->hadWarningsAtNew() || !job->isConnected() || job->readsFile() != bReadsFile) {
    auto [pNew, err] = factorySlot()(makeBrimFillRequest(rows), ctx);
    if (err) {
      if (pNew) (void)pNew->closeBrimFill();
      return err;
    }
    pNew->setWarningsAtNew(!pNew->getWarnings().empty());
    if (job) (void)job->closeBrimFill();
    c.registerBulkJob(sKey, pNew);
    job = std::move(pNew);
    OST_DEBUG_LOG(c.logMask(), "bflManager={} key={} file={} {}", fmt::ptr(job.get()), sKey, bReadsFile,
                  rows.String());
  }
  if (job->hadWarningsAtNew()) return false;
  c.forgetRequestErrors(rows.settings().m_sNativeSQL);
  job->setWarnings({});
  Error err;
  uint64_t uActivityCount = rows.statementFacts().uActivityCount;
  if (bReadsFile) {
    // The reader is lent for this execute only: the file closes with the request.
    job->setFileImporter(rows.csvImporter());
    std::vector<sql::Value> aNone;
    err = job->executeInsert(&uActivityCount, aNone, ctx);
    job->setFileImporter(nullptr);
  } else {
    err = job->executeInsert(&uActivityCount, *pValues, ctx);
  }
  rows.setActivityCount(uActivityCount);
  if (err) return err;
  if (!job->getWarningsAtTypeCast().empty()) return false;
  rows.noteSpoolFreed();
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
  for (const auto& [sKey, job] : c.bulkJobs()) {
    if (auto p = std::dynamic_pointer_cast<brimFillManager>(job)) aJobs.push_back(std::move(p));
  }
  const OstreldaRowsSettings& set = rows.settings();
  const bool bRollback = isRollbackRequest(set.m_sNativeSQL);
  Error err;
  for (const std::shared_ptr<brimFillManager>& job : aJobs) {
    const bool bCommit = set.m_bCommitRequest && !set.m_bBypassTxCommands && !job->alreadyAutoCommitted() &&
                         !job->saveErrorsAndWarnings();
    // A job that is not loading has nothing to end; its warnings (a try-mode
    // refusal) stay readable.
    if ((!bCommit && !bRollback) || !job->isConnected() || !job->brimfilling()) continue;
    c.forgetRequestErrors(set.m_sNativeSQL);
    job->setWarnings({});
    err = chainErrors(err, bCommit ? job->endBrimFill(ctx) : job->rollbackBrimFill(ctx));
  }
  return err;
}

}  // namespace ostrelda
