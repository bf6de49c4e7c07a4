#include "base/CallStack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/CCallback.h"

namespace ostrelda {
namespace {

// Keeps the compiler from turning the call before it into a tail call, so the
// caller's frame stays on the stack and frame counting holds.
#define OST_KEEP_FRAME() asm volatile("" ::: "memory")

// ignoreError, onPhysicalFrame, onLogicalFrame and onSymbol are called by
// libbacktrace from C: their bodies run through guardCallback, and a failure
// (no memory for one more frame) stops the walk with what it has found.

void ignoreError(void* /*data*/, const char* /*msg*/, int /*errnum*/) noexcept {}

backtrace_state* sharedState() {
  static std::once_flag s_once;
  static backtrace_state* s_state = nullptr;
  std::call_once(s_once, [] { s_state = backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr); });
  return s_state;
}

struct Physical {
  std::vector<uintptr_t> auPcs;
  size_t nMax;
};

std::string demangle(const char* pcName) {
  if (pcName == nullptr || *pcName == '\0') return "?";
  int nStatus = 0;
  char* pc = abi::__cxa_demangle(pcName, nullptr, nullptr, &nStatus);
  if (pc == nullptr || nStatus != 0) {
    std::free(pc);
    return pcName;
  }
  std::string s = stripFunctionSignature(pc);
  std::free(pc);
  return s;
}

std::string baseName(const char* pcPath) {
  if (pcPath == nullptr || *pcPath == '\0') return "?";
  const char* pcSlash = std::strrchr(pcPath, '/');
  return pcSlash ? std::string(pcSlash + 1) : std::string(pcPath);
}

int onPhysicalFrame(void* pData, uintptr_t uPc) noexcept {
  return guardCallback(1, [&] {
    auto* p = static_cast<Physical*>(pData);
    p->auPcs.push_back(uPc);
    return p->auPcs.size() >= p->nMax ? 1 : 0;
  });
}

// One physical frame may stand for several source-level frames: those
// inlined into it come first, the function that owns the code last.
struct Logical {
  std::vector<CallFrame> frames;
};

int onLogicalFrame(void* pData, uintptr_t /*uPc*/, const char* pcFile, int nLine, const char* pcFunction) noexcept {
  return guardCallback(1, [&] {
    auto* p = static_cast<Logical*>(pData);
    CallFrame f;
    f.sFunction = pcFunction ? demangle(pcFunction) : std::string();
    f.sPath = pcFile ? pcFile : "";
    f.sFile = baseName(pcFile);
    f.nLine = nLine;
    p->frames.push_back(std::move(f));
    return 0;
  });
}

void onSymbol(void* pData, uintptr_t /*uPc*/, const char* pcSymbol, uintptr_t /*uValue*/,
              uintptr_t /*uSize*/) noexcept {
  guardCallback([&] {
    auto* ps = static_cast<std::string*>(pData);
    if (pcSymbol != nullptr) *ps = demangle(pcSymbol);
  });
}

// The source-level frames of one program counter, "?" where unknown.
std::vector<CallFrame> resolve(backtrace_state* pState, uintptr_t uPc) {
  Logical logical;
  backtrace_pcinfo(pState, uPc, onLogicalFrame, ignoreError, &logical);
  if (logical.frames.empty()) logical.frames.emplace_back();
  // The debug information may name a function without its namespace and
  // class; the symbol table has the qualified name of the owning function.
  std::string sSymbol;
  backtrace_syminfo(pState, uPc, onSymbol, ignoreError, &sSymbol);
  if (!sSymbol.empty()) logical.frames.back().sFunction = std::move(sSymbol);
  for (CallFrame& f : logical.frames) {
    if (f.sFunction.empty()) f.sFunction = "?";
    if (f.sFile.empty()) f.sFile = "?";
  }
  return std::move(logical.frames);
}

// Resolving an address reads the debug information, which costs far more than
// copying its answer; the same addresses recur (every logon and every error
// passes the same code), so their frames are kept. The cache is bounded: when
// it is full it starts afresh.
//
// One address is resolved at a time. libbacktrace reads the debug information
// of a compilation unit when an address first needs it, and threads that need
// it at once each read it for themselves, into memory that is never given
// back (tens of MB a thread when many threads make their first error at
// once); resolved one at a time, each unit is read once.
class ResolvedFrames {
 public:
  static constexpr size_t kMaxAddresses = 4096;

  std::vector<CallFrame> of(backtrace_state* pState, uintptr_t uPc) {
    if (std::optional<std::vector<CallFrame>> known = cached(uPc)) return std::move(*known);
    std::lock_guard lkResolve(m_muResolve);
    // Another thread may have resolved it while this one waited.
    if (std::optional<std::vector<CallFrame>> known = cached(uPc)) return std::move(*known);
    std::vector<CallFrame> frames = resolve(pState, uPc);
    std::lock_guard lk(m_mu);
    if (m_frames.size() >= kMaxAddresses) m_frames.clear();
    m_frames.emplace(uPc, frames);
    return frames;
  }

 private:
  std::optional<std::vector<CallFrame>> cached(uintptr_t uPc) {
    std::lock_guard lk(m_mu);
    auto it = m_frames.find(uPc);
    if (it == m_frames.end()) return std::nullopt;
    return it->second;
  }

