// The defaults of a bulk-load manager that never loads, and how each kind of
// manager ends with its connection.
#include "driver/request/BrimManagers.h"

#include "driver/protocol/Errors.h"

namespace ostrelda {

Error brimFillManager::closeWithConnection(const sql::ContextPtr& ctx) {
  Error err;
  if (brimfilling()) err = rollbackBrimFill(ctx);
  return chainErrors(err, closeBrimFill());
}

Error brimFillManager::executeInsert(uint64_t*, std::vector<sql::Value>&, const sql::ContextPtr&) {
  return Error::make("This bulk-load manager loads no rows");
}

const std::vector<std::string>& brimFillManager::getWarnings() const {
  static const std::vector<std::string> kNone;
  return kNone;
}

}  // namespace ostrelda
