// The CSV file reader and writer: the format's edge cases as tables, segment
// cuts, parse errors with their record and line, bounded records, write
// errors, and a writer-to-reader round trip over random records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/bulk/FileExporterCSV.h"
#include "driver/bulk/FileImporterCSV.h"
#include "driver/value/OstreldaValue.h"

namespace ostrelda {
namespace {

using Field = std::optional<std::string>;  // nullopt: NULL
using Record = std::vector<Field>;
// kNull marks an absent field (NULL). It differs from "", which is present but empty text.
const Field kNull = std::nullopt;

// TempDir makes a fresh directory under gtest's temp dir for one test and removes it, with every
// file in it, on destruction. file writes a file there and returns its path, and path only builds
// a path.
class TempDir {
 public:
  TempDir() {
    std::string s = ::testing::TempDir() + "csv_test.XXXXXX";
    // mkdtemp rewrites the XXXXXX in the buffer in place, so s then holds the made name. On
    // failure, a fixed name is kept instead.
    m_sPath = mkdtemp(s.data()) != nullptr ? s : ::testing::TempDir() + "csv_test.unmade";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if the removal fails.
    std::filesystem::remove_all(m_sPath, ec);
  }
  std::string file(const std::string& sName, const std::string& sContent) const {
    const std::string sPath = m_sPath + "/" + sName;
    // The temporary ofstream is flushed and closed at the end of this statement, so the content is
    // on disk before the path is returned. Binary mode keeps CR bytes as given.
    std::ofstream(sPath, std::ios::binary) << sContent;
    return sPath;
  }
  std::string path(const std::string& sName) const { return m_sPath + "/" + sName; }

