// Fuzz target over the logon's readers of the server's answers for the LDAP,
// JWT, QZNEGO and KRB5 mechanisms, through the driver's own logon steps: the
// config reply (its mechanism parcels handed to the security session), the
// Assign answer and its SSO response token, each SSO round's token read by
// the mechanism, and the Connect answer (LSN and security-policy parcels,
// failures), on a connection with a real security session.
//
// Input: one mode byte (low two bits: LDAP, JWT, QZNEGO, KRB5; 0x04 raw
// parcel headers), then messages as in FuzzServer.h. Each message answers the
// driver's next request, framed with that request's kind. A crash, sanitizer
// report, hang or leak is a failure; errors are expected.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/session/Config.h"
#include "driver/session/ConParams.h"
#include "driver/session/Logon.h"
#include "driver/session/OstreldaConnection.h"
#include "security/Ostvsso.h"
#include "tests/fuzz/FuzzServer.h"

using namespace ostrelda;

namespace {

constexpr uint32_t kSessionNumber = 1000;

// The parameters of each mechanism (the JWT is not checked by the driver).
const char* const kParams[4] = {
    R"({"host":"h","user":"u","password":"pw-fuzz","logmech":"LDAP"})",
    R"({"host":"h","logmech":"JWT","logdata":"token=eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1In0.c2ln"})",
    R"({"host":"h","user":"u","password":"pw-fuzz","logmech":"QZNEGO"})",
    R"({"host":"h","user":"u","password":"pw-fuzz","logmech":"KRB5"})",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  fuzz::startLayers();
  if (nSize < 1) return 0;
  const uint8_t byMode = pData[0];
  const std::vector<Bytes> aBodies =
      fuzz::splitMessages(std::span<const uint8_t>(pData + 1, nSize - 1), (byMode & 0x04) != 0);

  Result<ConParams> params = ParseConParams(kParams[byMode & 3]);
  if (!params) __builtin_trap();
  auto con = std::make_unique<ostreldaConnection>(std::move(*params));
  con->attachSecurity(sec::NewOstvsso(con.get()));

  size_t iNext = 0;
  auto answer = [&](ByteView abyRequest) -> Result<Bytes> {
    if (iNext >= aBodies.size()) return Error::make(ErrorKind::EndOfStream, "EOF");
    Bytes out;
    const uint8_t uKind = abyRequest.size() > 2 ? abyRequest[2] : 0;
    fuzz::frameMessage(out, uKind, kSessionNumber, MessageRequestNumber(abyRequest), aBodies[iNext++]);
    return out;
  };
  const Bytes abyConfigParcel = composeClientConfigParcel();
  Result<Bytes> abyConfigRequest = con->makeMessage(kMessageClassRequest, kMessageKindConfig, 0, {abyConfigParcel});
  if (!abyConfigRequest) __builtin_trap();
  Result<ConfigHandshakeResult> handshake =
      configMessageHandshake(HandshakeEnv{0, 0, "fuzz"}, con->security(), *abyConfigRequest, answer);
  if (handshake) {
    LogonWriter::recordConfig(*con, std::move(handshake->m_config), std::move(handshake->m_gtwConfig));
    (void)logonConfiguredConnection(*con, [&](OutgoingMessage message) { return answer(message.abyMessage); });
  }
  con.reset();
  return 0;
}
