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

#include "driver/net/Stream.h"
#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Framing.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/session/OstreldaStatement.h"
#include "tests/robust/MemoryStream.h"
#include "tests/support/SessionStart.h"

using namespace ostrelda;

namespace {

// The request number the connection gives its first request.
constexpr uint32_t kRequestNumber = 5;
constexpr size_t kMaxMessages = 64;

struct Reader {
  std::span<const uint8_t> in;
  size_t pos = 0;
  bool more() const { return pos < in.size(); }
  uint16_t u16() {
    if (pos + 2 > in.size()) {
      pos = in.size();
      return 0xFFFF;
    }
    const uint16_t u = uint16_t(in[pos] << 8 | in[pos + 1]);
    pos += 2;
    return u;
  }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, in.size() - pos);
    std::span<const uint8_t> s = in.subspan(pos, n);
    pos += n;
    return s;
  }
};

void appendMessage(Bytes& out, uint8_t uKind, std::span<const uint8_t> body) {
  MessageHeaderFields h;
  h.uMessageClass = kMessageClassResponse;
  h.uMessageKind = uKind;
  h.uSessionNumber = 77;
  h.uRequestNumber = kRequestNumber;
  const size_t n = out.size();
  out.resize(n + kMessageHeaderLength);
  writeMessageHeader(std::span<uint8_t>(out).subspan(n), h, uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// The server's side of the conversation as framed messages.
Bytes serverBytes(std::span<const uint8_t> in, bool bRaw) {
  Reader r{in};
  Bytes out, body;
  size_t nMessages = 0;
  auto flush = [&] {
    appendMessage(out, nMessages == 0 ? kMessageKindStart : kMessageKindContinue, body);
    body.clear();
    ++nMessages;
  };
  while (r.more() && nMessages < kMaxMessages) {
    const uint16_t uFlavor = r.u16();
    if (uFlavor == 0xFFFF) {
      flush();
      continue;
    }
    const std::span<const uint8_t> b = r.take(r.u16());
    if (bRaw) {
      const uint8_t hdr[2] = {uint8_t(uFlavor >> 8), uint8_t(uFlavor)};
      body.insert(body.end(), hdr, hdr + 2);
      body.insert(body.end(), b.begin(), b.end());
    } else {
      Result<Bytes> p = makeParcel(uFlavor, {b});
      if (p) body.insert(body.end(), p->begin(), p->end());
    }
  }
  if (!body.empty() && nMessages < kMaxMessages) flush();
  return out;
}

bool startUp() {
  testsupport::startSessionLayer();
  startupRequestExecution();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static const bool s_bStarted = startUp();
  (void)s_bStarted;
  if (nSize < 1) return 0;
  const uint8_t byMode = pData[0];
  const Bytes abyServer = serverBytes(std::span<const uint8_t>(pData + 1, nSize - 1), (byMode & 0x04) != 0);

  ConParams params;
  auto con = std::make_unique<ostreldaConnection>(std::move(params));
  con->attachStream(std::make_unique<robust::MemoryStream>(abyServer, false));
  con->m_bLoggedOn = true;
  con->m_uCurrentRequestNumber = kRequestNumber;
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
