// The defaults of a bulk-load manager that never loads.
#include "driver/session/BrimManagers.h"

namespace ostrelda {

Error brimFillManager::executeInsert(uint64_t*, std::vector<sql::Value>&, const sql::ContextPtr&) {
  return Error::make("This bulk-load manager loads no rows");
}

const std::vector<std::string>& brimFillManager::getWarnings() const {
  static const std::vector<std::string> kNone;
  return kNone;
}

}  // namespace ostrelda
