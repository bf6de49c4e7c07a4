// The server's side of a conversation, taken from a fuzz input, for the
// targets that drive the driver's readers over an in-memory socket.
//
// Input form: parcels as [u16 flavor][u16 body length][body]; flavor 0xFFFF
// ends a message. splitMessages gives each message's body (at most
// kMaxFuzzMessages). With bRaw the bodies are taken as they stand (the
// 4-byte headers are written as read, so parcel headers are fuzzed too);
// otherwise each parcel is built with makeParcel. frameMessage puts a
// response header (class response) in front of a body. startLayers starts
// the layers below the requests once per process; memoryConnection is a
// logged-on connection whose socket hands out the given bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <memory>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Framing.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "tests/robust/MemoryStream.h"
#include "tests/support/SessionStart.h"
#include "tests/support/ConnectionTestAccess.h"

namespace ostrelda::fuzz {

inline constexpr size_t kMaxFuzzMessages = 64;

struct FuzzReader {
  std::span<const uint8_t> in;
  size_t pos = 0;
  bool more() const { return pos < in.size(); }
  uint8_t u8() { return pos < in.size() ? in[pos++] : 0; }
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

inline std::vector<Bytes> splitMessages(std::span<const uint8_t> in, bool bRaw) {
  FuzzReader r{in};
  std::vector<Bytes> out;
  Bytes body;
  while (r.more() && out.size() < kMaxFuzzMessages) {
    const uint16_t uFlavor = r.u16();
    if (uFlavor == 0xFFFF) {
      out.push_back(std::move(body));
      body.clear();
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
  if (!body.empty() && out.size() < kMaxFuzzMessages) out.push_back(std::move(body));
  return out;
}

inline void frameMessage(Bytes& out, uint8_t uKind, uint32_t uSession, uint32_t uRequest,
                         std::span<const uint8_t> body) {
  MessageHeaderFields h;
  h.uMessageClass = kMessageClassResponse;
  h.uMessageKind = uKind;
  h.uSessionNumber = uSession;
  h.uRequestNumber = uRequest;
  const size_t n = out.size();
  out.resize(n + kMessageHeaderLength);
  writeMessageHeader(std::span<uint8_t>(out).subspan(n), h, uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// Every message framed as an answer to one request: the first as the Start
// answer, the others as Continue answers.
inline Bytes requestAnswers(std::span<const uint8_t> in, bool bRaw, uint32_t uSession, uint32_t uRequest) {
  Bytes out;
  const std::vector<Bytes> aBodies = splitMessages(in, bRaw);
  for (size_t i = 0; i < aBodies.size(); ++i) {
    frameMessage(out, i == 0 ? kMessageKindStart : kMessageKindContinue, uSession, uRequest, aBodies[i]);
  }
  return out;
}

inline void startLayers() {
  static const bool s_bStarted = [] {
    testsupport::startSessionLayer();
    startupRequestExecution();
    return true;
  }();
  (void)s_bStarted;
}

inline std::unique_ptr<ostreldaConnection> memoryConnection(std::span<const uint8_t> abyServer, uint32_t uSession,
                                                            uint32_t uRequest) {
  auto con = std::make_unique<ostreldaConnection>(ConParams());
  con->attachStream(std::make_unique<robust::MemoryStream>(abyServer, false));
  ConnectionTestAccess::loggedOn(*con) = true;
  ConnectionTestAccess::sessionNumber(*con) = uSession;
  ConnectionTestAccess::currentRequestNumber(*con) = uRequest;
  return con;
}

}  // namespace ostrelda::fuzz
