// The tests' access to a connection's private state: to set a session up as
// a case needs it (parameters, config answers, counters, flags, the per
// request maps) and to read what the connection keeps to itself. Like the
// connection's own calls, it is used under no lock but the deferred large
// values' (deferredLobCount takes it).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

struct ConnectionTestAccess {
  static ConParams& params(ostreldaConnection& c) { return c.m_params; }
  static config& serverConfig(ostreldaConnection& c) { return c.m_config; }
  static uint32_t& sessionNumber(ostreldaConnection& c) { return c.m_uSessionNumber; }
  static uint32_t& logonSequenceNumber(ostreldaConnection& c) { return c.m_uLogonSequenceNumber; }
  static uint32_t& currentRequestNumber(ostreldaConnection& c) { return c.m_uCurrentRequestNumber; }
  static uint64_t& cryptoNonce(ostreldaConnection& c) { return c.m_uCryptoNonce; }
  static bool& loggedOn(ostreldaConnection& c) { return c.m_bLoggedOn; }
  static bool& inTransaction(ostreldaConnection& c) { return c.m_bInTransaction; }
  static std::map<std::string, std::vector<std::string>>& requestErrors(ostreldaConnection& c) {
    return c.m_mapRequestToErrors;
  }
  static RequestToManagerMap& bulkJobs(ostreldaConnection& c) { return c.m_mapRequestToManager; }
  static size_t deferredLobCount(ostreldaConnection& c) {
    std::lock_guard lk(c.m_mutexDeferredLobs);
    return c.m_mapDeferredLobs.size();
  }
};

}  // namespace ostrelda
