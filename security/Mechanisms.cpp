/*
 * Builds the five mechanism records once, in a function-local static registry, and serves them by
 * name, by dotted identifier or through per-mechanism accessors. newSecContext normalises a name,
 * maps it to a slot index and runs the one-time plug-in of linked mechanisms. It then calls the
 * constructor stored in that slot, falling back to the built-in QZ2 constructor when the QZ2 slot
 * is empty. Constructor slots are atomics, so stores and lookups may run on different threads.
 * buildTrailer turns a record's identifier and optional legacy QOP into trailer bytes.
 */
#include "security/Mechanisms.h"

#include <array>
#include <atomic>
#include <cctype>
#include <mutex>

#include "security/FurtherMechanisms.h"
#include "security/Gssp2Jwt.h"
#include "security/Gssp2Ldap.h"
#include "security/Gssp2Qz2.h"
#include "security/OsdaUtil.h"

namespace ostrelda::sec {

namespace {
algQOP legacyQop(uint32_t uCipher, uint32_t uDigest, uint32_t uKeySize, uint32_t uMode, uint32_t uPadding) {
  algQOP q;
  q.version = 1;
  q.cipher = uCipher;
  q.digest = uDigest;
  q.keySize = uKeySize;
  q.mode = uMode;
  q.padding = uPadding;
  return q;
}
}  // namespace

// The registry stores the addresses of these objects: QZ2 points to gLegacyQop1 and LDAP to
// gLegacyQop0.
const algQOP gLegacyQop0 = legacyQop(1, 0, 128, 3, 0);
const algQOP gLegacyQop1 = legacyQop(2, 4, 128, 4, 4);

// Each true property sets one bit. With the registry's settings, QZ2, LDAP and QZNEGO get 0x3E
// (0x2 + 0x4 + 0x8 + 0x10 + 0x20), JWT gets 0x3C because it has no mutual authentication, and KRB5
// gets 0x3F because delegation adds 0x1.
uint32_t desiredServicesOf(const mechanismProperties& p) {
  uint32_t u = 0;
  if (p.DelegateCredentials) u |= 0x1;
  if (p.MutualAuthentication) u |= 0x2;
  if (p.ReplayDetection) u |= 0x4;
  if (p.OutOfSequenceDetection) u |= 0x8;
  if (p.ConfidentialityDesired) u |= 0x10;
  if (p.IntegrityDesired) u |= 0x20;
  if (p.AnonymousAuthentication) u |= 0x40;
  return u;
}

namespace {

// This order indexes infos, g_factories and the names in mechIndexOf, and kMechCount sizes the
// arrays, so all three must change together.
enum MechIndex { kQz2, kLdap, kJwt, kKrb5, kQznego, kMechCount };

mechanismInfo makeInfo(const char* pcName, const char* pcLibrary, const char* pcPrefix, const char* pcInterface,
                       const ObjectIdentifier& oid, const mechanismProperties& props) {
  mechanismInfo info;
  info.mechName = pcName;
  info.libraryName = pcLibrary;
  info.mechPrefix = pcPrefix;
  info.interfaceType = pcInterface;
  info.mechOid = oid;
  info.mechOidString = oidToString(oid);
  info.mechProperties = props;
  info.desiredServices = desiredServicesOf(props);
  return info;
}

// byName holds pointers into infos, so the object must not be copied or moved; it exists only as
// the static in registry().
struct Registry {
  std::array<mechanismInfo, kMechCount> infos;
  std::map<std::string, const mechanismInfo*> byName;
  std::map<std::string, std::string> oidToName;

