// The tokens of the QZNEGO negotiation: the mechanism entry negMech, the
// entry table negMechHashTable, the client's first token negTokenInit and the
// response token negTokenResp, with their encoders and decoders.
//
// All are private-class TLV items (makeASN1Value: 0xC0+n primitive, 0xE0+n
// constructed, DER definite lengths):
//   entry      E0 { C0 OID content, C1 state, [C2 reason], [C3 major],
//                   [C4 minor], [C5 minor text], [C6 token], [C7 SSO auth ID] }
//   first      E0 { E0 entries, C1 negotiation state, [C2 authentication ID],
//                   [C3 single sign-on], [C4 user name], [C5 profile name] }
//   response   E1 { E0 entries, C1 negotiation state, [C2 selected OID content],
//                   [C3 policy applied] }
// Integers (C3, C4 of an entry) are written as minimal unsigned numbers
// (minimalUintBytes). Encoding never fails. Decoding never reads past its
// input and reports {0, 0} on success, else major 0xD0000 with the minor
// codes below and an error whose text is the status text and whose cause
// names the fault. A table is filled as far as decoding got.
//
// A context belongs to one thread; the sub-contexts held by client entries
// are owned by their entry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "security/Gssp.h"
#include "security/OsdaAsn1.h"
#include "security/Qzgss.h"

namespace ostrelda::sec {

inline constexpr uint32_t kMinorQznegoIntInvalid = 0xE30003F6;   // The input is NULL or invalid
inline constexpr uint32_t kMinorQznegoBadState = 0xE300040D;     // the state to be changed to is invalid
inline constexpr uint32_t kMinorQznegoBadReason = 0xE300040E;    // Invalid reason for the state change.
inline constexpr uint32_t kMinorQznegoBadNegState = 0xE300040F;  // The NegState value is invalid.

// Entry states, reasons and negotiation states (values on the wire).
enum NegMechState : int { kNegMechInvalid = 0, kNegMechAvailable = 1, kNegMechSelected = 2, kNegMechRejected = 3 };
enum NegMechReason : int {
  kReasonInvalid = 0,
  kReasonAvailable = 1,
  kReasonGssapiError = 2,
  kReasonNotAvailableAtClient = 3,
  kReasonNotAvailableAtServer = 4,
  kReasonDueToPolicy = 5,
  kReasonDueToRank = 6,
  kReasonSsoRequired = 7,
  kReasonAuthIdNotAvailable = 8,
  kReasonAuthorizationRequired = 9,
};
enum NegState : int { kNegInvalid = 0, kNegCompleted = 1, kNegIncomplete = 2, kNegReject = 3, kNegRequestMic = 4 };

// Log names ("Invalid" for a value outside the table).
const char* negMechStateName(int n);
const char* negMechReasonName(int n);
const char* negStateName(int n);

// One mechanism entry.
struct negMech {
  bool m_bIsMechTypeSet = false;
  ObjectIdentifier m_mechType;
  bool m_bIsMechStateSet = false;
  int m_nMechState = 0;
  bool m_bIsMechReasonSet = false;
  int m_nMechReason = 0;
  bool m_bIsMajorStatusSet = false;
  uint32_t m_uMajorStatus = 0;
  bool m_bIsMinorStatusSet = false;
  uint32_t m_uMinorStatus = 0;
  bool m_bIsMinorTextSet = false;
  std::string m_sMinorText;
  bool m_bIsMechToken = false;
  Bytes m_abyMechToken;
  bool m_bIsSsoAuthID = false;
  std::string m_sSsoAuthID;
  std::unique_ptr<gssp> m_mechCtx;  // client entries only; never on the wire
  bool m_bIsContextEstablished = false;

  void setMechType(ObjectIdentifier oid);
  // 1 to 3; otherwise the entry is unchanged and {0xD0000, 0xE300040D} returned.
  QzgssStatus setNegMechState(int n);
  // 1 to 9; otherwise the entry is unchanged and {0xD0000, 0xE300040E} returned.
  QzgssStatus setNegMechReason(int n);
  void setMajorStatus(uint32_t u);
  void setMinorStatus(uint32_t u);
  void setMinorText(std::string s);
  void setMechToken(Bytes aby);
  void setSsoAuthID(std::string s);

  // The bytes of the entry; empty when its OID is not set.
  Bytes encodeNegMech() const;
  // Fills this (new) entry from one element.
  QzgssStatus decodeNegMech(const asn1Value& element);
  // The mechanism name: the sub-context's, else the registry's for the OID, else empty.
  std::string getNegMechOidName() const;
  // One line per field, for DEBUG output (the token by its length only).
  std::string toString() const;
};

// Entries by the dotted text of their OID; m_nCount counts the put calls.
class negMechHashTable {
 public:
  void put(const std::string& sOid, negMech entry);
  negMech* get(const std::string& sOid);
  const negMech* get(const std::string& sOid) const;
  int size() const { return m_nCount; }
  const std::map<std::string, negMech>& entries() const { return m_entries; }
  std::map<std::string, negMech>& entries() { return m_entries; }

  // The entries' encodings one after another; empty when m_nCount <= 0.
  Bytes encodeNegMechList() const;
  // Decodes each element inside the list element and stores it under its OID.
  QzgssStatus decodeNegMechList(const asn1Value& element);

 private:
  std::map<std::string, negMech> m_entries;
  int m_nCount = 0;
};

struct negTokenInit {
  int m_nNegState = 0;
  std::shared_ptr<negMechHashTable> m_negMechHashTable = std::make_shared<negMechHashTable>();
  bool m_bIsAuthenticationIDSet = false;
  std::string m_sAuthenticationID;
  bool m_bIsSSOSet = false;
  int m_nIsSSO = 0;
  bool m_bIsUserNameSet = false;
  std::string m_sUserName;
  bool m_bIsProfilenameSet = false;
  std::string m_sProfileName;

  // 1 to 4; otherwise unchanged and {0xD0000, 0xE300040D}.
  QzgssStatus setNegState(int n);
  Bytes encodeNegTokenInit() const;
};

struct negTokenResp {
  int m_nNegState = 0;
  std::shared_ptr<negMechHashTable> m_negMechHashTable = std::make_shared<negMechHashTable>();
  bool m_bIsNegMechSelected = false;
  ObjectIdentifier m_negMechSelected;
  bool m_bIsNegPolicyApplied = false;
  int m_nNegPolicyApplied = 0;

  Bytes encodeNegTokenResp() const;
  // Fills this (new) response and its table from the database's token.
  QzgssStatus decodeNegTokenResp(ByteView token);
  // The DER content bytes of the selected OID, or empty.
  Bytes getNegMechSelectedAsBytes() const;
};

}  // namespace ostrelda::sec
