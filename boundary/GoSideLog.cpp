#include "boundary/GoSideLog.h"

#include "driver/protocol/Logging.h"

namespace ostrelda {

void goSideLog(std::string_view sCategory, std::string_view s, const std::source_location& loc) {
  logMsg("GOSIDE", sCategory, s, loc);
}

}  // namespace ostrelda
