/*
 * Passes the boundary's log lines to logMsg under the GOSIDE tag, including GOSIDE_LEAVE's trace
 * lines.
 */
#include "boundary/GoSideLog.h"

#include "base/Logging.h"

namespace ostrelda {

void goSideLog(std::string_view sCategory, std::string_view s, const SourceLocation& loc) {
  logMsg("GOSIDE", sCategory, s, loc);
}

// The context pointer goes unused; each line is written under the TRACE category.
void goSideTraceSink(std::string_view s, const SourceLocation& loc, void*) { goSideLog("TRACE", s, loc); }

}  // namespace ostrelda
