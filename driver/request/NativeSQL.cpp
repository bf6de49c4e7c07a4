#include "driver/request/NativeSQL.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <mutex>
#include <string>
#include <vector>

#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "driver/request/BrimManagers.h"
#include "driver/request/EscapeFunctions.h"
#include "driver/request/ScalarFunctions.h"
#include "driver/session/OstreldaConnection.h"
#include "base/OSUtil.h"
#include "base/Text.h"

namespace ostrelda {

namespace {

// ---- the escape clauses ---------------------------------------------------

struct EscapeClause {
  std::string_view sPattern;
  std::string_view sReplace;
  bool bFunc;
  bool bCall;
};

// Tried in this order at an opening brace: reD, reT, reTS, reFN, reOJ, reCALL, reESCAPE.
constexpr EscapeClause kClauses[] = {
    {R"((?i)^\{d\s+)", "date ", false, false},       {R"((?i)^\{t\s+)", "time ", false, false},
    {R"((?i)^\{ts\s+)", "timestamp ", false, false}, {R"((?i)^\{fn\s+)", "", true, false},
    {R"((?i)^\{oj\s+)", "", false, false},           {R"((?i)^\{call\s+)", "call ", false, true},
    {R"((?i)^\{escape\s+)", "escape ", false, false},
};
constexpr size_t kClauseCount = sizeof kClauses / sizeof kClauses[0];

// The clause patterns in kClauses' order, compiled on first use (start-up
// compiles them) and read-only afterwards.
const std::array<const re2::RE2*, kClauseCount>& clausePatterns() {
  static const std::array<const re2::RE2*, kClauseCount> s_apClauses = [] {
    std::array<const re2::RE2*, kClauseCount> ap{};
    for (size_t i = 0; i < kClauseCount; ++i) ap[i] = compileEscapePattern(kClauses[i].sPattern);
    return ap;
  }();
  return s_apClauses;
}

// The clause rows whose pattern can match after a brace followed by c (bit i
// for row i): each keyword's first letter matches only itself in either case.
constexpr uint8_t clauseCandidates(char c) noexcept {
  switch (c) {
    case 'd': case 'D': return 1u << 0;
    case 't': case 'T': return 1u << 1 | 1u << 2;
    case 'f': case 'F': return 1u << 3;
    case 'o': case 'O': return 1u << 4;
    case 'c': case 'C': return 1u << 5;
    case 'e': case 'E': return 1u << 6;
    default: return 0;
  }
}

// ---- finding the next byte that matters -----------------------------------

// Bit i set when p[i] is one of Cs (16 bytes are read).
template <char... Cs>
inline uint32_t matchMask16(const char* p) noexcept {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_setzero_si128();
  ((m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(Cs)))), ...);
  return uint32_t(_mm_movemask_epi8(m));
#elif defined(__aarch64__)
  const uint8x16_t v = vld1q_u8(reinterpret_cast<const uint8_t*>(p));
  uint8x16_t m = vdupq_n_u8(0);
  ((m = vorrq_u8(m, vceqq_u8(v, vdupq_n_u8(static_cast<uint8_t>(Cs))))), ...);
  static const uint8_t kWeights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t t = vandq_u8(m, vld1q_u8(kWeights));
  return uint32_t(vaddv_u8(vget_low_u8(t))) | uint32_t(vaddv_u8(vget_high_u8(t))) << 8;
#else
  uint32_t u = 0;
  for (int i = 0; i < 16; ++i)
    if (((p[i] == Cs) || ...)) u |= 1u << i;
  return u;
#endif
}

// Offset of the first byte of p[0, n) equal to one of Cs, or n. The bytes
// that change the lexical state are all ASCII, and no ASCII byte is ever part
// of a longer UTF-8 sequence, so a byte-wise search stops exactly where a
// character-by-character walk would.
template <char... Cs>
inline size_t findAnyOf(const char* p, size_t n) noexcept {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const uint32_t uBits = matchMask16<Cs...>(p + i) | matchMask16<Cs...>(p + i + 16) << 16;
    if (uBits != 0) return i + size_t(__builtin_ctz(uBits));
  }
  for (; i + 16 <= n; i += 16) {
    const uint32_t uBits = matchMask16<Cs...>(p + i);
    if (uBits != 0) return i + size_t(__builtin_ctz(uBits));
  }
  for (; i < n; ++i) {
    const char c = p[i];
    if (((c == Cs) || ...)) return i;
  }
  return n;
}

