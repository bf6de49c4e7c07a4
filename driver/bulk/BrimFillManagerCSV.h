// A bulk load fed from a CSV file.
//
// The job of BrimFillManager.h, with its sessions, BEGIN LOADING, rounds,
// error tables, end, abort and close, whose rows come from the request's
// file reader instead of bound values. Every field of the file is a VARCHAR
// text (or NULL), so every USING field is a VARCHAR cast of its target column
// (getOstreldaTypeCast), chosen once at construction from the columns alone;
// the data sessions describe every row with those fields.
//
// The request lends its reader before each execute (setFileImporter) and
// takes it back after (setFileImporter(nullptr)); the job never keeps a file
// open between requests. One execute reads the whole file segment by segment
// (a segment: at most the connection's max_message_body bytes of fields and
// 16383 records, the header not counted), deals each segment's records
// round-robin over the data sessions, continuing where the previous segment
// stopped, and sends them in rounds before the next segment is read, so
// memory is bounded by one segment. The end of the request's context is
// noticed between segments and fails the execute.
//
// Each row carries a RowNumber: the execute's first row number less one
// plus the record's number in the file (the header is record 1), so the
// refused rows of error table 1 name their records ("Record N of file F").
// A file that cannot be read or parsed ends the execute with error 543 whose
// cause names the record; a record whose field count differs from the
// INSERT's parameters is error 513. A failure after BEGIN LOADING is handled
// as for bound rows: in autocommit mode the load is rolled back before the
// error returns, otherwise the job is marked failed and the next commit rolls
// it back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/bulk/BrimFillManager.h"
#include "driver/bulk/BrimFillTypes.h"
#include "driver/bulk/FileImporter.h"

namespace ostrelda {

class brimFillManagerCSV final : public brimFillManagerBase {
 public:
  using brimFillManagerBase::brimFillManagerBase;

  bool readsFile() const override { return true; }
  void setFileImporter(std::shared_ptr<fileImporter> importer) override { m_fileImporter = std::move(importer); }
  // Reads the lent file whole; aBindValues must be empty.
  Error executeInsert(uint64_t* pActivityCount, std::vector<sql::Value>& aBindValues,
                      const sql::ContextPtr& ctx) override;

  // True while a reader is lent (tests of its hand-back).
  bool holdsFileImporter() const { return m_fileImporter != nullptr; }

 protected:
  Error chooseColumnTypes() override;

 private:
  // The next segment of the file into m_segment; error 543 when it cannot be read.
  Error readSegment();
  // m_segment as the rows of the data sessions (m_pSource), each with the
  // RowNumber of its record; every row is checked to fit a request.
  Error prepareSegment(int32_t nRowNumberBase);

  std::shared_ptr<fileImporter> m_fileImporter;
  batchSegment m_segment;
  std::vector<int32_t> m_anRowNumber;  // of the segment's records
};

// The VARCHAR cast of a target column for a CSV-fed load: the cast text and
// its length, the field's bytes added to uRowSize, and for a column of
// another type than text the length as the text limit (chooseUsingType); or
// a refusal (510) with an empty cast. nColumn counts from 1.
struct VarCharCast {
  std::string sCast;
  uint64_t uLength = 0;
  uint64_t uTextLimit = 0;
  std::string sRefusal;
};
VarCharCast getOstreldaTypeCast(int nColumn, const BrimFillColumn& column, uint64_t& uRowSize, bool bSmallRows);

}  // namespace ostrelda
