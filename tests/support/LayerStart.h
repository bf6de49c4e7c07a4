// Start-up of the lower layers for tests that do not link the boundary (whose
// ensureStarted names every step): each runs the steps its layer and the
// layers below need, in the boundary's order. Every step is idempotent.
#pragma once

#include "base/Patterns.h"
#include "base/Startup.h"
#include "driver/net/HttpUtil.h"
#include "driver/protocol/Errors.h"

namespace ostrelda::testsupport {

inline void startNetLayer() {
  startupBasePatterns();
  initErrorCodePattern();
  startupNetPatterns();
}

}  // namespace ostrelda::testsupport
