/*
 * Implements the negotiating logon context. It splits the credential name into authentication,
 * user and profile IDs, builds one sub-context per candidate mechanism, and trades negTokenInit
 * and negTokenResp tokens with the database until one sub-context is selected. gsspAcquireCred
 * must run first, because the first gsspInitSecContext call uses the names and principal name it
 * stores. That first call builds the candidate table, and later calls decode the database's
 * answers against the same shared table. Once the selected sub-context reports itself established,
 * wrap, unwrap, delete and release go to it. Each step also adds a record to a text log that is
 * sent to the debug logger.
 */
#include "security/Gssp2Qznego.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "security/OsdaLogData.h"

namespace ostrelda::sec {
namespace {

constexpr const char* kQznegoTypeName = "qznegoSecContext";

// Blank means any of the six ASCII white-space characters; trimmed and forEachPair skip them, but
// forEachPair ends a word only at a space.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Drops blanks from both ends without copying, so " bob\t" gives "bob"; an all-blank text gives an
// empty view.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps the text up to the first newline, so a multi-line error adds one line to a log record;
// text without a newline is kept whole because find returns npos.
std::string firstLine(const Error& err) {
  const std::string s = err.text();
  return s.substr(0, s.find('\n'));
}

// Go's duration text (for example 12.5ms).
std::string durationText(std::chrono::nanoseconds d) {
  // Counts under 1000 ns print as an integer. Larger ones are scaled to the biggest unit they
  // reach, printed with nine decimals and trimmed: 12500000 ns gives 12.500000000, then 12.5ms.
  // 2000000000 ns gives 2., then 2s.
  const int64_t n = d.count();
  auto scaled = [](int64_t v, int64_t unit, const char* pcSuffix) {
    std::string s = fmt::format("{:.9f}", static_cast<double>(v) / static_cast<double>(unit));
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s + pcSuffix;
  };
  if (n < 1000) return fmt::format("{}ns", n);
  if (n < 1000000) return scaled(n, 1000, "µs");
  if (n < 1000000000) return scaled(n, 1000000, "ms");
  return scaled(n, 1000000000, "s");
}

// A plain qzgssFail status carrying only the major and minor codes, used for the negotiation
// failures below.
QzgssStatus failWithText(uint32_t uMajor, uint32_t uMinor) { return qzgssFail(uMajor, uMinor); }

// The keys are compared with their trailing '=', which is how forEachPair passes them.
bool isNameKey(std::string_view key) { return key == "user=" || key == "profile=" || key == "authcid="; }

// The first element of a credential name and the logon data after it. The
// element is the user and password: a double-quoted text (the form the
// driver builds), or an unquoted first word with no "=" before an "@@". An
// unterminated quoted element runs to the end: then there is no logon data.
struct CredentialParts {
  std::string_view element;  // without its quotes (a doubled quote still doubled)
  bool bQuoted = false;
  std::string_view logonData;
};

// With a leading quote, the element runs to the closing quote and the logon data starts just after
// it, so "\"bob@@pw\" user=x" gives element bob@@pw and logon data " user=x".
CredentialParts splitCredentialName(std::string_view s) {
  CredentialParts parts;
  if (!s.empty() && s.front() == '"') {
    const int nClose = findCloseQuote(s, 1);
    const size_t nEnd = nClose < 0 ? s.size() : static_cast<size_t>(nClose);
    parts.element = s.substr(1, nEnd - 1);
    parts.bQuoted = true;
    parts.logonData = nClose < 0 ? std::string_view() : s.substr(nEnd + 1);
    return parts;
  }
  // The first word ends at the first space; with no space, the whole text is the first word.
  const std::string_view first = s.substr(0, s.find(' '));
  // An '=' before any "@@" (or an '=' with no "@@") means the name opens with a key pair. When
  // both are missing, npos < npos is false and the word becomes the element, so "bob@@pw user=x"
  // gives element bob@@pw.
  if (first.find('=') < first.find("@@")) {
    parts.logonData = s;  // the name starts with a key pair
    return parts;
  }
  parts.element = first;
  // The logon data keeps its leading space; forEachPair skips blanks.
  parts.logonData = s.substr(first.size());
  return parts;
}

// The end of a quoted text that starts at nQuote: just past its closing
// quote (a doubled double quote stands for one), or npos when none follows.
size_t pastClosingQuote(std::string_view s, size_t nQuote) {
  // Double quotes use findCloseQuote, which handles doubled quotes. A single quote just ends at
  // the next single quote, so for k='ab' x with the quote at 2 the result is 6.
  if (s[nQuote] == '"') {
    const int nClose = findCloseQuote(s, nQuote + 1);
    return nClose < 0 ? std::string_view::npos : static_cast<size_t>(nClose) + 1;
  }
  const size_t nClose = s.find(s[nQuote], nQuote + 1);
  return nClose == std::string_view::npos ? nClose : nClose + 1;
}

// Calls onPair(key, value) for every key=value pair of the logon data, in
// text order; a value that starts with a quote runs to its closing quote.
// Words that are no pair are passed over, a quoted one whole. A quoted value
// of another key that is not closed takes the rest of the text, so nothing
// inside it (a password=" value among them) is ever read as a pair; one of
// the three keys read here ends at the next blank instead.
template <class F>
void forEachPair(std::string_view s, F&& onPair) {
  size_t i = 0;
  while (i < s.size()) {
    if (isBlank(s[i])) {
      ++i;
      continue;
    }
    // A word ends at the next space or at the end of the text; an '=' counts only if it comes
    // before that end and the word does not start with a quote.
    const size_t nWordEnd = std::min(s.find(' ', i), s.size());
    const size_t nEq = s.find('=', i);
    const bool bPair = nEq < nWordEnd && s[i] != '"' && s[i] != '\'';
    const size_t nValue = bPair ? nEq + 1 : i;
    size_t nEnd = nWordEnd;
    // For " user=bob profile=\"a b\"", the first word gives ("user=", "bob"). The second value
    // starts with a quote, so it runs past the space inside it to the closing quote and is passed
    // with its quotes.
    if (nValue < s.size() && (s[nValue] == '"' || s[nValue] == '\'')) {
      const size_t nPast = pastClosingQuote(s, nValue);
      if (nPast != std::string_view::npos) {
        nEnd = nPast;
      } else if (!bPair || !isNameKey(s.substr(i, nEq + 1 - i))) {
        nEnd = s.size();
      }
    }
    // Scanning resumes just past the value, so text inside a closed quoted value is never tested
    // as a key.
    if (bPair) onPair(s.substr(i, nEq + 1 - i), s.substr(nValue, nEnd - nValue));
    i = nEnd;
  }
}

}  // namespace

// Each of the three names is filled from its first pair in the logon data. authcid= decides the
// authentication ID outright; only without it is the ID taken from the first element.
qznegoNames qznegoIntProcessNames(const std::string& sName) {
  qznegoNames names;
  const std::string_view s = trimmed(sName);
  const CredentialParts parts = splitCredentialName(s);
  bool abSeen[3] = {false, false, false};  // user=, profile=, authcid=: the first pair of each counts
  forEachPair(parts.logonData, [&](std::string_view key, std::string_view value) {
    // An authcid= value is cut before "@@"; user= and profile= values are kept as given, quotes
    // included.
    const int nKey = key == "user=" ? 0 : key == "profile=" ? 1 : key == "authcid=" ? 2 : -1;
    if (nKey < 0 || abSeen[nKey]) return;
    abSeen[nKey] = true;
    std::string* psTarget = nKey == 0 ? &names.sUserID : nKey == 1 ? &names.sProfileID : &names.sAuthID;
    *psTarget = std::string(nKey == 2 ? value.substr(0, value.find("@@")) : value);
  });
  // An authcid= pair wins even with an empty value; the empty ID later turns on single sign-on if
  // KRB5 is a candidate.
  if (abSeen[2]) return names;

  // Otherwise the ID is the user part of the first element, cut before its
  // "@@" (so the password is never even copied) and unquoted (a doubled
  // quote made single); a name without any "=" counts whole.
  std::string_view user = parts.bQuoted || s.find('=') != std::string_view::npos ? parts.element : s;
  // Cutting at "@@" keeps the password out of the ID: an unquoted "bob@@pw" with no '=' anywhere
  // gives bob, and "bob smith" gives the whole text.
  user = user.substr(0, user.find("@@"));
  if (!parts.bQuoted) {
    names.sAuthID = std::string(user);
    return names;
  }
  // Undoubles quotes: the quoted element a""b@@pw is cut to a""b and then becomes a"b.
  for (size_t i = 0; i < user.size(); ++i) {
    names.sAuthID += user[i];
    if (user[i] == '"' && i + 1 < user.size() && user[i + 1] == '"') ++i;
  }
  return names;
}

// The candidate list is copied from the record's negotiatedMechs; the start time is the base of
// every log record's Elapsed Time.
qznegoSecContext::qznegoSecContext(QzgssLogger* pLogger, const mechanismInfo& info)
    : m_mechInfo(&info), m_logger(pLogger), m_asMechanisms(info.negotiatedMechs),
      m_startTime(std::chrono::steady_clock::now()) {}

std::unique_ptr<gssp> newQznegoMech(QzgssLogger* pLogger, const mechanismInfo& info) {
  return std::make_unique<qznegoSecContext>(pLogger, info);
}

std::string qznegoSecContext::toString() const { return qzObjectText(kQznegoTypeName, this); }

QzgssStatus qznegoSecContext::gsspAcquireCred(const std::string& /*userLgnMechName*/, int credUsage,
                                              const std::string& desiredName, uint32_t* puTimeRec) {
  QzTraceScope trace(m_logger, "gsspAcquireCred", kQznegoTypeName, this);
  *puTimeRec = 0;
  // Usage outside kCredBoth..kCredAccept fails before any state changes, so names from an earlier
  // call remain.
  if (credUsage < kCredBoth || credUsage > kCredAccept) {
    QzgssStatus st{kMajorFailure, kMinorQznegoIntInvalid, Error()};
    st.Err = qzgssErrorText(Error(), formatQzgssStatus(st));
    return st;
  }
  m_names = qznegoIntProcessNames(desiredName);
  // The old principal name is wiped before it is replaced, since its first element can hold a
  // password; initMechData later hands this full name to every sub-context.
  wipeString(&m_qznegoCred.principalName);
  m_qznegoCred.principalName = desiredName;
  m_qznegoCred.lifeTime = kTimeIndefinite;
  m_qznegoCred.credUsage = credUsage;
  *puTimeRec = kTimeIndefinite;
  return qzgssOk();
}

QzgssStatus qznegoSecContext::gsspDeleteContext() {
  QzTraceScope trace(m_logger, "gsspDeleteContext", kQznegoTypeName, this);
  // Only a context that finished negotiation forwards the call; before that, nothing is deleted
  // here and success is reported.
  if (m_bProtReady && m_selectedCtx != nullptr) return m_selectedCtx->gsspDeleteContext();
  return qzgssOk();
}

QzgssStatus qznegoSecContext::gsspReleaseCred() {
  QzTraceScope trace(m_logger, "gsspReleaseCred", kQznegoTypeName, this);
  QzgssStatus st = qzgssOk();
  if (m_bProtReady && m_selectedCtx != nullptr) st = m_selectedCtx->gsspReleaseCred();
  // The principal name is wiped whether or not a sub-context was released, and the sub-context's
  // status is returned.
  wipeString(&m_qznegoCred.principalName);
  return st;
}

QzgssStatus qznegoSecContext::gsspWrap(int confReqFlag, uint32_t qopReq, ByteView in, int* pnConfState,
                                       Bytes* pabyOut) {
  QzTraceScope trace(m_logger, "gsspWrap", kQznegoTypeName, this);
  // m_bProtReady is set only when gsspInitSecContext finishes with an established selected
  // sub-context, so protection before that fails with the bad-context minor.
  if (m_bProtReady && m_selectedCtx != nullptr) return m_selectedCtx->gsspWrap(confReqFlag, qopReq, in, pnConfState, pabyOut);
  return failWithText(kMajorFailure, kMinorQznegoBadContext);
}

QzgssStatus qznegoSecContext::gsspUnwrap(ByteView in, int* pnConfState, uint32_t* puQopState, Bytes* pabyOut) {
  QzTraceScope trace(m_logger, "gsspUnwrap", kQznegoTypeName, this);
  if (m_bProtReady && m_selectedCtx != nullptr) return m_selectedCtx->gsspUnwrap(in, pnConfState, puQopState, pabyOut);
  return failWithText(kMajorFailure, kMinorQznegoBadContext);
}

// ---- Negotiation log ----

void qznegoSecContext::writeLogHeader() {
  char acHost[256] = {0};
  // One byte is held back so the buffer stays terminated if the name is cut; if gethostname fails,
  // the host is logged empty.
  if (gethostname(acHost, sizeof acHost - 1) != 0) acHost[0] = '\0';
  const std::time_t now = std::time(nullptr);
  std::tm tmNow{};
  localtime_r(&now, &tmNow);
  char acWhen[96] = {0};
  std::strftime(acWhen, sizeof acWhen, "%a %b %d %H:%M:%S %Z %Y", &tmNow);
  std::string sWhen(acWhen);
  // In this format the day begins at index 8, after the weekday, the month and two spaces, so a
  // leading zero there is dropped.
  if (sWhen.size() > 8 && sWhen[8] == '0') sWhen.erase(8, 1);  // the day without a leading zero
  m_logBuffer += "\nQZNEGO Negotiation Log\n\n\n";
  m_logBuffer += "Package:  ZEDOVODOZUZ\n";
  m_logBuffer += fmt::format("version:  {}.{:02d}.{:02d}.{:02d}\n", OstvGSSMajorVersion, OstvGSSMinorVersion,
                             OstvGSSMaintVersion, OstvGSSEfixVersion);
  m_logBuffer += fmt::format("Run on:   {}\n", acHost);
  m_logBuffer += fmt::format("Run at:   {}\n\n", sWhen);
}

void qznegoSecContext::logRecord(const negMech& entry, const char* pcText) {
  // Records are numbered across the whole context; m_nInitCall names the gsspInitSecContext call
  // that produced the record, starting at 1.
  ++m_nRecordNumber;
  std::string s = fmt::format("\nRecord:{} {} {}\n", m_nRecordNumber, "InitSecContext()", m_nInitCall);
  s += fmt::format("    Text:                 {}\n", pcText);
  s += fmt::format("    Mechanism:            {}\n", entry.getNegMechOidName());
  s += fmt::format("    MechState:            {}\n", negMechStateName(entry.m_nMechState));
  if (entry.m_bIsMechReasonSet) s += fmt::format("    MechReason:           {}\n", negMechReasonName(entry.m_nMechReason));
  // Status codes and text appear only for entries with the GSSAPI-error reason; policy,
  // negotiation states and elapsed time come from the context, not the entry.
  if (entry.m_nMechReason == kReasonGssapiError) {
    if (entry.m_bIsMajorStatusSet) s += fmt::format("    MajorStatus:          {:x}\n", entry.m_uMajorStatus);
    if (entry.m_bIsMinorStatusSet) s += fmt::format("    MinorStatus:          {:x}\n", entry.m_uMinorStatus);
    if (entry.m_bIsMinorTextSet) s += fmt::format("    MinorStatusText:      {}\n", entry.m_sMinorText);
  }
  s += fmt::format("    IsContextEstablished: {}\n", entry.m_bIsContextEstablished);
  s += fmt::format("    IsPolicyApplied:      {}\n", m_bIsPolicyApplied);
  s += fmt::format("    NegState:             {}\n", negStateName(m_nNegState));
  s += fmt::format("    NegStateFromPeer:     {}\n", negStateName(m_nNegStateFromPeer));
  s += fmt::format("    Elapsed Time:         {}\n", durationText(std::chrono::steady_clock::now() - m_startTime));
  QZ_DEBUG(m_logger, "{}", s);
  m_logBuffer += s;
}

// ---- Set-up and the first token ----

QzgssStatus qznegoSecContext::initMechData() {
  // An empty list fails with a defective-token major; a list whose names are all unknown or
  // unusable still succeeds with an empty table, which buildInitToken then fails.
  if (m_asMechanisms.empty()) return QzgssStatus{kMajorDefectiveToken, kMinorQznegoNoCandidates, Error()};
  for (const std::string& sName : m_asMechanisms) {
    const mechanismInfo* pInfo = findMechanism(sName);
    if (pInfo == nullptr) continue;
    negMech entry;
    entry.setMechType(pInfo->mechOid);
    entry.setNegMechState(kNegMechAvailable);
    entry.setNegMechReason(kReasonAvailable);
    // Single sign-on needs an empty authentication ID and KRB5 among the candidates; it is set
    // before the sub-context is tried, so it holds even if KRB5's set-up then fails.
    if (m_names.sAuthID.empty() && pInfo->mechName == "KRB5") m_bIsSSO = true;
    std::unique_ptr<gssp> ctx;
    // Creation, configuration and credential acquisition run in order, each only after the
    // previous completed; any failure leaves the mechanism out and is logged only at debug level.
    QzgssStatus st = newSecContext(m_logger, sName, &ctx);
    if (st.Major == kMajorComplete) st = ctx->gsspConfigure();
    uint32_t uTimeRec = 0;
    if (st.Major == kMajorComplete) st = ctx->gsspAcquireCred(sName, kCredInitiate, m_qznegoCred.principalName, &uTimeRec);
    if (st.Major != kMajorComplete) {
      QZ_DEBUG(m_logger, "initMechData(): mechanism {} is not available: {}", sName, formatQzgssStatusErrOnly(st));
      continue;
    }
    entry.m_mechCtx = std::move(ctx);
    logRecord(entry, "initMechData(): Mechanism is available for negotiation");
    // The entry owns the sub-context and is filed under its OID text, the key the database's
    // answers are later matched on.
    m_initMechHT->put(oidToString(pInfo->mechOid), std::move(entry));
  }
  return qzgssOk();
}

void qznegoSecContext::rejectNonSSOmechs() {
  // Every entry but KRB5 is rejected and its sub-context destroyed; buildInitToken skips entries
  // without a context, so only KRB5 is asked for a token.
  for (auto& [sOid, entry] : m_initMechHT->entries()) {
    if (entry.getNegMechOidName() == "KRB5") continue;
    entry.setNegMechState(kNegMechRejected);
    entry.setNegMechReason(kReasonSsoRequired);
    entry.m_mechCtx.reset();
    logRecord(entry, "rejectNonSSOmechs() NonSSO Mechanism is rejected based on credential");
  }
}

QzgssStatus qznegoSecContext::buildInitToken(const std::string& targetName, Bytes* pabyOut) {
  auto noneAvailable = [this] {
    QZ_DEBUG(m_logger, "No mechanism is available for negotiation");
    QzgssStatus st{kMajorFailure, kMinorQznegoNoneAvailable, Error()};
    st.Err = qzgssErrorText(Error(), formatMinorStatusErrOnly(st));
    return st;
  };
  // An empty table, or one where no entry yields a token, fails with the none-available minor.
  if (m_initMechHT->entries().empty()) return noneAvailable();
  bool bAnyAvailable = false;
  for (auto& [sOid, entry] : m_initMechHT->entries()) {
    if (entry.m_nMechState != kNegMechAvailable || !entry.m_mechCtx) continue;
    uint32_t uRetFlags = 0, uTimeRec = 0;
    bool bTrailer = false;
    Bytes abyToken;
    // Each first token is requested with empty input; complete and continue-needed both count as
    // success.
    QzgssStatus st = entry.m_mechCtx->gsspInitSecContext(targetName, {}, &uRetFlags, &uTimeRec, &bTrailer, &abyToken);
    if (st.Major == kMajorComplete || st.Major == kMajorContinueNeeded) {
      if (m_bIsSSO) entry.setSsoAuthID(m_names.sAuthID);
      entry.setMechToken(std::move(abyToken));
      bAnyAvailable = true;
      logRecord(entry, "BuildInitToken() Continue needed for mechanism to establish context");
    } else {
      // A failing entry stays in the table as rejected, with its status recorded for the log and
      // the token.
      entry.setNegMechState(kNegMechRejected);
      entry.setNegMechReason(kReasonGssapiError);
      entry.setMajorStatus(st.Major);
      entry.setMinorStatus(st.Minor);
      if (st.Err) entry.setMinorText(firstLine(st.Err));
      logRecord(entry, "BuildInitToken() Mechanism is rejected because it failed to generate a token");
    }
  }
  if (!bAnyAvailable) return noneAvailable();
  negTokenInit token;
  token.setNegState(m_nNegState);
  // The token shares the table itself, so every entry's state, reason and token set above is
  // encoded, rejected entries included.
  token.m_negMechHashTable = m_initMechHT;
  if (!m_names.sProfileID.empty()) {
    token.m_bIsProfilenameSet = true;
    token.m_sProfileName = m_names.sProfileID;
  }
  if (!m_names.sUserID.empty()) {
    token.m_bIsUserNameSet = true;
    token.m_sUserName = m_names.sUserID;
  }
  // The authentication ID is always sent, even when empty; user and profile names are sent only
  // when present.
  token.m_bIsAuthenticationIDSet = true;
  token.m_sAuthenticationID = m_names.sAuthID;
  if (m_bIsSSO) {
    token.m_bIsSSOSet = true;
    token.m_nIsSSO = 1;
  }
  *pabyOut = token.encodeNegTokenInit();
  return qzgssOk();
}

QzgssStatus qznegoSecContext::firstCall(const std::string& targetName, ByteView in, Bytes* pabyOut) {
  // A first call with input fails before any log header or sub-context is created.
  if (!in.empty()) {
    QzgssStatus st{kMajorDefectiveToken, kMinorQznegoFirstInput, Error()};
    st.Err = qzgssErrorText(Error(), formatQzgssStatusErrOnly(st));
    return st;
  }
  writeLogHeader();
  QzgssStatus st = initMechData();
  if (st.Major != kMajorComplete) return st;
  // Filtering runs before any token is requested, so rejected non-SSO sub-contexts never produce
  // one.
  if (m_bIsSSO) rejectNonSSOmechs();
  st = buildInitToken(targetName, pabyOut);
  if (st.Major != kMajorComplete) return st;
  return QzgssStatus{kMajorContinueNeeded, kMinorQznegoContinue, Error()};
}

// ---- The database's answers ----

void qznegoSecContext::formRespMechHT(const negMech& peer, const std::string& targetName) {
  // An OID the client never offered is ignored.
  negMech* pEntry = m_initMechHT->get(oidToString(peer.m_mechType));
  if (pEntry == nullptr) return;
  if (peer.m_nMechState != kNegMechAvailable) {
    pEntry->setNegMechState(kNegMechRejected);
    pEntry->setNegMechReason(kReasonNotAvailableAtServer);
    return;
  }
  // Without a non-empty token, or when the entry's sub-context was dropped, the entry is left as
  // it was.
  if (!peer.m_bIsMechToken || peer.m_abyMechToken.empty() || !pEntry->m_mechCtx) return;
  uint32_t uRetFlags = 0, uTimeRec = 0;
  bool bTrailer = false;
  Bytes abyToken;
  QzgssStatus st =
      pEntry->m_mechCtx->gsspInitSecContext(targetName, peer.m_abyMechToken, &uRetFlags, &uTimeRec, &bTrailer, &abyToken);
  // Only kMajorFailure marks the entry; any other major, continue-needed included, stores the
  // sub-context's new token, replacing the one sent earlier.
  if (st.Major == kMajorFailure) {
    pEntry->setNegMechReason(kReasonGssapiError);
    pEntry->setMajorStatus(st.Major);
    pEntry->setMinorStatus(st.Minor);
    if (st.Err) pEntry->setMinorText(firstLine(st.Err));
  } else {
    pEntry->setMechToken(std::move(abyToken));
  }
}

QzgssStatus qznegoSecContext::buildRespToken(ByteView in, const std::string& targetName, Bytes* pabyOut) {
  if (in.empty()) {
    QZ_DEBUG(m_logger, "gsspInitSecContext Bad input data!");
    QzgssStatus st{kMajorFailure, kMinorQznegoBadArg, Error()};
    st.Err = qzgssErrorText(Error(), formatQzgssStatusErrOnly(st));
    return st;
  }
  negTokenResp resp;
  QzgssStatus st = resp.decodeNegTokenResp(in);
  if (st.Major != kMajorComplete) return st;
  const negMechHashTable& peerTable = *resp.m_negMechHashTable;
  // An answer naming no mechanism fails before any state is recorded.
  if (peerTable.entries().empty()) return QzgssStatus{kMajorFailure, kMinorQznegoEmptyList, Error()};
  // The peer's state and policy flag are stored before the switch, so every log record from here
  // on shows them.
  m_nNegStateFromPeer = resp.m_nNegState;
  m_bIsPolicyApplied = resp.m_bIsNegPolicyApplied && resp.m_nNegPolicyApplied == 1;
  for (const auto& [sOid, peer] : peerTable.entries()) logRecord(peer, "BuildRespToken(): Mechanism Data sent by server");

  switch (resp.m_nNegState) {
    case kNegCompleted:
      if (!resp.m_bIsNegMechSelected) {
        QZ_DEBUG(m_logger, "Negotiation completed without a selected mechanism");
        return failWithText(kMajorFailure, kMinorQznegoNoSelection);
      }
      return completeSelection(resp, targetName, pabyOut);
    case kNegReject:
      QZ_DEBUG(m_logger, "Negotiation context establishment failed");
      QZ_DEBUG(m_logger, "{}", m_logBuffer);
      return QzgssStatus{kMajorFailure, kMinorQznegoRejected, Error()};
    case kNegIncomplete: {
      // Each peer entry drives its own sub-context one step. The answer carries the client's whole
      // table with those new tokens, shared as in buildInitToken.
      for (const auto& [sOid, peer] : peerTable.entries()) formRespMechHT(peer, targetName);
      negTokenResp answer;
      answer.m_nNegState = kNegIncomplete;
      answer.m_negMechHashTable = m_initMechHT;
      *pabyOut = answer.encodeNegTokenResp();
      return QzgssStatus{kMajorContinueNeeded, 0, Error()};
    }
    default:
      // A MIC request: the context completes only through its selected
      // mechanism, so such a request always comes before that one finished.
      QZ_DEBUG(m_logger, "Negotiation state {} before a selected mechanism was established",
               negStateName(resp.m_nNegState));
      return failWithText(kMajorFailure, kMinorQznegoUnsupportedNegState);
  }
}

// A Completed answer that selects an OID: the selected sub-context takes the
// database's token for it and must then report itself established (for KRB5,
// the library completed with the mutual authentication checked); a sub-context
// that needs another exchange keeps the negotiation open.
QzgssStatus qznegoSecContext::completeSelection(const negTokenResp& resp, const std::string& targetName,
                                                Bytes* pabyOut) {
  const std::string sSelected = oidToString(resp.m_negMechSelected);
  negMech* pEntry = m_initMechHT->get(sSelected);
  // A selected OID that is not in the table, or whose sub-context was destroyed as non-SSO, fails
  // with the not-offered minor.
  if (pEntry == nullptr || !pEntry->m_mechCtx) return failWithText(kMajorFailure, kMinorQznegoNotOffered);
  QZ_DEBUG(m_logger, "Negotiation context established");
  // The selection is recorded before the sub-context is checked, so selectedCtx returns it even if
  // this call then fails.
  m_selectedCtx = pEntry->m_mechCtx.get();
  const negMech* pPeer = resp.m_negMechHashTable->get(sSelected);
  // The database's token goes only to a sub-context not yet established, and only when non-empty;
  // the sub-context writes its answer token straight into pabyOut.
  if (!m_selectedCtx->gsspIsEstablished() && pPeer != nullptr && pPeer->m_bIsMechToken &&
      !pPeer->m_abyMechToken.empty()) {
    uint32_t uRetFlags = 0, uTimeRec = 0;
    bool bTrailer = false;
    QzgssStatus stSub =
        m_selectedCtx->gsspInitSecContext(targetName, pPeer->m_abyMechToken, &uRetFlags, &uTimeRec, &bTrailer, pabyOut);
    // Any other major, continue-needed included, is returned unchanged; the context then stays in
    // state 1, so the next call decodes another answer.
    if (stSub.Major != kMajorComplete) return stSub;
  }
  if (!m_selectedCtx->gsspIsEstablished()) {
    QZ_DEBUG(m_logger, "The selected mechanism {} is not established", m_selectedCtx->gsspGetMechInfo().mechName);
    // Any token the sub-context produced is discarded along with the failure.
    pabyOut->clear();
    return failWithText(kMajorFailure, kMinorQznegoSelectedNotReady);
  }
  pEntry->m_bIsContextEstablished = true;
  m_nNegState = kNegCompleted;
  logRecord(*pEntry, "BuildRespToken() Negotiation State set to Completed due to Server selection");
  QZ_DEBUG(m_logger, "{}", m_logBuffer);
  return qzgssOk();
}

QzgssStatus qznegoSecContext::gsspInitSecContext(const std::string& targetName, ByteView in, uint32_t* puRetFlags,
                                                 uint32_t* puTimeRec, bool* pbNeedTrailer, Bytes* pabyOut) {
  QzTraceScope trace(m_logger, "gsspInitSecContext", kQznegoTypeName, this);
  *puRetFlags = 0;
  *puTimeRec = 0;
  *pbNeedTrailer = false;
  // All outputs are reset first, so a failing call returns no flags, time, trailer request or
  // token.
  pabyOut->clear();
  QzgssStatus st;
  // State 0 means no token was sent yet. Any status other than continue-needed clears the output
  // and keeps state 0, so the next call runs firstCall again.
  if (m_completionStatus == 0) {
    st = firstCall(targetName, in, pabyOut);
    if (st.Major != kMajorContinueNeeded) {
      pabyOut->clear();
      return st;
    }
    m_completionStatus = 1;
    *pbNeedTrailer = true;
  } else {
    st = buildRespToken(in, targetName, pabyOut);
    if (st.Major == kMajorComplete) {
      // Only a complete answer reaches state 4 and sets m_bProtReady, which opens wrap, unwrap,
      // delete and release to the selected sub-context.
      st.Minor = kMinorQznegoSuccess;
      m_completionStatus = 4;
      m_bProtReady = true;
    }
  }
  // Both counters advance on every call, failures included, so later log records carry the next
  // call number.
  ++m_nTokenNumber;
  ++m_nInitCall;
  return st;
}

}  // namespace ostrelda::sec
