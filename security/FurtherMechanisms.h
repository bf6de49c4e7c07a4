// Constructors of the further logon mechanisms (QZNEGO, LDAP, JWT, KRB5).
//
// Each mechanism's own unit defines its constructor with the signature of
// MechanismFactoryFn; plugInFurtherMechanisms() registers all four.
//
// What the security core relies on:
// - newQznegoMech: a QZNEGO context whose candidates are the negotiatedMechs
//   of the QZNEGO record ("KRB5", "LDAP", "QZ2"), with an empty initial
//   mechanism table, both negotiation states 2 (Incomplete), the current time
//   as start time and no selected sub-context; it cannot fail.
// - newLdapMech, newJwtMech, newKrb5Mech: a context with the mechanism's
//   record, the logger, completion status 0 and the conf/integ/replay/sequence
//   flags (and for LDAP deleg and mutual) from the record's properties;
//   nothing else happens before its own operations run.
// - Every gssp operation returns major 0 on success; gsspInitSecContext
//   returns 1 when the next server token is needed and asks for the trailer
//   only on the first token of QZNEGO, LDAP, JWT and KRB5;
//   gsspGetMechInfo returns the context's own record.
// - The QZNEGO context also implements qznegoSelection: the sub-mechanism
//   context that the negotiation selected, null until the server selects one
//   (the session reads only its gsspGetMechInfo).
#pragma once

#include <memory>

#include "security/Gssp.h"
#include "security/Gssp2Jwt.h"
#include "security/Gssp2Ldap.h"
#include "security/Mechanisms.h"
#include "security/QzgssLogger.h"

namespace ostrelda::sec {

std::unique_ptr<gssp> newQznegoMech(QzgssLogger* pLogger, const mechanismInfo& info);  // Gssp2Qznego
std::unique_ptr<gssp> newKrb5Mech(QzgssLogger* pLogger, const mechanismInfo& info);    // Gssp2Gss

class qznegoSelection {
 public:
  virtual ~qznegoSelection() = default;
  // m_selectedCtx: the selected sub-mechanism context, or null.
  virtual gssp* selectedCtx() const = 0;
};

// Registers the constructors with the mechanism factory.
// Called once by the security library's start-up.
inline void plugInFurtherMechanisms() {
  setMechanismFactory("QZNEGO", newQznegoMech);
  setMechanismFactory("LDAP", newLdapMech);
  setMechanismFactory("JWT", newJwtMech);
  setMechanismFactory("KRB5", newKrb5Mech);
}

}  // namespace ostrelda::sec