template <char... Cs>
inline uint64_t matchMask64(const char* p) noexcept {
  return uint64_t(matchMask16<Cs...>(p)) | uint64_t(matchMask16<Cs...>(p + 16)) << 16 |
         uint64_t(matchMask16<Cs...>(p + 32)) << 32 | uint64_t(matchMask16<Cs...>(p + 48)) << 48;
}

// The bytes of one 64-byte window that the window walk looks at.
struct WindowMasks {
  uint64_t uQuotes;    // apostrophes
  uint64_t uLineEnds;  // CR and LF
  uint64_t uOthers;    // the other bytes that change the state in normal text
};

WindowMasks windowMasksPortable(const char* w) noexcept {
  return {matchMask64<'\''>(w), matchMask64<'\n', '\r'>(w), matchMask64<'"', '-', '/', '@', '{', '}'>(w)};
}

#if defined(__x86_64__)
template <char... Cs>
[[gnu::target("avx2")]] inline uint64_t matchMask64Avx2(__m256i v0, __m256i v1) noexcept {
  __m256i m0 = _mm256_setzero_si256();
  __m256i m1 = _mm256_setzero_si256();
  ((m0 = _mm256_or_si256(m0, _mm256_cmpeq_epi8(v0, _mm256_set1_epi8(Cs)))), ...);
  ((m1 = _mm256_or_si256(m1, _mm256_cmpeq_epi8(v1, _mm256_set1_epi8(Cs)))), ...);
  return uint64_t(uint32_t(_mm256_movemask_epi8(m0))) | uint64_t(uint32_t(_mm256_movemask_epi8(m1))) << 32;
}

[[gnu::target("avx2")]] WindowMasks windowMasksAvx2(const char* w) noexcept {
  const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
  const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32));
  return {matchMask64Avx2<'\''>(v0, v1), matchMask64Avx2<'\n', '\r'>(v0, v1),
          matchMask64Avx2<'"', '-', '/', '@', '{', '}'>(v0, v1)};
}
#endif

// Chosen once at start-up for the processor at hand.
WindowMasks (*g_fnWindowMasks)(const char*) noexcept = windowMasksPortable;

void chooseWindowMasks(bool bPortable) {
  g_fnWindowMasks = windowMasksPortable;
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (!bPortable && __builtin_cpu_supports("avx2")) g_fnWindowMasks = windowMasksAvx2;
#endif
}

// Bit i is the parity of the bits 0 to i of u.
inline uint64_t prefixXor(uint64_t u) noexcept {
  u ^= u << 1;
  u ^= u << 2;
  u ^= u << 4;
  u ^= u << 8;
  u ^= u << 16;
  u ^= u << 32;
  return u;
}

enum LexState : uint8_t { kNormal, kLineComment, kBlockComment, kLiteral, kQuotedName, kPassThrough };

constexpr std::string_view kBeginPassThru = "@BEGIN_PASS_THRU";
constexpr std::string_view kEndPassThru = "@END_PASS_THRU";

// Offset from p of the next byte that the state must look at, within n bytes.
inline size_t nextStop(LexState state, bool bInBlock, const char* p, size_t n) noexcept {
  switch (state) {
    case kNormal:
      return bInBlock ? findAnyOf<'\n', '\r', '\'', '"', '-', '/', '@', '{', '}', '(', ')', ','>(p, n)
                      : findAnyOf<'\n', '\r', '\'', '"', '-', '/', '@', '{', '}'>(p, n);
    case kLineComment:
      return findAnyOf<'\n', '\r'>(p, n);
    case kBlockComment:
      return findAnyOf<'*'>(p, n);
    case kLiteral:
      return findAnyOf<'\''>(p, n);
    case kQuotedName:
      return findAnyOf<'"'>(p, n);
    case kPassThrough:
      return findAnyOf<'@'>(p, n);
  }
  return n;
}

