// The fuzz builds leave call chains out of error texts: they exercise the
// readers, not the frame collection, and symbolizing every error would slow
// the run down a thousandfold.
#include "base/CallStack.h"

namespace ostrelda {
void initCallStack() {}
std::vector<CallFrame> callFrames(int /*nSkip*/, size_t /*nMax*/) { return {}; }
std::string callChainLines(int /*nSkip*/) { return std::string(); }
}  // namespace ostrelda
