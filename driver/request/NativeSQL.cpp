#include "driver/request/NativeSQL.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "driver/request/EscapeFunctions.h"
#include "driver/request/ScalarFunctions.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/startup/Startup.h"
#include "driver/util/OSUtil.h"
#include "driver/util/Text.h"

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

const re2::RE2* g_apClauses[kClauseCount] = {};

// ---- finding the next byte that matters -----------------------------------

// Offset of the first byte of p[0, n) equal to one of Cs, or n. The bytes
// that change the lexical state are all ASCII, and no ASCII byte is ever part
// of a longer UTF-8 sequence, so a byte-wise search stops exactly where a
// character-by-character walk would.
template <char... Cs>
inline size_t findAnyOf(const char* p, size_t n) noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 32 <= n; i += 32) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    __m128i m0 = _mm_setzero_si128();
    __m128i m1 = _mm_setzero_si128();
    ((m0 = _mm_or_si128(m0, _mm_cmpeq_epi8(v0, _mm_set1_epi8(Cs)))), ...);
    ((m1 = _mm_or_si128(m1, _mm_cmpeq_epi8(v1, _mm_set1_epi8(Cs)))), ...);
    const uint32_t uBits = uint32_t(_mm_movemask_epi8(m0)) | uint32_t(_mm_movemask_epi8(m1)) << 16;
    if (uBits != 0) return i + size_t(__builtin_ctz(uBits));
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_setzero_si128();
    ((m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(Cs)))), ...);
    const uint32_t uBits = uint32_t(_mm_movemask_epi8(m));
    if (uBits != 0) return i + size_t(__builtin_ctz(uBits));
  }
#elif defined(__ARM_NEON)
  for (; i + 16 <= n; i += 16) {
    const uint8x16_t v = vld1q_u8(reinterpret_cast<const uint8_t*>(p + i));
    uint8x16_t m = vdupq_n_u8(0);
    ((m = vorrq_u8(m, vceqq_u8(v, vdupq_n_u8(static_cast<uint8_t>(Cs))))), ...);
    // Four bits per byte lane.
    const uint64_t uBits = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(m), 4)), 0);
    if (uBits != 0) return i + size_t(__builtin_ctzll(uBits) >> 2);
  }
#endif
  for (; i < n; ++i) {
    const char c = p[i];
    if (((c == Cs) || ...)) return i;
  }
  return n;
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

// The scan of one request text. Works on the input in place and writes the
// output buffer once: a text whose only escape is the rows-handle prefix is
// copied in one pass.
class EscapeScanner {
 public:
  EscapeScanner(ostreldaConnection& con, OstreldaRowsSettings& rows, std::string_view sInput, bool bExport)
      : m_con(con), m_rows(rows), m_pStart(sInput.data()), m_p(sInput.data()), m_e(sInput.data() + sInput.size()),
        m_uTailLength(bExport && con.m_nBrimDrainReqMsgLen > 0 ? size_t(con.m_nBrimDrainReqMsgLen) : 0) {
    m_sOutput.reserve(sInput.size() + 16);
  }

  Error run() {
    while (m_p < m_e) {
      const size_t uRemaining = size_t(m_e - m_p);
      // The raw tail of a send-only bulk-export data request is never interpreted.
      bool bTailCheck = m_uTailLength != 0 && m_rows.m_bSendOnly && uRemaining >= m_uTailLength;
      if (bTailCheck && uRemaining == m_uTailLength) {
        m_sOutput.append(m_p, uRemaining);
        m_p = m_e;
        break;
      }
      const char* pLimit = bTailCheck ? m_e - m_uTailLength : m_e;
      const size_t n = nextStop(m_state, !m_aStack.empty(), m_p, size_t(pLimit - m_p));
      if (m_p + n == pLimit && pLimit != m_e) {
        copyUpToTail(pLimit);
        continue;
      }
      m_sOutput.append(m_p, n);
      m_p += n;
      if (m_p == m_e) break;
      if (Error err = step()) return err;
    }
    if (!m_aStack.empty()) return m_con.makeDriverError(Error(), "Missing escape syntax character }}");
    return Error();
  }