bool startsWith(const char* p, const char* e, std::string_view s) noexcept {
  return size_t(e - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
}

bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The scan of one request text. The output differs from the input only where
// an escape block is replaced and where a line end outside literals becomes
// CR, so the scanner walks the input in place and copies it to the output in
// stretches, up to each such place: a text whose only escape is the
// rows-handle prefix is read once and copied once.
class EscapeScanner {
 public:
  EscapeScanner(ostreldaConnection& con, OstreldaRowsSettings& rows, std::string_view sInput, bool bExport)
      : m_con(con), m_rows(rows), m_pStart(sInput.data()), m_p(sInput.data()), m_pCopied(sInput.data()),
        m_e(sInput.data() + sInput.size()),
        m_uTailLength(bExport && con.exportRequestTail() > 0 ? size_t(con.exportRequestTail()) : 0) {
    m_sOutput.reserve(sInput.size() + 16);
  }

  Error run() {
    while (m_p < m_e) {
      const size_t uRemaining = size_t(m_e - m_p);
      // The raw tail of a send-only bulk-export data request is never interpreted.
      const bool bTailCheck = m_uTailLength != 0 && m_rows.m_bSendOnly && uRemaining >= m_uTailLength;
      if (bTailCheck && uRemaining == m_uTailLength) {
        m_p = m_e;
        break;
      }
      const char* pLimit = bTailCheck ? m_e - m_uTailLength : m_e;
      const char* pFrom = m_p;
      // Inside an escape block the bytes that matter are close together: a
      // plain search serves better there.
      if ((m_state == kNormal || m_state == kLiteral) && m_aStack.empty()) scanWindows(pLimit);
      m_p += nextStop(m_state, !m_aStack.empty(), m_p, size_t(pLimit - m_p));
      if (m_p == pLimit) {
        if (pLimit != m_e) m_p = walkToTail(pFrom, pLimit);
        continue;
      }
      if (Error err = step()) return err;
    }
    if (!m_aStack.empty()) return m_con.makeDriverError(Error(), "Missing escape syntax character }}");
    copyPending();
    return Error();
  }

  std::string takeOutput() { return std::move(m_sOutput); }

 private:
  // The output length as if everything read so far had been copied.
  int64_t outputLength() const { return int64_t(m_sOutput.size() + size_t(m_p - m_pCopied)); }

  // Copies the input read so far and not yet copied.
  void copyPending() {
    m_sOutput.append(m_pCopied, size_t(m_p - m_pCopied));
    m_pCopied = m_p;
  }

  // Input up to m_p is written to the output; the next n input bytes are not.
  void skipInput(size_t n) {
    copyPending();
    m_p += n;
    m_pCopied = m_p;
  }

  // A line end that reaches the database as one CR.
  void lineEnd() {
    ++m_p;
    copyPending();
    m_sOutput.back() = '\r';
  }

  // Walks 64-byte windows of normal text and string literals, where most SQL
  // text spends its bytes: the bytes inside literals follow from the parity
  // of the apostrophes before them, and line ends outside literals become CR
  // on the way. Stops before the first other byte that matters in normal text,
  // or at the last window that does not fit before pLimit.
  void scanWindows(const char* pLimit) {
    bool bLiteral = m_state == kLiteral;
    while (pLimit - m_p >= 64) {
      const char* w = m_p;
      const auto [uQuotes, uLineEnds, uOthers] = g_fnWindowMasks(w);
      // Bit j: byte j is read inside a literal.
      const uint64_t uInLiteral = prefixXor(uQuotes) ^ uQuotes ^ (bLiteral ? ~uint64_t(0) : 0);
      const uint64_t uStops = uOthers & ~uInLiteral;
      uint64_t uLineStops = uLineEnds & ~uInLiteral & (uStops != 0 ? (uStops & -uStops) - 1 : ~uint64_t(0));
      for (; uLineStops != 0; uLineStops &= uLineStops - 1) {
        m_p = w + __builtin_ctzll(uLineStops);
        lineEnd();
      }
      if (uStops != 0) {
        m_p = w + __builtin_ctzll(uStops);
        bLiteral = false;
        break;
      }
      m_p = w + 64;
      bLiteral ^= (__builtin_popcountll(uQuotes) & 1) != 0;
    }
    m_state = bLiteral ? kLiteral : kNormal;
  }

  // Walks characters from a step boundary up to the start of the raw tail
  // and returns where the walk ends: at the tail, or beyond it when a
  // character straddles its start (the tail is then an ordinary part of the
  // text, and the tail check never holds again).
  const char* walkToTail(const char* q, const char* pTail) const {
    while (q < pTail) q += decodeRune(std::string_view(q, size_t(m_e - q))).uByteCount;
    return q;
  }

  // One step at a byte that nextStop reported.
  Error step() {
    const char c = *m_p;
    switch (m_state) {
      case kNormal:
        return stepNormal(c);
      case kLineComment:  // CR or LF ends it
        lineEnd();
        m_state = kNormal;
        break;
      case kBlockComment:
        if (startsWith(m_p, m_e, "*/")) {
          m_p += 2;
          m_state = kNormal;
        } else {
          ++m_p;
        }
        break;
      case kLiteral:
      case kQuotedName:
        ++m_p;
        m_state = kNormal;
        break;
      case kPassThrough:
        if (startsWith(m_p, m_e, kEndPassThru)) {
          m_p += kEndPassThru.size();
          m_state = kNormal;
        } else {
          ++m_p;
        }
        break;
    }
    return Error();
  }

  Error stepNormal(char c) {
    Error err;
    switch (c) {
      case '\n':
      case '\r':
        lineEnd();
        break;
      case '\'':
        ++m_p;
        m_state = kLiteral;
        break;
      case '"':
        ++m_p;
        m_state = kQuotedName;
        break;
      case '-':
        if (startsWith(m_p, m_e, "--")) {
          m_p += 2;
          m_state = kLineComment;
        } else {
          ++m_p;
        }
        break;
      case '/':
        if (startsWith(m_p, m_e, "/*")) {
          m_p += 2;
          m_state = kBlockComment;
        } else {
          ++m_p;
        }
        break;
      case '@':
        if (startsWith(m_p, m_e, kBeginPassThru)) {
          m_p += kBeginPassThru.size();
          m_state = kPassThrough;
        } else {
          ++m_p;
        }
        break;
      case '{':
        err = openBlock();
        break;
      case '}':
        err = closeBlock();
        break;
      default:
        err = countSeparator(c);
        break;
    }
    return err;
  }

  // processEscapeClause for each clause row in order; the first match wins.
  Error openBlock() {
    const re2::StringPiece sRest(m_p, size_t(m_e - m_p));
    const uint8_t uCandidates = clauseCandidates(m_p + 1 < m_e ? m_p[1] : '\0');
    const auto& apClauses = clausePatterns();
    for (size_t i = 0; i < kClauseCount; ++i) {
      if ((uCandidates & (1u << i)) == 0) continue;
      re2::StringPiece sMatch;
      if (apClauses[i]->Match(sRest, 0, sRest.size(), re2::RE2::ANCHOR_START, &sMatch, 1)) {
        blockElement block;
        block.iBlockStart = outputLength();
        block.bFunc = kClauses[i].bFunc;
        block.bCall = kClauses[i].bCall;
        block.bTextStart = m_p == m_pStart;
        skipInput(sMatch.size());
        m_sOutput.append(kClauses[i].sReplace);
        m_aStack.push_back(std::move(block));
        return Error();
      }
    }
    return m_con.makeDriverError(Error(), "Unrecognized escape syntax {}", std::string_view(m_p, size_t(m_e - m_p)));
  }

  Error closeBlock() {
    skipInput(1);  // the brace itself is never written
    if (m_aStack.empty()) return m_con.makeDriverError(Error(), "Unexpected escape syntax character }}");
    const blockElement block = std::move(m_aStack.back());
    m_aStack.pop_back();
    if (block.nParenDepth > 0) return m_con.makeDriverError(Error(), "Too many open parentheses inside escape syntax");
    if (block.bCall && block.nParenPairCount == 0) {
      while (!m_sOutput.empty() && m_sOutput.back() == ';') m_sOutput.pop_back();
      m_sOutput.append("()");
      return Error();
    }
    if (block.bFunc) return processEscapeBlock(m_con, m_rows, block, m_sOutput);
    return Error();
  }

  // Parentheses and commas of the innermost open block; the character itself is copied.
  Error countSeparator(char c) {
    blockElement& top = m_aStack.back();  // nextStop reports these only inside a block
    if (c == '(') {
      if (top.nParenDepth == 0) {
        if (top.nParenPairCount > 0)
          return m_con.makeDriverError(Error(), "Too many pairs of parentheses inside escape syntax");
        top.aiSeparators.push_back(outputLength());
        if (const char* pClose = fileNameEnd(top)) {
          // The file name as it stands, up to its closing parenthesis.
          m_p = pClose;
          top.aiSeparators.push_back(outputLength());
          ++top.nParenPairCount;
          ++m_p;
          return Error();
        }
      }
      ++top.nParenDepth;
    } else if (c == ')') {
      if (top.nParenDepth-- == 1) {
        ++top.nParenPairCount;
        top.aiSeparators.push_back(outputLength());
      }
      if (top.nParenDepth < 0) return m_con.makeDriverError(Error(), "Too many close parentheses inside escape syntax");
    } else if (c == ',' && top.nParenDepth == 1) {
      top.aiSeparators.push_back(outputLength());
    }
    ++m_p;
    return Error();
  }

  // At the top-level "(" of a fn block, whose row it looks up for the
  // closing brace: when the function takes a file name, the ")" that ends
  // the name, the first one that, blanks aside, the block's closing brace
  // follows; null for any other block (or no such ")").
  const char* fileNameEnd(blockElement& top) {
    if (!top.bFunc) return nullptr;
    copyPending();
    const std::string_view sName = std::string_view(m_sOutput).substr(size_t(top.iBlockStart));
    top.pRow = findEscapeFunctionRow(sName, m_con.serverConfig().M_uDatabaseVersionNumber);
    top.bRowLookedUp = true;
    if (top.pRow == nullptr || !takesFileNameArgument(*top.pRow)) return nullptr;
    for (const char* q = m_p + 1; q < m_e; ++q) {
      q = static_cast<const char*>(std::memchr(q, ')', size_t(m_e - q)));
      if (q == nullptr) return nullptr;
      const char* r = q + 1;
      while (r < m_e && (*r == ' ' || *r == '\t' || *r == '\r' || *r == '\n' || *r == '\f' || *r == '\v')) ++r;
      if (r < m_e && *r == '}') return q;
    }
    return nullptr;
  }

  ostreldaConnection& m_con;
  OstreldaRowsSettings& m_rows;
  const char* const m_pStart;
  const char* m_p;        // the next input byte to look at
  const char* m_pCopied;  // input before it is in the output
  const char* const m_e;
  const size_t m_uTailLength;  // 0: no raw tail on this session
  LexState m_state = kNormal;
  std::vector<blockElement> m_aStack;
  std::string m_sOutput;
};

// ---- the checks after the scan ---------------------------------------------

std::string joinLines(const std::vector<std::string>& as) {
  std::string s;
  for (size_t i = 0; i < as.size(); ++i) {
    if (i != 0) s.push_back('\n');
    s.append(as[i]);
  }
  return s;
}

// The answer of ostrelda_logon_sequence_number for a request text: the
// logon sequence number of the control session of the connected bulk job
// registered under it (empty when there is none or it is not connected).
std::string bulkJobLogonSequenceNumber(const ostreldaConnection& con, std::string_view sRequest) {
  const std::shared_ptr<bulkJob> job = con.findBulkJob(std::string(sRequest));
  uint32_t uLSN = 0;
  if (const auto* pLoad = dynamic_cast<const brimFillManager*>(job.get());
      pLoad != nullptr && pLoad->controlSessionLSN(uLSN)) {
    return std::to_string(uLSN);
  }
  if (const auto* pExport = dynamic_cast<const brimDrainManager*>(job.get())) {
    const ostreldaConnection* pControl = pExport->isConnected() ? pExport->getControlSession() : nullptr;
    if (pControl != nullptr) return std::to_string(pControl->logonSequenceNumber());
  }
  return std::string();
}

// The warnings of the bulk job registered under a request text, joined with
// LF.
std::string bulkJobWarnings(const ostreldaConnection& con, std::string_view sRequest) {
  const std::shared_ptr<bulkJob> job = con.findBulkJob(std::string(sRequest));
  if (const auto* pLoad = dynamic_cast<const brimFillManager*>(job.get())) return joinLines(pLoad->getWarnings());
  if (const auto* pExport = dynamic_cast<const brimDrainManager*>(job.get())) return joinLines(pExport->getWarnings());
  return std::string();
}

}  // namespace

