// Start-up of the session layer and those below it, for session tests.
#pragma once

#include "driver/session/CopDiscovery.h"
#include "driver/session/OstreldaConnection.h"
#include "tests/support/LayerStart.h"

namespace ostrelda::testsupport {

inline void startSessionLayer() {
  startNetLayer();
  startupHostNameRotations();
  startupDriverRegistration();
}

}  // namespace ostrelda::testsupport