  std::string takeOutput() { return std::move(m_sOutput); }

 private:
  // Copies plain characters up to the start of the raw tail when a walk by
  // characters lands on it; a character that straddles it is copied whole
  // and the tail is then an ordinary part of the text.
  void copyUpToTail(const char* pTail) {
    const char* q = m_p;
    while (q < pTail) q += decodeRune(std::string_view(q, size_t(m_e - q))).uByteCount;
    m_sOutput.append(m_p, size_t(q - m_p));
    m_p = q;
  }

  void copyMatched(size_t n) {
    m_sOutput.append(m_p, n);
    m_p += n;
  }

  // One step at a byte that nextStop reported.
  Error step() {
    const char c = *m_p;
    switch (m_state) {
      case kNormal:
        return stepNormal(c);
      case kLineComment:  // CR or LF ends it and reaches the database as one CR
        m_sOutput.push_back('\r');
        ++m_p;
        m_state = kNormal;
        return Error();
      case kBlockComment:
        if (startsWith(m_p, m_e, "*/")) {
          copyMatched(2);
          m_state = kNormal;
        } else {
          copyMatched(1);
        }
        return Error();
      case kLiteral:
      case kQuotedName:
        copyMatched(1);
        m_state = kNormal;
        return Error();
      case kPassThrough:
        if (startsWith(m_p, m_e, kEndPassThru)) {
          copyMatched(kEndPassThru.size());
          m_state = kNormal;
        } else {
          copyMatched(1);
        }
        return Error();
    }
    return Error();
  }

  Error stepNormal(char c) {
    switch (c) {
      case '\n':
      case '\r':
        m_sOutput.push_back('\r');
        ++m_p;
        return Error();
      case '\'':
        copyMatched(1);
        m_state = kLiteral;
        return Error();
      case '"':
        copyMatched(1);
        m_state = kQuotedName;
        return Error();
      case '-':
        if (startsWith(m_p, m_e, "--")) {
          copyMatched(2);
          m_state = kLineComment;
        } else {
          copyMatched(1);
        }
        return Error();
      case '/':
        if (startsWith(m_p, m_e, "/*")) {
          copyMatched(2);
          m_state = kBlockComment;
        } else {
          copyMatched(1);
        }
        return Error();
      case '@':
        if (startsWith(m_p, m_e, kBeginPassThru)) {
          copyMatched(kBeginPassThru.size());
          m_state = kPassThrough;
        } else {
          copyMatched(1);
        }
        return Error();
      case '{':
        return openBlock();
      case '}':
        return closeBlock();
      default:
        return countSeparator(c);
    }
  }

  // processEscapeClause for each clause row in order; the first match wins.
  Error openBlock() {
    const re2::StringPiece sRest(m_p, size_t(m_e - m_p));
    for (size_t i = 0; i < kClauseCount; ++i) {
      re2::StringPiece sMatch;
      if (g_apClauses[i]->Match(sRest, 0, sRest.size(), re2::RE2::ANCHOR_START, &sMatch, 1)) {
        blockElement block;
        block.iBlockStart = int(m_sOutput.size());
        block.bFunc = kClauses[i].bFunc;
        block.bCall = kClauses[i].bCall;
        block.bTextStart = m_p == m_pStart;
        m_sOutput.append(kClauses[i].sReplace);
        m_p += sMatch.size();
        m_aStack.push_back(std::move(block));
        return Error();
      }
    }
    return m_con.makeDriverError(Error(), "Unrecognized escape syntax {}", std::string_view(m_p, size_t(m_e - m_p)));
  }