  Registry() {
    mechanismProperties p;
    p.MechanismEnabled = p.MutualAuthentication = p.ReplayDetection = p.OutOfSequenceDetection = true;
    p.ConfidentialityDesired = p.IntegrityDesired = true;
    p.MechanismRank = 20;
    infos[kQz2] = makeInfo("QZ2", "gssp2qz2", "QZ2", "ostrelda", oidQz2(), p);
    infos[kQz2].legacyQopCount = 1;
    infos[kQz2].legacyQopInfo = qopInfo{0, &gLegacyQop1};

    // Resetting p before each mechanism keeps settings from one record out of the next.
    p = mechanismProperties();
    p.AuthenticationSupported = p.AuthorizationSupported = p.SingleSignOnSupported = p.NegotiationSupported = true;
    p.MechanismEnabled = p.GenerateCredentialFromLogon = p.MutualAuthentication = p.ReplayDetection = true;
    p.OutOfSequenceDetection = p.ConfidentialityDesired = p.IntegrityDesired = true;
    p.MechanismRank = 10;
    infos[kQznego] = makeInfo("QZNEGO", "gssp2qznego", "QZNEGO", "negotiate", oidQznego(), p);

    p = mechanismProperties();
    p.AuthenticationSupported = p.MechanismEnabled = p.GenerateCredentialFromLogon = p.MutualAuthentication = true;
    p.ReplayDetection = p.OutOfSequenceDetection = p.ConfidentialityDesired = p.IntegrityDesired = true;
    p.CredentialIsUPN = true;
    p.MechanismRank = 70;
    infos[kLdap] = makeInfo("LDAP", "gssp2ldap", "ldapv3", "custom", oidLdap(), p);
    infos[kLdap].legacyQopCount = 1;
    infos[kLdap].legacyQopInfo = qopInfo{0, &gLegacyQop0};

    p = mechanismProperties();
    p.AuthenticationSupported = p.SingleSignOnSupported = p.MechanismEnabled = p.GenerateCredentialFromLogon = true;
    p.ReplayDetection = p.OutOfSequenceDetection = p.ConfidentialityDesired = p.IntegrityDesired = true;
    p.JWTClientUseTls = true;
    p.MechanismRank = 30;
    p.JWTSkewTime = 300;
    p.JWTKeyCacheRefreshTime = 1440;
    p.JWTRestAPITimeLimit = 10;
    p.JWTRestAPIMaxTimeAllowed = 20;
    infos[kJwt] = makeInfo("JWT", "gssp2jwt", "JWT", "custom", oidJwt(), p);

    p = mechanismProperties();
    p.AuthenticationSupported = p.SingleSignOnSupported = p.MechanismEnabled = p.MechanismIgnoresQop = true;
    p.GenerateCredentialFromLogon = p.DelegateCredentials = p.MutualAuthentication = p.ReplayDetection = true;
    p.OutOfSequenceDetection = p.ConfidentialityDesired = p.IntegrityDesired = p.LdapClientRebindAuth = true;
    p.MechanismRank = 40;
    p.LdapServerPort = 389;
    p.LdapClientReferrals = "off";
    p.LdapClientDeref = "never";
    p.LdapClientRandomDevice = "/dev/urandom";
    p.LdapClientMechanism = "simple";
    p.OstreldaKeyTab = "/etc/ostrelda.keytab";
    infos[kKrb5] = makeInfo("KRB5", "gssp2gss", "gssp2gss", "gss", oidKrb5(), p);

    // This runs after the KRB5, LDAP and QZ2 records are filled because it copies their names.
    infos[kQznego].negotiatedMechs = {infos[kKrb5].mechName, infos[kLdap].mechName, infos[kQz2].mechName};

    // emplace keeps the first entry for a key; the names and identifiers are all distinct, so each
    // map gets five entries.
    for (const mechanismInfo& info : infos) {
      byName.emplace(info.mechName, &info);
      oidToName.emplace(info.mechOidString, info.mechName);
    }
  }
};

const Registry& registry() {
  // Built on the first call, with initialisation that the language makes thread-safe, and never
  // changed afterwards.
  static const Registry s_registry;
  return s_registry;
}

std::array<std::atomic<MechanismFactoryFn>, kMechCount> g_factories{};

// Exact, case-sensitive match that returns -1 for any other name; newSecContext normalises the
// name before calling it.
int mechIndexOf(std::string_view sName) {
  static constexpr std::array<std::string_view, kMechCount> kNames = {"QZ2", "LDAP", "JWT", "KRB5", "QZNEGO"};
  for (int i = 0; i < kMechCount; ++i)
    if (kNames[i] == sName) return i;
  return -1;
}

}  // namespace

const std::map<std::string, const mechanismInfo*>& gMechanisms() { return registry().byName; }
const std::map<std::string, std::string>& gMechOidsToNames() { return registry().oidToName; }

// No trimming or case folding is done here, so "jwt" gives null.
const mechanismInfo* findMechanism(std::string_view sMechName) {
  const auto& m = registry().byName;
  auto it = m.find(std::string(sMechName));
  return it == m.end() ? nullptr : it->second;
}

const mechanismInfo& qz2MechInfo() { return registry().infos[kQz2]; }
const mechanismInfo& ldapMechInfo() { return registry().infos[kLdap]; }
const mechanismInfo& jwtMechInfo() { return registry().infos[kJwt]; }
const mechanismInfo& krb5MechInfo() { return registry().infos[kKrb5]; }
const mechanismInfo& qznegoMechInfo() { return registry().infos[kQznego]; }

QzgssStatus mechanismInfo::buildTrailer(QzgssLogger* pLogger, std::vector<uint8_t>* pabyTrailer) const {
  pabyTrailer->clear();
  Result<std::vector<uint8_t>> mechOidContent = encodeOidContent(mechOid);
  if (!mechOidContent) {
    QZ_DEBUG(pLogger, "asn1.Marshal returned an error for mechOid: {} error: {}", mechOidString,
             mechOidContent.error().text());
    return qzgssFail(kMajorFailure, kMinorQz2Trailer, mechOidContent.error());
  }
  std::vector<uint8_t> out = makeASN1Value(0x06, *mechOidContent);
  if (legacyQopCount != 0 && legacyQopInfo.algQop != nullptr) {
    const algQOP& q = *legacyQopInfo.algQop;
    // The arcs are 0.0.cipher.keySize.mode.padding.digest.mechQop; for QZ2 this gives
    // 0.0.2.128.4.4.4.0. mechQop passes through uint32_t, so a negative value becomes a 32-bit arc
    // rather than a sign-extended 64-bit one.
    ObjectIdentifier legacyOid{0, 0, q.cipher, q.keySize, q.mode, q.padding, q.digest,
                               static_cast<uint64_t>(static_cast<uint32_t>(legacyQopInfo.mechQop))};
    Result<std::vector<uint8_t>> legacyContent = encodeOidContent(legacyOid);
    if (!legacyContent) {
      QZ_DEBUG(pLogger, "asn1.Marshal returned an error for legacyQopOid: {} error: {}", oidToString(legacyOid),
               legacyContent.error().text());
      return qzgssFail(kMajorFailure, kMinorQz2Trailer, legacyContent.error());
    }
    // 0x46 is the application-class primitive tag 6.
    std::vector<uint8_t> legacy = makeASN1Value(0x46, *legacyContent);
    out.insert(out.end(), legacy.begin(), legacy.end());
  }
  constexpr size_t kFixedLength = 6;
  out.push_back(legacyQopCount);
  const size_t nLengthAt = out.size();
  out.resize(nLengthAt + 4);
  // The length covers the whole trailer: the nLengthAt - 1 bytes before the count byte, then 1
  // count byte, 4 length bytes and 1 version byte. With a 12-byte prefix, nLengthAt is 13 and the
  // field holds 18.
  osdaPutU32(&out[nLengthAt], static_cast<uint32_t>(nLengthAt - 1 + kFixedLength));
  out.push_back(1);  // TrailerVersion
  *pabyTrailer = std::move(out);
  return qzgssOk(kMinorLibSuccess);
}

bool setMechanismFactory(std::string_view sMechName, MechanismFactoryFn fn) {
  int n = mechIndexOf(sMechName);
  if (n < 0) return false;
  // The release store pairs with the acquire loads, so a constructor stored on one thread is seen
  // by a later lookup on another.
  g_factories[n].store(fn, std::memory_order_release);
  return true;
}

MechanismFactoryFn mechanismFactory(std::string_view sMechName) {
  int n = mechIndexOf(sMechName);
  return n < 0 ? nullptr : g_factories[n].load(std::memory_order_acquire);
}

// Only LDAP and JWT are plugged in here; KRB5 and QZNEGO stay null unless setMechanismFactory
// fills them, so newSecContext reports them unavailable.
void plugInFurtherMechanisms() {
  // One line per further mechanism unit in the build.
  setMechanismFactory("LDAP", newLdapMech);
  setMechanismFactory("JWT", newJwtMech);
}

void initMechanismFactories() {
  static std::once_flag s_once;
  // The first call overwrites the LDAP and JWT slots, so a constructor set for those names before
  // it is replaced.
  std::call_once(s_once, [] { plugInFurtherMechanisms(); });
}

// Example: " jwt\t" gives "JWT", and an all-blank name gives an empty string. Characters pass
// through unsigned char because isspace and toupper need non-negative values.
std::string normalizeMechName(std::string_view sName) {
  size_t nBegin = 0, nEnd = sName.size();
  while (nBegin < nEnd && std::isspace(static_cast<unsigned char>(sName[nBegin]))) ++nBegin;
  while (nEnd > nBegin && std::isspace(static_cast<unsigned char>(sName[nEnd - 1]))) --nEnd;
  std::string s(sName.substr(nBegin, nEnd - nBegin));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

QzgssStatus newSecContext(QzgssLogger* pLogger, std::string_view userLgnMechName, std::unique_ptr<gssp>* ppContext) {
  ppContext->reset();
  const std::string sName = normalizeMechName(userLgnMechName);
  const int nIndex = mechIndexOf(sName);
  // An unknown name fails before any plug-in work; the error text shows the name as passed in, not
  // normalised.
  if (nIndex < 0) {
    QzgssStatus status{kMajorBadMech, kMinorBadMechIndex, Error()};
    QZ_DEBUG(pLogger, "newSecContext() unsupported mechanism {}", userLgnMechName);
    QZ_DEBUG(pLogger, "{}", formatMajorStatusErrOnly(status));
    status.Err = qzgssError(Error(), "newSecContext() unsupported mechanism {}", userLgnMechName);
    return status;
  }
  initMechanismFactories();
  MechanismFactoryFn fn = g_factories[nIndex].load(std::memory_order_acquire);
  if (nIndex == kQz2 && fn == nullptr) {
    *ppContext = newQz2Mech(pLogger);
  } else if (fn == nullptr) {
    QzgssStatus status{kMajorUnavailable, 0xE1000066, Error()};
    QZ_DEBUG(pLogger, "newSecContext() mechanism {} is not available", userLgnMechName);
    status.Err = qzgssError(Error(), "newSecContext() mechanism {} is not available", userLgnMechName);
    return status;
  } else {
    *ppContext = fn(pLogger, registry().infos[nIndex]);
  }
  // A null result from either the built-in or a plugged-in constructor ends with the init-context
  // failure status.
  if (!*ppContext) {
    return qzgssFail(kMajorFailure, kMinorInitSecContextFailed);
  }
  QZ_DEBUG(pLogger, "newSecContext() supported mechanism {}", userLgnMechName);
  return qzgssOk();
}

}  // namespace ostrelda::sec