  // Held while an address is resolved; m_mu only while the cache is read or
  // written, so that cached addresses are answered meanwhile.
  std::mutex m_muResolve;
  std::mutex m_mu;
  std::unordered_map<uintptr_t, std::vector<CallFrame>> m_frames;
};

ResolvedFrames& resolvedFrames() {
  static ResolvedFrames* s_p = new ResolvedFrames();  // never deleted: errors may be made during exit
  return *s_p;
}

// The addresses of the executable code of the object (the library, or a
// program linked with it) that holds this file's code; empty when not found.
struct CodeRange {
  uintptr_t uBegin = 0;
  uintptr_t uEnd = 0;
};

const CodeRange& ownCode() {
  static const CodeRange s_range = [] {
    struct Search {
      uintptr_t uHere;
      CodeRange range;
    } search{reinterpret_cast<uintptr_t>(&ownCode), {}};
    dl_iterate_phdr(
        [](dl_phdr_info* pInfo, size_t /*nSize*/, void* pData) -> int {
          auto* p = static_cast<Search*>(pData);
          CodeRange code{UINTPTR_MAX, 0};
          for (ElfW(Half) i = 0; i < pInfo->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = pInfo->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
            const uintptr_t uBegin = pInfo->dlpi_addr + ph.p_vaddr;
            code.uBegin = std::min(code.uBegin, uBegin);
            code.uEnd = std::max(code.uEnd, uintptr_t(uBegin + ph.p_memsz));
          }
          if (p->uHere < code.uBegin || p->uHere >= code.uEnd) return 0;
          p->range = code;
          return 1;
        },
        &search);
    return search.range;
  }();
  return s_range;
}

// How many of the innermost physical frames make the chain shown: up to the
// outermost one in this object's code, which for a call from outside is the
// exported function the caller entered by (or a thread's own start). The
// caller's frames and the platform's below them are left out, while frames
// of other objects that call back into this one (a C library's sort, say)
// are kept.
size_t framesOfOwnCode(const std::vector<uintptr_t>& auPcs) {
  const CodeRange& code = ownCode();
  if (code.uBegin >= code.uEnd) return auPcs.size();
  size_t n = 0;
  for (size_t i = 0; i < auPcs.size(); ++i) {
    if (auPcs[i] >= code.uBegin && auPcs[i] < code.uEnd) n = i + 1;
  }
  return n;
}

// Physical frame 0 of backtrace_simple is this function's caller.
__attribute__((noinline)) void collect(int nSkip, size_t nMax, std::vector<CallFrame>& frames) {
  backtrace_state* pState = sharedState();
  if (pState == nullptr || nMax == 0) return;
  Physical phys{{}, nMax};
  phys.auPcs.reserve(nMax);
  backtrace_simple(pState, nSkip < 0 ? 0 : nSkip, onPhysicalFrame, ignoreError, &phys);
  phys.auPcs.resize(framesOfOwnCode(phys.auPcs));
  for (uintptr_t uPc : phys.auPcs) {
    for (CallFrame& f : resolvedFrames().of(pState, uPc)) {
      if (frames.size() >= nMax) break;
      frames.push_back(std::move(f));
    }
    if (frames.size() >= nMax) break;
  }
  OST_KEEP_FRAME();
}

}  // namespace

void initCallStack() { sharedState(); }

std::string stripFunctionSignature(const std::string& s) {
  // Drop the parameter list (and qualifiers after it): the last ")" whose
  // tail holds only qualifiers, and its matching "(".
  size_t nEnd = s.size();
  size_t nClose = s.rfind(')');
  if (nClose != std::string::npos) {
    bool bQualifiersOnly = true;
    for (size_t i = nClose + 1; i < s.size(); ++i) {
      char c = s[i];
      if (!(c == ' ' || c == '&' || (c >= 'a' && c <= 'z'))) bQualifiersOnly = false;
    }
    if (bQualifiersOnly) {
      int nDepth = 0;
      for (size_t i = nClose + 1; i-- > 0;) {
        if (s[i] == ')') ++nDepth;
        if (s[i] == '(' && --nDepth == 0) {
          nEnd = i;
          break;
        }
      }
    }
  }
  // Drop a return type: the last blank outside brackets, unless it belongs to
  // "operator new" and its kin.
  size_t nBegin = 0;
  int nDepth = 0;
  for (size_t i = 0; i < nEnd; ++i) {
    char c = s[i];
    if (c == '(' || c == '<' || c == '[' || c == '{') ++nDepth;
    if ((c == ')' || c == '>' || c == ']' || c == '}') && nDepth > 0) --nDepth;
    if (c == ' ' && nDepth == 0) {
      static constexpr std::string_view kOperator = "operator";
      std::string_view sBefore(s.data() + nBegin, i - nBegin);
      if (sBefore.size() >= kOperator.size() && sBefore.substr(sBefore.size() - kOperator.size()) == kOperator) continue;
      nBegin = i + 1;
    }
  }
  return s.substr(nBegin, nEnd - nBegin);
}

__attribute__((noinline)) std::vector<CallFrame> callFrames(int nSkip, size_t nMax) {
  std::vector<CallFrame> frames;
  frames.reserve(nMax < kMaxCallFrames ? nMax : kMaxCallFrames);
  collect(2 + (nSkip < 0 ? 0 : nSkip), nMax < kMaxCallFrames ? nMax : kMaxCallFrames, frames);
  OST_KEEP_FRAME();
  return frames;
}

__attribute__((noinline)) std::string callChainLines(int nSkip) {
  std::vector<CallFrame> frames;
  frames.reserve(kMaxCallFrames);
  collect(2 + (nSkip < 0 ? 0 : nSkip), kMaxCallFrames, frames);
  std::string s;
  for (const CallFrame& f : frames) {
    s += "\n at ";
    s += f.sFunction;
    s += ' ';
    s += f.sFile;
    s += ':';
    s += std::to_string(f.nLine);
  }
  OST_KEEP_FRAME();
  return s;
}

}  // namespace ostrelda
