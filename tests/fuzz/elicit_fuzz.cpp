// Fuzz target over the readers of the database's elicit parcels: requests for
// deferred values (by token) and for client files (by name), the replies to
// each chunk sent (the Received Elicit Data parcel, or the response itself),
// the round bound and the response that follows, through one request on a
// connection whose socket is a stream over the fuzzed bytes.
//
// The request names three files as literals: elicit-in.txt, a regular file of
// 10,000 bytes written into the working folder at start, the working folder
// "." and /dev/null (neither regular: refused without reading). It binds
// up to two values long enough to be deferred (a 33,000-byte text and a
// 70,000-byte byte string), sent in chunks of 4,000 and 16,000 bytes.
//
// Input: one mode byte, then messages as in FuzzServer.h. Mode bits: 0x01
// bind the text, 0x02 bind the byte string (else small inline values), 0x04
// raw parcel headers, 0x08 read the rows after the request.
//
// A crash, sanitizer report, hang or leak is a failure; errors are expected.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/session/OstreldaStatement.h"
#include "tests/fuzz/FuzzServer.h"
#include "tests/support/ConnectionTestAccess.h"

using namespace ostrelda;

namespace {

constexpr uint32_t kRequestNumber = 5;

const std::string kSQL =
    "INSERT INTO t VALUES (?, ?, CLIENTFILE('elicit-in.txt'), CLIENTFILE('.'), CLIENTFILE('/dev/null'))";

bool writeInputFile() {
  // Written whole under another name and renamed, so that workers running
  // side by side never read it part-way.
  const std::string sTemp = "elicit-in.txt." + std::to_string(::getpid());
  const int fd = ::open(sTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) __builtin_trap();
  const std::string sData(10000, 'x');
  if (::write(fd, sData.data(), sData.size()) != ssize_t(sData.size())) __builtin_trap();
  ::close(fd);
  if (::rename(sTemp.c_str(), "elicit-in.txt") != 0) __builtin_trap();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  fuzz::startLayers();
  static const bool s_bFile = writeInputFile();
  (void)s_bFile;
  if (nSize < 1) return 0;
  const uint8_t byMode = pData[0];
  const Bytes abyServer =
      fuzz::requestAnswers(std::span<const uint8_t>(pData + 1, nSize - 1), (byMode & 0x04) != 0, 77, kRequestNumber);

  std::unique_ptr<ostreldaConnection> con = fuzz::memoryConnection(abyServer, 77, kRequestNumber);
  ConnectionTestAccess::serverConfig(*con).M_uMultipartParcelAndLOBSupport = 1;
  ConnectionTestAccess::serverConfig(*con).M_uMaxRequestSizeInBytes = 4100;
  ConnectionTestAccess::serverConfig(*con).M_uMaxUsingDataSizeInBytes = 16100;
  ConnectionTestAccess::serverConfig(*con).M_uMaxResponseSizeInBytes = 1 << 20;
  {
    std::vector<sql::Value> args;
    args.emplace_back((byMode & 0x01) ? std::string(33000, 't') : std::string("short"));
    args.emplace_back((byMode & 0x02) ? sql::Bytes(70000, 0xB5) : sql::Bytes{1, 2, 3});
    ostreldaStatement stmt(con.get(), kSQL);
    Result<std::shared_ptr<OstreldaRows>> rows = newOstreldaRows(stmt, nullptr, std::move(args), true);
    if (rows) {
      OstreldaRows& r = **rows;
      if (byMode & 0x08) {
        std::vector<sql::Value> dest(std::max<size_t>(1, r.Columns().size()));
        for (int nRows = 0; nRows < 64; ++nRows) {
          if (r.Next(dest)) break;
        }
      }
      (void)r.Close();
    }
  }
  con.reset();
  return 0;
}
