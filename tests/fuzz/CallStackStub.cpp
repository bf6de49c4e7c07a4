// The fuzz build leaves call chains out of error texts: it exercises the
// readers, not the frame collection, and symbolizing every error would slow
// the run down a thousandfold.
#include "base/CallStack.h"

namespace ostrelda {
std::string callChainLines(int /*nSkip*/) { return std::string(); }
}  // namespace ostrelda
