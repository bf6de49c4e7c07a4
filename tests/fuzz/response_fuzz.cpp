// Fuzz target over the request path's readers of the server's answer: the
// response bundles and their status parcels (success, failure, error,
// statement status), the metadata parcels (DataInfo, PrepInfo and their X
// forms, StatementInfo), records and multipart rows, result-set changes and
// the Continue and Cancel exchanges that follow, all through one request on a
// connection whose socket is a stream over the fuzzed bytes.
//
// Input: one mode byte, then parcels as [u16 flavor][u16 body length][body];
// flavor 0xFFFF ends a message. Each message goes out framed as the gateway
// frames it (class response, the request's number: Start answer first, then
// one per Continue or Cancel). Mode bits: 0x01 the request expects a result
// set, 0x02 rows are read through every result set (else the rows object is
// closed after the first row: the Cancel path), 0x04 the bodies are taken as
// they stand (no parcel building, so parcel headers are fuzzed too).
//
// A crash, sanitizer report, hang or leak is a failure; errors are expected.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/session/OstreldaStatement.h"
#include "tests/fuzz/FuzzServer.h"

using namespace ostrelda;

namespace {

// The request number the connection gives its first request.
constexpr uint32_t kRequestNumber = 5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  fuzz::startLayers();
  if (nSize < 1) return 0;
  const uint8_t byMode = pData[0];
  const Bytes abyServer =
      fuzz::requestAnswers(std::span<const uint8_t>(pData + 1, nSize - 1), (byMode & 0x04) != 0, 77, kRequestNumber);

  std::unique_ptr<ostreldaConnection> con = fuzz::memoryConnection(abyServer, 77, kRequestNumber);
  {
    ostreldaStatement stmt(con.get(), "SELECT a, b, c FROM t; SELECT d FROM u");
    Result<std::shared_ptr<OstreldaRows>> rows = newOstreldaRows(stmt, nullptr, {}, (byMode & 0x01) != 0);
    if (rows) {
      OstreldaRows& r = **rows;
      std::vector<sql::Value> dest(std::max<size_t>(1, r.Columns().size()));
      for (int nSets = 0; nSets < 8; ++nSets) {
        dest.resize(std::max<size_t>(1, r.Columns().size()));
        for (int nRows = 0; nRows < 4096; ++nRows) {
          if (r.Next(dest)) break;
          if ((byMode & 0x02) == 0) break;
        }
        if ((byMode & 0x02) == 0 || !r.HasNextResultSet() || r.NextResultSet()) break;
      }
      (void)r.Close();
    }
  }
  con.reset();
  return 0;
}
