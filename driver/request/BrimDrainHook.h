// The request unit's way to the bulk-export job, which lives in a higher
// layer: the bulk unit registers its constructor at start-up. Without one,
// a request marked for bulk export fails with "Bulk export is not available
// in this build".
#pragma once

#include <memory>

#include "base/Context.h"
#include "base/Error.h"
#include "driver/request/BrimManagers.h"

namespace ostrelda {

class OstreldaRows;

// What construction gives: always the job (when a factory is registered),
// possibly with an error.
struct BrimDrainCreated {
  std::shared_ptr<brimDrainManager> job;
  Error err;
};

using BrimDrainFactory = BrimDrainCreated (*)(const std::shared_ptr<OstreldaRows>& appRows,
                                              const sql::ContextPtr& ctx);

// Set once at start-up (later calls replace it; tests may set it).
void registerBrimDrainFactory(BrimDrainFactory factory);
BrimDrainFactory brimDrainFactory();

}  // namespace ostrelda