  Error closeBlock() {
    ++m_p;  // the brace itself is never written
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
        top.aiSeparators.push_back(int(m_sOutput.size()));
      }
      ++top.nParenDepth;
    } else if (c == ')') {
      if (top.nParenDepth-- == 1) {
        ++top.nParenPairCount;
        top.aiSeparators.push_back(int(m_sOutput.size()));
      }
      if (top.nParenDepth < 0) return m_con.makeDriverError(Error(), "Too many close parentheses inside escape syntax");
    } else if (c == ',' && top.nParenDepth == 1) {
      top.aiSeparators.push_back(int(m_sOutput.size()));
    }
    copyMatched(1);
    return Error();
  }

  ostreldaConnection& m_con;
  OstreldaRowsSettings& m_rows;
  const char* const m_pStart;
  const char* m_p;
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
// registered under it. The bulk managers of this build report no control
// session, so every text answers the empty text.
std::string bulkJobLogonSequenceNumber(const ostreldaConnection& con, std::string_view sRequest) {
  (void)con.m_mapRequestToManager.find(std::string(sRequest));
  return std::string();
}

// The warnings of the bulk job registered under a request text, joined with
// LF. The bulk managers of this build keep no warnings.
std::string bulkJobWarnings(const ostreldaConnection& con, std::string_view sRequest) {
  (void)con.m_mapRequestToManager.find(std::string(sRequest));
  return std::string();
}

Error closingChecks(ostreldaConnection& con, OstreldaRowsSettings& rows) {
  if (rows.m_byAGKR != 0) {
    if (con.m_config.M_uAGKRSupport != 1)
      return con.makeDriverError(Error(), "Database does not support Auto-Generated Key Retrieval (AGKR)");
    if (rows.m_bTryBrimFill || rows.m_bRequireBrimFill)
      return con.makeDriverError(Error(), "Auto-Generated Key Retrieval (AGKR) cannot be used with BrimFill");
    if (rows.m_bTryBrimDrain || rows.m_bRequireBrimDrain)
      return con.makeDriverError(Error(), "Auto-Generated Key Retrieval (AGKR) cannot be used with BrimDrain");
  }
  if (rows.m_sFieldQuote == rows.m_sFieldSeparator)
    return con.makeDriverErrorCode(Error(), 550,
                                   "Different values must be specified for the field quote and field separator "
                                   "characters, but the same value {} was used",
                                   rows.m_sFieldQuote);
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
                            ? std::to_string(con.m_uLogonSequenceNumber)
                            : bulkJobLogonSequenceNumber(con, trimEscapeSpace(rows.m_sNativeSQL));
  }
  if (rows.m_bGetErrors) {
    if (!rows.m_bNoExecute)
      return con.makeDriverError(Error(),
                                 "Escape function ostrelda_nativesql is required with escape function ostrelda_get_errors");
    if (rows.m_bGetWarnings)
      return con.makeDriverError(
          Error(), "Escape functions ostrelda_get_errors and ostrelda_get_warnings cannot be used together");
    const auto it = con.m_mapRequestToErrors.find(rows.m_sNativeSQL);
    rows.m_sNativeSQL = it == con.m_mapRequestToErrors.end() ? std::string() : joinLines(it->second);
  }
  if (rows.m_bGetWarnings) {
    if (!rows.m_bNoExecute)
      return con.makeDriverError(
          Error(), "Escape function ostrelda_nativesql is required with escape function ostrelda_get_warnings");
    rows.m_sNativeSQL = bulkJobWarnings(con, trimEscapeSpace(rows.m_sNativeSQL));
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
  for (size_t i = 0; i < kClauseCount; ++i) g_apClauses[i] = compileEscapePattern(kClauses[i].sPattern);
  initEscapeFunctionPatterns();
  initEscapeParameterPatterns();
}

Error toNativeSQL(ostreldaConnection& con, std::string_view sRequestText, OstreldaRowsSettings& rows) {
  if (g_apClauses[kClauseCount - 1] == nullptr)
    return con.makeDriverError(Error(), "Escape translation is not available: the driver did not start");
  const bool bExport = equalsIgnoreCaseASCII(con.m_params.M_sPartition, "EXPORT");
  EscapeScanner scanner(con, rows, bExport ? sRequestText : trimEscapeSpace(sRequestText), bExport);
  if (Error err = scanner.run()) return err;
  rows.m_sNativeSQL = scanner.takeOutput();
  return closingChecks(con, rows);
}

}  // namespace ostrelda
