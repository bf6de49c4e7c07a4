// Static description of the logon mechanisms, their registries, the mechanism
// factory and the first-token trailer.
//
// One mechanismInfo per mechanism ("QZ2", "QZNEGO", "LDAP", "JWT", "KRB5"),
// built once on first use and read-only afterwards (safe from any thread).
// The mechanism object identifiers live here and nowhere else.
//
// newSecContext creates a context by name (trimmed, upper-cased). The QZ2
// context is built in; the other mechanisms' constructors are plugged in
// (initMechanismFactories, setMechanismFactory). A known mechanism whose
// constructor is not (yet) present gives {0x100000, 0xE1000066}; an unknown
// name gives {0x10000, 0xE10000FE}.
//
// buildTrailer gives the bytes that the API layer appends to a mechanism's
// first token: DER of the mechanism identifier, the legacy QOP identifier
// (tag 0x46) when the mechanism has one, then QopOidCount u8, TrailerLength
// u32 (whole trailer) and TrailerVersion u8 = 1, big-endian.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "security/GsspQop.h"
#include "security/Gssp.h"
#include "security/OsdaAsn1.h"
#include "security/Qzgss.h"
#include "security/QzgssLogger.h"

namespace ostrelda::sec {

// Mechanism object identifiers (the local gateway uses the same values).
inline const ObjectIdentifier& oidQz2() { static const ObjectIdentifier o{1, 3, 6, 1, 4, 1, 64219, 1, 2}; return o; }
inline const ObjectIdentifier& oidLdap() { static const ObjectIdentifier o{1, 3, 6, 1, 4, 1, 64219, 1, 3}; return o; }
inline const ObjectIdentifier& oidQznego() { static const ObjectIdentifier o{1, 3, 6, 1, 4, 1, 64219, 2, 1}; return o; }
inline const ObjectIdentifier& oidJwt() { static const ObjectIdentifier o{1, 3, 6, 1, 4, 1, 64219, 2, 2}; return o; }
inline const ObjectIdentifier& oidKrb5() { static const ObjectIdentifier o{1, 2, 840, 113554, 1, 2, 2}; return o; }

struct mechanismProperties {
  bool AuthenticationSupported = false;
  bool AuthorizationSupported = false;
  bool SingleSignOnSupported = false;
  bool NegotiationSupported = false;
  bool DefaultNegotiatingMechanism = false;
  bool DefaultMechanism = false;
  bool MechanismEnabled = false;
  int32_t MechanismRank = 0;
  bool MechanismIgnoresQop = false;
  bool GenerateCredentialFromLogon = false;
  bool DelegateCredentials = false;
  bool MutualAuthentication = false;
  bool ReplayDetection = false;
  bool OutOfSequenceDetection = false;
  bool ConfidentialityDesired = false;
  bool IntegrityDesired = false;
  bool AnonymousAuthentication = false;
  uint32_t DesiredContextTime = 0;
  uint32_t DesiredCredentialTime = 0;
  int32_t CredentialUsage = 0;
  bool CredentialIsUPN = false;
  bool VerifyDHKey = false;
  bool LdapNeedcanon = false;
  std::string JWTDecryptionKeyFile;
  std::string JWTVerificationKeyFile;
  uint32_t JWTSkewTime = 0;
  std::string JWTKeyDirectory;
  bool JWTDynamicKey = false;
  bool JWTTokenExchange = false;
  std::string JWTClientTlsCACertDir;
  uint32_t JWTKeyCacheRefreshTime = 0;
  bool JWTClientUseTls = false;
  uint32_t JWTRestAPITimeLimit = 0;
  uint32_t JWTRestAPIMaxTimeAllowed = 0;
  std::string LdapServerName;
  uint32_t LdapServerPort = 0;
  std::string LdapServerRealm;
  std::string LdapSystemFQDN;
  std::string LdapBaseFQDN;
  std::string LdapGroupBaseFQDN;
  std::string LdapUserBaseFQDN;
  std::string LdapClientReferrals;
  std::string LdapClientDeref;
  uint32_t LdapClientDebug = 0;
  bool LdapClientRebindAuth = false;
  std::string LdapClientRandomDevice;
  std::string LdapClientMechanism;
  bool LdapClientUseTls = false;
  std::string LdapServiceFQDN;
  bool LdapServicePasswordProtected = false;
  std::string LdapServicePassword;
  std::string LdapClientSaslSecProps;
  bool UseLdapConfig = false;
  std::string OstreldaKeyTab;
};

struct qopInfo {
  int mechQop = 0;
  const algQOP* algQop = nullptr;
};

struct mechanismInfo {
  std::string mechName;
  std::string libraryName;
  std::string mechPrefix;
  std::string interfaceType;
  std::string mechOidString;
  ObjectIdentifier mechOid;
  mechanismProperties mechProperties;
  std::vector<std::string> negotiatedMechs;
  uint8_t legacyQopCount = 0;
  qopInfo legacyQopInfo;
  uint32_t desiredServices = 0;

  // The first-token trailer; success {0, 0x21000064}, failure {0xD0000, 0xE30001A7}.
  QzgssStatus buildTrailer(QzgssLogger* pLogger, std::vector<uint8_t>* pabyTrailer) const;
};

// The two legacy QOP records.
extern const algQOP gLegacyQop0;  // LDAP
extern const algQOP gLegacyQop1;  // QZ2

// The RFC 2744 request flags computed from a mechanism's properties.
uint32_t desiredServicesOf(const mechanismProperties& props);

// Mechanism name -> record (five entries).
const std::map<std::string, const mechanismInfo*>& gMechanisms();
// Dotted identifier -> mechanism name (five entries).
const std::map<std::string, std::string>& gMechOidsToNames();
// The record of a mechanism name as stored in the registry (exact, upper case); null if none.
const mechanismInfo* findMechanism(std::string_view sMechName);

const mechanismInfo& qz2MechInfo();
const mechanismInfo& ldapMechInfo();
const mechanismInfo& jwtMechInfo();
const mechanismInfo& krb5MechInfo();
const mechanismInfo& qznegoMechInfo();

// Constructor of a mechanism context.
using MechanismFactoryFn = std::unique_ptr<gssp> (*)(QzgssLogger* pLogger, const mechanismInfo& info);
// Plugs in the constructor for "LDAP", "JWT", "KRB5" or "QZNEGO" (false for
// another name); a null fn unplugs it. For "QZ2" a constructor replaces the
// built-in one (tests that must reproduce a known exchange); null restores it.
bool setMechanismFactory(std::string_view sMechName, MechanismFactoryFn fn);
// The constructor plugged in for a name, or null.
MechanismFactoryFn mechanismFactory(std::string_view sMechName);
// Plugs in the further mechanisms that are linked in (once; newSecContext
// calls it). Calls of setMechanismFactory after it take precedence.
void initMechanismFactories();

// Trims and upper-cases a mechanism name.
std::string normalizeMechName(std::string_view sName);

// Creates a context for the named mechanism. On success *ppContext holds it.
QzgssStatus newSecContext(QzgssLogger* pLogger, std::string_view userLgnMechName, std::unique_ptr<gssp>* ppContext);

}  // namespace ostrelda::sec