Error checkFieldDelimiters(const ostreldaConnection& con, std::string_view sFieldQuote,
                           std::string_view sFieldSeparator) {
  if (sFieldQuote != sFieldSeparator) return Error();
  return con.makeDriverErrorCode(Error(), 550,
                                 "Different values must be specified for the field quote and field separator "
                                 "characters, but the same value {} was used",
                                 sFieldQuote);
}

namespace {

Error closingChecks(ostreldaConnection& con, OstreldaRowsSettings& rows) {
  if (rows.m_byAGKR != 0) {
    if (con.serverConfig().M_uAGKRSupport != 1)
      return con.makeDriverError(Error(), "Database does not support Auto-Generated Key Retrieval (AGKR)");
    if (rows.m_bTryBrimFill || rows.m_bRequireBrimFill)
      return con.makeDriverError(Error(), "Auto-Generated Key Retrieval (AGKR) cannot be used with BrimFill");
    if (rows.m_bTryBrimDrain || rows.m_bRequireBrimDrain)
      return con.makeDriverError(Error(), "Auto-Generated Key Retrieval (AGKR) cannot be used with BrimDrain");
  }
  if (Error errDelimiters = checkFieldDelimiters(con, rows.m_sFieldQuote, rows.m_sFieldSeparator)) {
    return errDelimiters;
  }
  // A CSV import binds every field as a text for the database to convert: a
  // declared type would be dropped.
  if (!rows.m_sCSVPathName.empty() && rows.m_mapParameterDataTypes && !rows.m_mapParameterDataTypes->empty()) {
    return con.makeDriverError(Error(),
                               "Escape functions ostrelda_parameter and ostrelda_read_csv cannot be used together");
  }
  if (rows.m_bLSN) {
    if (!rows.m_bNoExecute)
      return con.makeDriverError(
          Error(), "Escape function ostrelda_nativesql is required with escape function ostrelda_logon_sequence_number");
    if (rows.m_bGetErrors)
      return con.makeDriverError(
          Error(), "Escape functions ostrelda_logon_sequence_number and ostrelda_get_errors cannot be used together");
    if (rows.m_bGetWarnings)
      return con.makeDriverError(
          Error(), "Escape functions ostrelda_logon_sequence_number and ostrelda_get_warnings cannot be used together");
    rows.m_sNativeSQL = rows.m_sNativeSQL.empty()
                            ? std::to_string(con.logonSequenceNumber())
                            : bulkJobLogonSequenceNumber(con, trimEscapeSpace(rows.m_sNativeSQL));
  }
  if (rows.m_bGetErrors) {
    if (!rows.m_bNoExecute)
      return con.makeDriverError(Error(),
                                 "Escape function ostrelda_nativesql is required with escape function ostrelda_get_errors");
    if (rows.m_bGetWarnings)
      return con.makeDriverError(
          Error(), "Escape functions ostrelda_get_errors and ostrelda_get_warnings cannot be used together");
    rows.m_sNativeSQL = joinLines(con.requestErrors(rows.m_sNativeSQL));
  }
  if (rows.m_bGetWarnings) {
    if (!rows.m_bNoExecute)
      return con.makeDriverError(
          Error(), "Escape function ostrelda_nativesql is required with escape function ostrelda_get_warnings");
    rows.m_sNativeSQL = bulkJobWarnings(con, trimEscapeSpace(rows.m_sNativeSQL));
  }
  // Last, once every other check of the text has passed: the check makes the
  // export file when it is missing, and a request the text refuses leaves none.
  if (!rows.m_sExportPathName.empty()) {
    if (rows.m_bNoExecute) {
      rows.m_sExportPathName.clear();
      rows.m_nFileExporterType = 0;
    } else if (Error errFile = ensureWritableFile(rows.m_sExportPathName)) {
      return con.makeDriverErrorCode(errFile, 548, "Escape function {} specifies an inaccessible file {}",
                                     rows.m_nFileExporterType == 1 ? "OSTRELDA_WRITE_CSV" : "unknown",
                                     rows.m_sExportPathName);
    }
  }
  return Error();
}

}  // namespace

const re2::RE2* compileEscapePattern(std::string_view sPattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto* pRE = new re2::RE2(re2::StringPiece(sPattern.data(), sPattern.size()), opts);
  if (!pRE->ok()) {
    std::string sWhy = std::string(sPattern) + ": " + pRE->error();
    delete pRE;
    throw std::runtime_error(sWhy);
  }
  return pRE;
}

void startupEscapePatterns() {
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    chooseWindowMasks(false);
    clausePatterns();
    initEscapeFunctionPatterns();
    initEscapeParameterPatterns();
  });
}

void setPortableEscapeScan(bool bPortable) { chooseWindowMasks(bPortable); }

Error toNativeSQL(ostreldaConnection& con, std::string_view sRequestText, OstreldaRowsSettings& rows) {
  const bool bExport = equalsIgnoreCaseASCII(con.params().M_sPartition, "EXPORT");
  EscapeScanner scanner(con, rows, bExport ? sRequestText : trimEscapeSpace(sRequestText), bExport);
  if (Error err = scanner.run()) return err;
  rows.m_sNativeSQL = scanner.takeOutput();
  return closingChecks(con, rows);
}

}  // namespace ostrelda