 private:
  std::string m_sPath;
};

std::string readFile(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turns a segment into records, mapping each field's bPresent flag to a copied text or to kNull.
std::vector<Record> records(const batchSegment& seg) {
  std::vector<Record> aRecords;
  for (size_t i = 0; i < seg.size(); ++i) {
    Record r;
    for (size_t j = 0; j < seg.fieldCount(i); ++j) {
      const importField f = seg.field(i, j);
      r.push_back(f.bPresent ? Field(std::string(f.sValue)) : kNull);
    }
    aRecords.push_back(std::move(r));
  }
  return aRecords;
}

struct ReadResult {
  std::vector<Record> aRecords;     // every data record of every segment
  std::vector<int64_t> anNumbers;   // their record numbers
  std::vector<std::string> asErrors;  // the error of each segment that had one
};

// Reads the whole file segment by segment (at most 100000 segments).
ReadResult readAll(const std::string& sPath, std::string_view sSep = ",", std::string_view sQuote = "\"",
                   uint32_t nMaxSize = 0, uint64_t uMaxRecord = kDefaultMaxRecordBytes) {
  ReadResult res;
  // EXPECT is used instead of ASSERT because gtest's ASSERT macros can only return from functions
  // returning void.
  auto imp = newFileImporter(sPath, kFileTypeCSV, sSep, sQuote, uMaxRecord);
  EXPECT_TRUE(imp.ok()) << imp.error().text();
  if (!imp.ok()) return res;
  batchSegment seg;
  for (int n = 0; n < 100000; ++n) {
    // nMaxSize is the segment byte budget and is 0 in most tests. false means not bulk loading, so
    // parse errors are gathered into the segment's error rather than ending the read.
    const Error err = (*imp)->getBatchSegment(nMaxSize, false, seg);
    if (err) res.asErrors.push_back(err.text());
    for (const Record& r : records(seg)) res.aRecords.push_back(r);
    for (size_t i = 0; i < seg.size(); ++i) res.anNumbers.push_back(seg.recordNumber(i));
    // An empty segment ends the loop, except an empty one carrying an error on the first call,
    // such as "contains no records". The next call is then still read, and after the end it gives
    // an empty segment with no error.
    if (seg.empty() && !err) break;
    if (seg.empty() && n > 0) break;
  }
  // close returns a falsy Error on success.
  EXPECT_FALSE((*imp)->close());
  return res;
}

struct ReaderCase {
  const char* pcName;
  std::string sContent;
  std::vector<Record> aExpected;
  std::string sSep = ",";
  std::string sQuote = "\"";
};

TEST(CsvReader, FormatCases) {
  // Every file starts with a header line that is not returned. An unquoted empty field is NULL
  // while "" is empty text. Empty lines are skipped, except in one column, where they are a NULL
  // record. CRs before a line end or at the data's end are dropped, but a lone CR inside a field
  // is kept. Only the first character of each setting counts, as "|;" and "!?" show.
  const std::vector<ReaderCase> aCases = {
      {"null between texts", "h1,h2,h3\na,,b\n", {{"a", kNull, "b"}}},
      {"quoted empty is empty text", "h1,h2,h3\na,\"\",b\n", {{"a", "", "b"}}},
      {"separator before line end", "h1,h2,h3\na,b,\n", {{"a", "b", kNull}}},
      {"separator at end of data", "h1,h2,h3\na,b,", {{"a", "b", kNull}}},
      {"empty first field", "h1,h2\n,b\n", {{kNull, "b"}}},
      {"CR LF", "h1,h2\r\na,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"several CRs before LF", "h1,h2\na,b\r\r\n", {{"a", "b"}}},
      {"lone CR kept", "h1,h2\na\rx,b\r\n", {{"a\rx", "b"}}},
      // CRs at the end of the data end the last line, as before LF.
      {"CR without LF ends the last line", "h1,h2\na,b\r", {{"a", "b"}}},
      {"quoted, then CR at end of data", "h\n\"a\"\r\r", {{"a"}}},
      {"separator, then CR at end of data", "h1,h2\na,\r", {{"a", kNull}}},
      {"a line of CR at end of data", "h1,h2\na,b\n\r", {{"a", "b"}}},
      {"one column, a line of CR at end of data", "h\na\n\r", {{"a"}, {kNull}}},
      {"quoted LF", "h1,h2\n\"x\ny\",b\n", {{"x\ny", "b"}}},
      {"quoted CR LF kept", "h1,h2\n\"x\r\ny\",\"b\"\r\n", {{"x\r\ny", "b"}}},
      {"doubled quotes", "h\n\"ab\"\"c\"\n\"\"\"\"\n", {{"ab\"c"}, {"\""}}},
      {"quoted separator", "h1,h2\n\"a,b\",c\n", {{"a,b", "c"}}},
      {"last line without LF", "h1,h2\na,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"quoted at end of data", "h\n\"a\"", {{"a"}}},
      {"empty lines skipped", "h1,h2\n\na,b\n\r\n\nc,d\n\n", {{"a", "b"}, {"c", "d"}}},
      {"one column with NULLs", "h\na\n\n\"\"\nb\n\r\n", {{"a"}, {kNull}, {""}, {"b"}, {kNull}}},
      {"multi-byte text", "h1,h2\n\"日本,語\",ü\n", {{"日本,語", "ü"}}},
      {"semicolon and apostrophe", "h1;h2\n'a;b''c';\"x\"\n", {{"a;b'c", "\"x\""}}, ";", "'"},
      {"multi-byte separator and quote", "a→b\nßxüyßß↑ß→ü↑\n", {{"xüyß↑", "ü↑"}}, "→", "ß"},
      {"first character of the settings", "h1|h2\n!a|b!!!|c\n", {{"a|b!", "c"}}, "|;", "!?"},
  };
  TempDir dir;
  for (const ReaderCase& c : aCases) {
    SCOPED_TRACE(c.pcName);
    const ReadResult res = readAll(dir.file("in.csv", c.sContent), c.sSep, c.sQuote);
    // The records of every segment are joined, so where segments are cut cannot change the result.
    EXPECT_EQ(res.aRecords, c.aExpected);
    EXPECT_TRUE(res.asErrors.empty()) << res.asErrors.front();
  }
}

TEST(CsvReader, RecordsNumberedInFileOrderPastEmptyLines) {
  TempDir dir;
  const ReadResult res = readAll(dir.file("in.csv", "h1,h2\n\na,b\n\"x\ny\",c\n\nd,e\n"));
  // The header is record 1. Empty lines take no number, and a quoted field over two lines is one
  // record: a,b is 2, the two-line record is 3 and d,e is 4.
  EXPECT_EQ(res.anNumbers, (std::vector<int64_t>{2, 3, 4}));
}

struct ErrorCase {
  const char* pcName;
  std::string sContent;
  std::vector<Record> aExpected;  // the records that still arrive
  std::string sError;
};

TEST(CsvReader, ParseErrorsNameRecordAndLine) {
  const std::vector<ErrorCase> aCases = {
      {"bare quote", "h1,h2\na,b\"c\nd,e\n", {{"d", "e"}},
       "1 parser errors:\nparse error in record 2; line 2: bare quote (\") in non-quoted-field"},
      {"extraneous quote", "h1,h2\n\"ab\"c,d\ne,f\n", {{"e", "f"}},
       "1 parser errors:\nparse error in record 2; line 2: extraneous quote (\") in field"},
      {"CR then text after a closing quote", "h1,h2\n\"ab\"\rc,d\ne,f\n", {{"e", "f"}},
       "1 parser errors:\nparse error in record 2; line 2: extraneous quote (\") in field"},
      {"fewer fields than the header", "h1,h2\na\nb,c\n", {{"b", "c"}},
       "1 parser errors:\nparse error in record 2; line 2: wrong number of fields in record, expected value is 2 "
       "actual value is 1"},
      {"errors chained", "h1,h2\na\nb,c\nd,e,f\n", {{"b", "c"}},
       "2 parser errors:\nparse error in record 2; line 2: wrong number of fields in record, expected value is 2 "
       "actual value is 1\nFollowed by parse error in record 4; line 4: wrong number of fields in record, expected "
       "value is 2 actual value is 3"},
      {"lines of a quoted field counted", "h1,h2\n\"a\nb\"x,c\nd,e\nf\n", {{"d", "e"}},
       "2 parser errors:\nparse error in record 2; line 3: extraneous quote (\") in field\nFollowed by parse error "
       "in record 4; line 5: wrong number of fields in record, expected value is 2 actual value is 1"},
      {"unclosed quote at end of file", "h1,h2\na,\"b\nc\n", {},
       "1 parser errors:\nparse error in record 2; line 4: extraneous quote (\") in field"},
      {"apostrophe quote named", "h1;h2\na;b'c\n", {}, "1 parser errors:\nparse error in record 2; line 2: bare quote "
       "(') in non-quoted-field"},
  };
  TempDir dir;
  for (const ErrorCase& c : aCases) {
    SCOPED_TRACE(c.pcName);
    // Cases holding a semicolon are read with ; and ' as delimiters, so the apostrophe appears in
    // their error text. All others use comma and double quote.
    const bool bSemicolon = c.sContent.find(';') != std::string::npos;
    const ReadResult res = readAll(dir.file("in.csv", c.sContent), bSemicolon ? ";" : ",", bSemicolon ? "'" : "\"");
    EXPECT_EQ(res.aRecords, c.aExpected);
    // Each case yields one segment error, however many faults are chained in it.
    ASSERT_EQ(res.asErrors.size(), 1u);
    EXPECT_EQ(res.asErrors[0], c.sError);
  }
}

TEST(CsvReader, BulkLoadStopsAtTheFirstParseError) {
  TempDir dir;
  auto imp = newFileImporter(dir.file("in.csv", "h1,h2\na,b\nc\"d,e\nf,g\n"), 1, ",", "\"");
  ASSERT_TRUE(imp.ok());
  batchSegment seg;
  // With the bulk-load flag set, the first parse error comes back alone, without the count
  // heading. The segment is marked m_bParseError and reports 0 as the last record processed.
  const Error err = (*imp)->getBatchSegment(0, true, seg);
  EXPECT_EQ(err.text(), "parse error in record 3; line 3: bare quote (\") in non-quoted-field");
  EXPECT_TRUE(seg.m_bParseError);
  EXPECT_EQ(seg.m_nLastRecordProcessed, 0);
}

TEST(CsvReader, NoRecords) {
  TempDir dir;
  // An empty file, a header alone, and a header followed by blank or CR-only lines all count as
  // holding no records.
  for (const std::string& sContent : {std::string(), std::string("h1,h2\n"), std::string("h1,h2\n\n\r\n")}) {
    const std::string sPath = dir.file("empty.csv", sContent);
    auto imp = newFileImporter(sPath, 1, ",", "\"");
    ASSERT_TRUE(imp.ok());
    batchSegment seg;
    EXPECT_EQ((*imp)->getBatchSegment(0, false, seg).text(), "the file " + sPath + " contains no records");
    // The "no records" error is not a parse error.
    EXPECT_FALSE(seg.m_bParseError);
    // After the end every call gives an empty segment without error.
    EXPECT_FALSE((*imp)->getBatchSegment(0, false, seg));
    EXPECT_TRUE(seg.empty());
  }
}

TEST(CsvReader, OpenAndSettingErrors) {
  TempDir dir;
  // A missing file fails at open with the system's message.
  EXPECT_EQ(newFileImporter(dir.path("missing.csv"), 1, ",", "\"").error().text(),
            "open " + dir.path("missing.csv") + ": No such file or directory");
  const std::string sPath = dir.file("in.csv", "h\n");
  struct Case {
    std::string sSep, sQuote, sError;
  };
  // The importer and the exporter reject the same settings with the same text: an empty setting,
  // equal separator and quote, a line break, or a first byte that does not begin a valid UTF-8
  // character.
  for (const Case& c : std::vector<Case>{{"", "\"", "the field separator is empty"},
                                         {",", "", "the field quote is empty"},
                                         {",", ",", "the field separator and the field quote must differ"},
                                         {"\n", "\"", "the field separator must not be a line break"},
                                         {",", "\r", "the field quote must not be a line break"},
                                         {"\xff", "\"", "the field separator does not begin with a valid UTF-8 character"}}) {
    EXPECT_EQ(newFileImporter(sPath, 1, c.sSep, c.sQuote).error().text(), c.sError);
    EXPECT_EQ(newFileExporter(dir.path("out.csv"), 1, c.sSep, c.sQuote).error().text(), c.sError);
  }
  auto imp = newFileImporter(sPath, 1, ",", "\"");
  ASSERT_TRUE(imp.ok());
  EXPECT_FALSE((*imp)->close());
  // The first close succeeds, and a second one returns an error.
  EXPECT_TRUE((*imp)->close());
}

TEST(CsvReader, DebugText) {
  TempDir dir;
  const std::string sPath = dir.file("in.csv", "h1;h2\na\nb;c\n");
  auto imp = newFileImporter(sPath, 1, ";", "'");
  batchSegment seg;
  // The second line has one field against the header's two, so this call returns an error.
  // String() then shows the 12-byte size, the code points of ; and ', record number 3 and one
  // error counted.
  ASSERT_TRUE((*imp)->getBatchSegment(0, false, seg));
  EXPECT_EQ((*imp)->String(), "fileImporterCSV: fileImporterBase(m_sFileName=" + sPath +
                                  " size=12 m_bBrimfilling=false) m_rFieldSeparator=59 m_rFieldQuote=39 "
                                  "m_nSegmentNumber=1 m_RecNumber=3 m_nErrorCount=1 m_errChain=<nil>");
}

TEST(CsvReader, FieldsBecomeVarcharValues) {
  TempDir dir;
  auto imp = newFileImporter(dir.file("in.csv", "h1,h2\nab,\n"), 1, ",", "\"");
  batchSegment seg;
  ASSERT_FALSE((*imp)->getBatchSegment(0, false, seg));
  // A read field becomes a value of type code 448 holding its bytes. The empty unquoted field is
  // an invalid value (NULL) of that same type.
  const OstreldaValue v = seg.value(0, 0);
  EXPECT_TRUE(v.Valid());
  EXPECT_EQ(v.CookedDataType(), 448);
  EXPECT_EQ(v.m_abyValue, (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(v.m_uByteCount, 0u);
  const OstreldaValue n = seg.value(0, 1);
  EXPECT_FALSE(n.Valid());
  EXPECT_EQ(n.CookedDataType(), 448);
}

// A stray quote reads no further than the bound, and reading goes on after it.
TEST(CsvReader, RecordSizeIsBounded) {
  TempDir dir;
  std::string sContent = "h1,h2\na,\"b\n";
  for (int i = 0; i < 1000; ++i) sContent += "c,d\n";
  // The unclosed quote in record 2 swallows the following c,d lines until the record passes 1024
  // bytes. At 4 bytes a line, that is roughly 256 lines, so between 700 and 1000 records still
  // arrive, and the last of them is intact.
  ReadResult res = readAll(dir.file("in.csv", sContent), ",", "\"", 0, 1024);
  ASSERT_EQ(res.asErrors.size(), 1u);
  // The record number is fixed, but the line where the bound is hit depends on the reads, so only
  // the text around it is matched.
  EXPECT_NE(res.asErrors[0].find("parse error in record 2; line "), std::string::npos) << res.asErrors[0];
  EXPECT_NE(res.asErrors[0].find(": record of more than 1024 bytes from line 2"), std::string::npos);
  EXPECT_GT(res.aRecords.size(), 700u);
  EXPECT_LT(res.aRecords.size(), 1000u);
  ASSERT_FALSE(res.aRecords.empty());
  EXPECT_EQ(res.aRecords.back(), (Record{"c", "d"}));

  // One unquoted line longer than the bound, then a good record.
  res = readAll(dir.file("in.csv", "h\n" + std::string(100000, 'x') + "\ny\n"), ",", "\"", 0, 4096);
  ASSERT_EQ(res.asErrors.size(), 1u);
  EXPECT_EQ(res.asErrors[0], "1 parser errors:\nparse error in record 2; line 2: record of more than 4096 bytes from line 2");
  EXPECT_EQ(res.aRecords, (std::vector<Record>{{"y"}}));

  // A doubled quote that ends right at the bound.
  res = readAll(dir.file("in.csv", "h\n\"aaaaaa\"\"b\"\nc\n"), ",", "\"", 0, 8);
  ASSERT_EQ(res.asErrors.size(), 1u);
  EXPECT_EQ(res.asErrors[0], "1 parser errors:\nparse error in record 2; line 2: record of more than 8 bytes from line 2");
  EXPECT_EQ(res.aRecords, (std::vector<Record>{{"c"}}));

  // Below the bound, long lines and fields spanning many reads arrive whole.
  const std::string sLong(300000, 'q');
  // With the default bound, a 300000-byte unquoted field and a quoted field holding an LF between
  // two such runs both span many reads, and both must arrive joined.
  res = readAll(dir.file("in.csv", "h1,h2\n" + sLong + ",\"" + sLong + "\n" + sLong + "\"\n"));
  ASSERT_EQ(res.aRecords.size(), 1u);
  EXPECT_EQ(res.aRecords[0], (Record{sLong, sLong + "\n" + sLong}));
}

// The end of the first read (64 KB) at every position of a record with
// quoted fields, a doubled quote and a CR LF inside, and of one unquoted
// record, both ending in CR LF.
TEST(CsvReader, RecordsStraddlingAReadArriveWhole) {
  const std::string sHeader = "h1,h2\n";
  const std::string sTricky = "\"a\"\"b\r\nc\",\"x\"\r\ny,z\r\n";
  TempDir dir;
  for (size_t uCut = 0; uCut <= sTricky.size(); ++uCut) {
    SCOPED_TRACE(uCut);
    // The filler line is 65530 - uCut bytes and the header is 6, so sTricky starts at offset 65536
    // - uCut and the 64 KB cut falls uCut bytes into it. uCut 0 cuts just before sTricky, and uCut
    // equal to its size cuts just after.
    const std::string sFiller = "f," + std::string(65536 - sHeader.size() - uCut - 3, 'y') + "\n";
    const ReadResult res = readAll(dir.file("in.csv", sHeader + sFiller + sTricky + "z,\n"));
    EXPECT_TRUE(res.asErrors.empty()) << res.asErrors.front();
    // The filler's second field is its y run, without "f," or the line end. The final "z," checks
    // a trailing NULL field after the cut.
    EXPECT_EQ(res.aRecords, (std::vector<Record>{{"f", sFiller.substr(2, sFiller.size() - 3)}, {"a\"b\r\nc", "x"}, {"y", "z"}, {"z", kNull}}));
  }
}

TEST(CsvReader, SegmentsCutByCount) {
  TempDir dir;
  std::string sContent = "h\n";
  for (int i = 0; i < 16390; ++i) sContent += std::to_string(i) + "\n";
  auto imp = newFileImporter(dir.file("in.csv", sContent), 1, ",", "\"");
  batchSegment seg;
  ASSERT_FALSE((*imp)->getBatchSegment(0, false, seg));
  // With no byte budget, a segment holds at most 16383 records. These are records 2 to 16384,
  // since the header is record 1, so the last processed is 16384. The second segment holds the
  // other 7, ending at 16391.
  EXPECT_EQ(seg.size(), 16383u);
  EXPECT_EQ(seg.recordNumber(0), 2);
  EXPECT_EQ(seg.m_nLastRecordProcessed, 16384);
  ASSERT_FALSE((*imp)->getBatchSegment(0, false, seg));
  EXPECT_EQ(seg.size(), 7u);
  EXPECT_EQ(seg.field(0, 0).sValue, "16383");
  EXPECT_EQ(seg.m_nLastRecordProcessed, 16391);
  ASSERT_FALSE((*imp)->getBatchSegment(0, false, seg));
  EXPECT_TRUE(seg.empty());

  // A record skipped for a parse error does not count: the first segment
  // still holds 16383 records, the last of them record 16385.
  sContent = "h\n";
  // The line for i == 99 is record 101 and is skipped. The first segment therefore runs to record
  // 16385 to hold 16383 good records and carries the error, and the second holds the remaining 6,
  // from 16386.
  for (int i = 0; i < 16390; ++i) sContent += i == 99 ? "x\"y\n" : std::to_string(i) + "\n";
  imp = newFileImporter(dir.file("in.csv", sContent), 1, ",", "\"");
  EXPECT_EQ((*imp)->getBatchSegment(0, false, seg).text(),
            "1 parser errors:\nparse error in record 101; line 101: bare quote (\") in non-quoted-field");
  EXPECT_EQ(seg.size(), 16383u);
  EXPECT_EQ(seg.recordNumber(16382), 16385);
  EXPECT_EQ(seg.m_nLastRecordProcessed, 16385);
  ASSERT_FALSE((*imp)->getBatchSegment(0, false, seg));
  EXPECT_EQ(seg.size(), 6u);
  EXPECT_EQ(seg.recordNumber(0), 16386);
}

TEST(CsvReader, SegmentsCutByBudget) {
  TempDir dir;
  // The header is longer than the budget and does not count; a record over
  // the budget travels alone; later records keep their numbers.
  auto imp = newFileImporter(dir.file("in.csv", "hhhhhhhhhhhh\naaaa\nbbbb\ncccc\n" + std::string(20, 'd') + "\neeee\n"),
                             1, ",", "\"");
  batchSegment seg;
  std::vector<std::vector<std::string>> aasSegments;
  std::vector<int64_t> anLast;
  for (int n = 0; n < 10; ++n) {
    ASSERT_FALSE((*imp)->getBatchSegment(10, false, seg));
    if (seg.empty()) break;
    aasSegments.emplace_back();
    for (size_t i = 0; i < seg.size(); ++i) aasSegments.back().emplace_back(seg.field(i, 0).sValue);
    anLast.push_back(seg.m_nLastRecordProcessed);
  }
  EXPECT_EQ(aasSegments, (std::vector<std::vector<std::string>>{
                             {"aaaa", "bbbb"}, {"cccc"}, {std::string(20, 'd')}, {"eeee"}}));
  EXPECT_EQ(anLast, (std::vector<int64_t>{3, 4, 5, 6}));
}

TEST(CsvReader, LongFieldsCountFourBytesUnlessBulkLoading) {
  TempDir dir;
  // Outside bulk loading, a field of more than 32000 bytes counts as 4, so 32001 x's plus "ab"
  // count 6. With the flag set they count 32003. A field of exactly 32000 counts in full either
  // way.
  const std::string sPath = dir.file("in.csv", "h1,h2\n" + std::string(32001, 'x') + ",ab\n" + std::string(32000, 'y') + ",\n");
  for (bool bBrimfilling : {false, true}) {
    auto imp = newFileImporter(sPath, 1, ",", "\"");
    batchSegment seg;
    ASSERT_FALSE((*imp)->getBatchSegment(0, bBrimfilling, seg));
    ASSERT_EQ(seg.size(), 2u);
    EXPECT_EQ(seg.recordByteCount(0), bBrimfilling ? 32003u : 6u);
    EXPECT_EQ(seg.recordByteCount(1), 32000u);
  }
}

TEST(CsvReader, ParseErrorsPerSegmentAreBounded) {
  TempDir dir;
  std::string sContent = "h1,h2\n";
  // Each "x" line has one field against the header's two. After 16383 parse errors the first
  // segment is returned empty with them, and the next call again returns an error, because bad
  // lines remain, together with a,b.
  for (int i = 0; i < 20000; ++i) sContent += "x\n";
  sContent += "a,b\n";
  auto imp = newFileImporter(dir.file("in.csv", sContent), 1, ",", "\"");
  batchSegment seg;
  const Error err = (*imp)->getBatchSegment(0, false, seg);
  EXPECT_EQ(err.text().substr(0, 21), "16383 parser errors:\n");
  EXPECT_TRUE(seg.empty());
  EXPECT_TRUE((*imp)->getBatchSegment(0, false, seg));
  EXPECT_EQ(records(seg), (std::vector<Record>{{"a", "b"}}));
}

TEST(CsvReader, ReadErrorIsReturned) {
  TempDir dir;
  // Opening a directory succeeds but reading it fails. That read error comes back from
  // getBatchSegment and is not flagged as a parse error.
  auto imp = newFileImporter(dir.path(""), 1, ",", "\"");  // a directory opens but cannot be read
  ASSERT_TRUE(imp.ok());
  batchSegment seg;
  const Error err = (*imp)->getBatchSegment(0, false, seg);
  EXPECT_NE(err.text().find("Is a directory"), std::string::npos) << err.text();
  EXPECT_FALSE(seg.m_bParseError);
}

// ---- writer ----

struct WriterCase {
  const char* pcName;
  std::vector<sql::Value> aRecord;
  std::string sExpected;
  std::string sSep = ",";
  std::string sQuote = "\"";
};

TEST(CsvWriter, FormatCases) {
  const double dInf = std::numeric_limits<double>::infinity();
  std::vector<WriterCase> aCases;
  // Fields holding the separator, the quote, CR or LF are quoted, and so is empty text. An inner
  // quote is doubled. NULL is written as nothing, so a one-column NULL record is an empty line.
  aCases.push_back({"comma, NULL, integer", {sql::Value("a,b"), sql::Value(), sql::Value(int32_t(2))}, "\"a,b\",,2\n"});
  aCases.push_back({"empty text", {sql::Value("")}, "\"\"\n"});
  aCases.push_back({"one NULL is an empty line", {sql::Value()}, "\n"});
  aCases.push_back({"quote doubled", {sql::Value("a\"b")}, "\"a\"\"b\"\n"});
  aCases.push_back({"line breaks quoted", {sql::Value("x\ny"), sql::Value("x\ry")}, "\"x\ny\",\"x\ry\"\n"});
  aCases.push_back({"plain text as is", {sql::Value("a b;'c'"), sql::Value("日本")}, "a b;'c',日本\n"});
  // Floats are written with one digit before the point, no trailing zeros and a signed exponent of
  // at least two digits. Infinities and NaN are spelled out, and a boolean prints as true.
  aCases.push_back({"floats",
                    {sql::Value(0.1), sql::Value(123456.0), sql::Value(1.5), sql::Value(100.0), sql::Value(-0.00125),
                     sql::Value(0.0)},
                    "1e-01,1.23456e+05,1.5e+00,1e+02,-1.25e-03,0e+00\n"});
  aCases.push_back({"float specials", {sql::Value(dInf), sql::Value(-dInf), sql::Value(std::nan(""))}, "Infinity,-Infinity,NaN\n"});
  aCases.push_back({"integers",
                    {sql::Value(int8_t(-5)), sql::Value(int16_t(300)), sql::Value(int64_t(INT64_MIN)), sql::Value(true)},
                    "-5,300,-9223372036854775808,true\n"});
  aCases.push_back({"typed values", {sql::Value::typed(NewOstreldaValueVarchar("v,w")), sql::Value::typed(NewOstreldaNullVarchar())},
                    "\"v,w\",\n"});
  aCases.push_back({"semicolon and apostrophe", {sql::Value("a;b"), sql::Value("x\"y"), sql::Value("it's")},
                    "'a;b';x\"y;'it''s'\n", ";", "'"});
  // With ß as the quote, the ß inside aßb is doubled as the whole two-byte character, and the
  // field is wrapped in ß.
  aCases.push_back({"multi-byte quote doubled whole", {sql::Value("aßb"), sql::Value("ü")}, "ßaßßbß→ü\n", "→", "ß"});
  TempDir dir;
  for (const WriterCase& c : aCases) {
    SCOPED_TRACE(c.pcName);
    auto exp = newFileExporter(dir.path("out.csv"), 1, c.sSep, c.sQuote);
    ASSERT_TRUE(exp.ok()) << exp.error().text();
    // The middle argument is the record number, 0 for a header row, and false means not bulk
    // loading. A falsy Error means success.
    EXPECT_FALSE((*exp)->exportRecord(c.aRecord, 1, false));
    EXPECT_FALSE((*exp)->close());
    EXPECT_EQ(readFile(dir.path("out.csv")), c.sExpected);
  }
}

// A field that holds the separator or the quote is quoted whatever its type:
// numbers and dates as texts (Infinity holds i, t and y; -1.25e-03 holds e,
// - and .). Each value is written with every character of its text as the
// separator and as the quote, beside a text, and reads back as its text.
TEST(CsvWriter, AFieldOfAnyTypeHoldingTheSeparatorOrTheQuoteIsQuoted) {
  const double dInf = std::numeric_limits<double>::infinity();
  const std::vector<sql::Value> aValues = {
      sql::Value(dInf), sql::Value(-dInf), sql::Value(std::nan("")), sql::Value(-1.25e-3), sql::Value(1e300),
      sql::Value(-0.0), sql::Value(int8_t(-5)), sql::Value(int16_t(300)), sql::Value(int32_t(-70000)),
      sql::Value(int64_t(INT64_MIN)), sql::Value(true), sql::Value::typed(ParseOstreldaValueDecimal("-12.50")),
      sql::Value::typed(ParseOstreldaValueDateInteger("2024-02-29"))};
  TempDir dir;
  const std::string sPath = dir.path("out.csv");
  auto write = [&](const sql::Value& v, const std::string& sSep, const std::string& sQuote) {
    auto exp = newFileExporter(sPath, 1, sSep, sQuote);
    EXPECT_TRUE(exp.ok()) << exp.error().text();
    if (!exp.ok()) return;
    EXPECT_FALSE((*exp)->exportRecord(std::vector<sql::Value>{sql::Value("h1"), sql::Value("h2")}, 0, false));
    EXPECT_FALSE((*exp)->exportRecord(std::vector<sql::Value>{v, sql::Value("x")}, 1, false));
    EXPECT_FALSE((*exp)->close());
  };
  for (const sql::Value& v : aValues) {
    // The text of the value: the field as the default delimiters leave it.
    write(v, ",", "\"");
    // The file is "h1,h2\n" (6 bytes), then the field, then ",x\n" (3 bytes), so this substring is
    // the field as written with the default delimiters.
    const std::string sText = readFile(sPath).substr(6, readFile(sPath).size() - 6 - 3);
    ASSERT_FALSE(sText.empty());
    for (const char c : sText) {
      const std::string sChar(1, c);
      // For each character of the text, one pass uses it as the separator with another quote, and
      // one uses it as the quote with another separator. The replacement delimiter is chosen so
      // that it never equals the character.
      for (const auto& [sSep, sQuote] : {std::pair(sChar, std::string(c == '"' ? "'" : "\"")),
                                         std::pair(std::string(c == ',' ? ";" : ","), sChar)}) {
        SCOPED_TRACE(sText + " separator " + sSep + " quote " + sQuote);
        write(v, sSep, sQuote);
        const ReadResult res = readAll(sPath, sSep, sQuote);
        EXPECT_TRUE(res.asErrors.empty()) << readFile(sPath);
        // Reading back must return the plain text, so the writer must have quoted the field even
        // when its value is numeric, a date or a boolean.
        EXPECT_EQ(res.aRecords, (std::vector<Record>{{sText, "x"}})) << readFile(sPath);
      }
    }
  }
}

// Every length the short-field path handles, with a character that needs
// quotes at every position, and without one.
TEST(CsvWriter, QuotesFoundAtEveryPositionOfShortFields) {
  TempDir dir;
  std::string sExpected;
  auto exp = newFileExporter(dir.path("out.csv"), 1, ",", "\"");
  ASSERT_TRUE(exp.ok());
  // Each length is written all 'a', then with a comma, a quote, a CR or an LF at every position.
  // Each altered field must come out quoted, with its quote doubled.
  for (size_t n = 1; n <= 70; ++n) {
    const std::string sPlain(n, 'a');
    ASSERT_FALSE((*exp)->exportRecord(std::vector<sql::Value>{sql::Value(sPlain)}, 1, false));
    sExpected += sPlain + "\n";
    for (size_t uAt = 0; uAt < n; ++uAt) {
      for (char c : {',', '"', '\r', '\n'}) {
        std::string s = sPlain;
        s[uAt] = c;
        ASSERT_FALSE((*exp)->exportRecord(std::vector<sql::Value>{sql::Value(s)}, 1, false));
        if (c == '"') s.insert(uAt, 1, '"');
        sExpected += "\"" + s + "\"\n";
      }
    }
  }
  ASSERT_FALSE((*exp)->close());
  EXPECT_EQ(readFile(dir.path("out.csv")), sExpected);
}

// Output of several buffers goes out whole and in order: fields of a few
// bytes, fields longer than the room the buffer keeps past a block, and
// fields longer than the whole buffer, some of them quoted, in random order;
// the file takes no more disk than its bytes need.
TEST(CsvWriter, OutputOfManyBuffersKeepsEveryByte) {
  TempDir dir;
  auto exp = newFileExporter(dir.path("out.csv"), 1, ",", "\"");
  ASSERT_TRUE(exp.ok());
  std::mt19937 rng(22);
  std::string sExpected;
  // Sizes run from 1 byte to more than a whole kBufferSize. The last two are drawn only on every
  // fifth record, where nRecord % 5 == 4 picks from all six, and writing goes on until the
  // expected output spans six buffers.
  const size_t aSizes[] = {1, 7, 70, 1000, 20000, fileExporterCSV::kBufferSize + 12345};
  for (int nRecord = 0; sExpected.size() < 6 * fileExporterCSV::kBufferSize; ++nRecord) {
    const size_t nSize = aSizes[rng() % (nRecord % 5 == 4 ? 6 : 4)];
    std::string s(nSize, char('a' + rng() % 26));
    const bool bQuoted = rng() % 3 == 0;
    if (bQuoted) s[rng() % nSize] = '"';
    ASSERT_FALSE((*exp)->exportRecord(std::vector<sql::Value>{sql::Value(s), sql::Value(int32_t(nRecord))}, 1, false));
    // The expected text mirrors the writer: the single quote is doubled and the field is wrapped
    // in quotes.
    if (bQuoted) s = "\"" + s.insert(s.find('"'), 1, '"') + "\"";
    sExpected += s + "," + std::to_string(nRecord) + "\n";
  }
  ASSERT_FALSE((*exp)->close());
  // Comparing with == inside EXPECT_TRUE prints no file contents on failure, which matters for
  // megabytes of text.
  EXPECT_TRUE(readFile(dir.path("out.csv")) == sExpected);
  // Nothing is kept on disk past the file's end.
  struct stat st;
  ASSERT_EQ(stat(dir.path("out.csv").c_str(), &st), 0);
  // st_blocks counts 512-byte units. Allowing under 1 MiB above the byte count, disk space
  // reserved past the file's end shows up here as a failure.
  EXPECT_LT(uint64_t(st.st_blocks) * 512, sExpected.size() + (uint64_t(1) << 20));
}

TEST(CsvWriter, TruncatesAnExistingFileWithMode0666) {
  TempDir dir;
  const std::string sPath = dir.file("out.csv", std::string(50000, 'z'));
  // umask is process-wide, so it is set just around each open and restored at once.
  const mode_t uOld = umask(022);
  auto exp = newFileExporter(sPath, 1, ",", "\"");
  umask(uOld);
  ASSERT_TRUE(exp.ok());
  // The 50000-byte file is emptied as soon as the exporter opens it, before any record is written.
  EXPECT_EQ(readFile(sPath), "");
  EXPECT_FALSE((*exp)->close());
  unlink(sPath.c_str());
  umask(0);
  auto exp2 = newFileExporter(sPath, 1, ",", "\"");
  umask(uOld);
  ASSERT_TRUE(exp2.ok());
  struct stat st;
  ASSERT_EQ(stat(sPath.c_str(), &st), 0);
  // With umask 0 nothing is masked, so 0666 is exactly the mode requested when the file is
  // created.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // String() shows the comma and the double quote as code points 44 and 34, and m_RecNumber as -1
  // before any record.
  EXPECT_EQ((*exp2)->String(), "fileExporterCSV: fileExporterBase(m_sExportFilePath=" + sPath +
                                   " m_bBrimfilling=false) m_rFieldSeparator=44 m_rFieldQuote=34 m_RecNumber=-1");
}

TEST(CsvWriter, WriteAndCloseErrorsAreReturned) {
  // Less than a buffer: the flush at close fails.
  auto exp = newFileExporter("/dev/full", 1, ",", "\"");
  ASSERT_TRUE(exp.ok()) << exp.error().text();
  EXPECT_FALSE((*exp)->exportRecord(std::vector<sql::Value>{sql::Value("a")}, 1, false));
  EXPECT_EQ((*exp)->close().text(), "write /dev/full: No space left on device");

  // More than a buffer: exportRecord reports it as soon as it is known, and close again.
  exp = newFileExporter("/dev/full", 1, ",", "\"");
  ASSERT_TRUE(exp.ok());
  const std::vector<sql::Value> row = {sql::Value(std::string(1000, 'a'))};
  Error err;
  // Writing more than kBufferSize bytes forces a flush before close. The loop stops at the first
  // error and must see one.
  for (size_t i = 0; i < fileExporterCSV::kBufferSize / 1000 + 2 && !err; ++i) err = (*exp)->exportRecord(row, int64_t(i + 1), false);
  EXPECT_EQ(err.text(), "write /dev/full: No space left on device");
  EXPECT_EQ((*exp)->close().text(), "write /dev/full: No space left on device");
  // After a failed close the file counts as closed, so a third close reports it already closed.
  EXPECT_EQ((*exp)->close().text(), "close /dev/full: file already closed");

  EXPECT_EQ(newFileExporter("/nonexistent-dir/out.csv", 1, ",", "\"").error().text(),
            "open /nonexistent-dir/out.csv: No such file or directory");
}

// The rows an export cut short says its file holds: exportRecord counts the
// rows (not the header record) it wrote with no write failed, and never the
// row whose write fails or any after it.
TEST(CsvWriter, CountsTheRowsWrittenWhole) {
  TempDir dir;
  auto exp = newFileExporter(dir.path("count.csv"), 1, ",", "\"");
  ASSERT_TRUE(exp.ok());
  // The header row goes in with record number 0 and is not counted in rowsWritten.
  EXPECT_FALSE((*exp)->exportRecord(std::vector<sql::Value>{sql::Value("h")}, 0, false));
  EXPECT_EQ((*exp)->rowsWritten(), 0);
  for (int64_t n = 1; n <= 3; ++n) EXPECT_FALSE((*exp)->exportRecord(std::vector<sql::Value>{sql::Value(n)}, n, false));
  EXPECT_EQ((*exp)->rowsWritten(), 3);
  EXPECT_FALSE((*exp)->writeFailed());
  EXPECT_FALSE((*exp)->close());

  exp = newFileExporter("/dev/full", 1, ",", "\"");
  ASSERT_TRUE(exp.ok());
  const std::vector<sql::Value> row = {sql::Value(std::string(1000, 'a'))};
  int64_t nWhole = 0;
  Error err;
  // nWhole counts the calls that returned no error, and rowsWritten must equal it. The row whose
  // flush failed is not counted.
  while (!err) {
    err = (*exp)->exportRecord(row, nWhole + 1, false);
    if (!err) ++nWhole;
  }
  EXPECT_GT(nWhole, 0);
  EXPECT_EQ((*exp)->rowsWritten(), nWhole);
  EXPECT_TRUE((*exp)->writeFailed());
  // Once a write has failed, each further record fails at once and leaves the count unchanged.
  // close also reports a failure.
  EXPECT_TRUE((*exp)->exportRecord(row, nWhole + 2, false));
  EXPECT_EQ((*exp)->rowsWritten(), nWhole);
  EXPECT_TRUE((*exp)->close());
}

// Random records written and read back come back equal, through segments cut
// by a small budget. The separator and quote are drawn from characters of one
// to three UTF-8 bytes, some sharing their first byte, some that the texts
// hold; every tenth file is large enough that records straddle the reader's
// reads.
TEST(CsvRoundTrip, RandomRecords) {
  const std::vector<std::string> asPieces = {"a", "b", "xyz", ",", "\"", "\n", "\r", "\r\n", ";", "'", "é", "日", " ",
                                             "→", "ß", "ü", "\t", "↑", "è", "|", "\"\"", "\r\r\n"};
  const std::vector<std::string> asDelimiters = {",", "\"", ";", "'", "\t", "|", " ", "a", "→", "↑", "ß", "日", "é", "è"};
  // A fixed seed makes every run draw the same 300 rounds.
  std::mt19937 rng(20261214);
  TempDir dir;
  const std::string sPath = dir.path("rt.csv");
  for (int nRound = 0; nRound < 300; ++nRound) {
    SCOPED_TRACE(nRound);
    const std::string& sSep = asDelimiters[rng() % asDelimiters.size()];
    std::string sQuote = sSep;
    while (sQuote == sSep) sQuote = asDelimiters[rng() % asDelimiters.size()];
    SCOPED_TRACE("separator " + sSep + " quote " + sQuote);
    const size_t nColumns = 1 + rng() % 4;
    const bool bLarge = nRound % 10 == 9;
    const size_t nRows = bLarge ? 3000 + rng() % 3000 : 1 + rng() % 40;
    std::vector<Record> aRows;
    for (size_t r = 0; r < nRows; ++r) {
      Record rec;
      for (size_t c = 0; c < nColumns; ++c) {
        // One field in eight is NULL, one in eight is empty text, and the rest join 0 to 13 random
        // pieces, which include the delimiters, CR, LF and CR LF.
        const unsigned k = rng() % 8;
        if (k == 0) {
          rec.push_back(kNull);
        } else if (k == 1) {
          rec.push_back("");
        } else {
          std::string s;
          for (size_t n = rng() % 14; n > 0; --n) s += asPieces[rng() % asPieces.size()];
          rec.push_back(s);
        }
      }
      aRows.push_back(std::move(rec));
    }
    auto exp = newFileExporter(sPath, 1, sSep, sQuote);
    ASSERT_TRUE(exp.ok());
    std::vector<sql::Value> header;
    // The header c1..cN sets the field count the reader checks each record against. It is written
    // with record number 0.
    for (size_t c = 0; c < nColumns; ++c) header.emplace_back("c" + std::to_string(c + 1));
    ASSERT_FALSE((*exp)->exportRecord(header, 0, false));
    for (size_t r = 0; r < nRows; ++r) {
      std::vector<sql::Value> row;
      for (const Field& f : aRows[r]) row.push_back(f ? sql::Value(*f) : sql::Value());
      ASSERT_FALSE((*exp)->exportRecord(row, int64_t(r + 1), false));
    }
    ASSERT_FALSE((*exp)->close());
    // Large files get budgets below 8192 and small ones below 64, so the reader cuts the same data
    // into many different segments.
    const ReadResult res = readAll(sPath, sSep, sQuote, bLarge ? uint32_t(rng() % 8192) : uint32_t(rng() % 64));
    EXPECT_TRUE(res.asErrors.empty()) << res.asErrors.front();
    // ASSERT ends the round on a mismatch. Small files are printed whole to help diagnose it.
    ASSERT_EQ(res.aRecords, aRows) << (bLarge ? std::string("(large file)") : readFile(sPath));
  }
}

}  // namespace
}  // namespace ostrelda
