// Constructors of the further logon mechanisms (QZNEGO, LDAP, JWT, KRB5).
//
// Each mechanism's own unit defines its constructor with the signature of
// MechanismFactoryFn and adds its registration to plugInFurtherMechanisms()
// (Mechanisms.cpp). A mechanism whose unit is not in the build is not
// registered, and newSecContext answers it with its "not available" status.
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
#include "security/Mechanisms.h"
#include "security/QzgssLogger.h"

namespace ostrelda::sec {

std::unique_ptr<gssp> newQznegoMech(QzgssLogger* pLogger, const mechanismInfo& info);
std::unique_ptr<gssp> newLdapMech(QzgssLogger* pLogger, const mechanismInfo& info);
std::unique_ptr<gssp> newJwtMech(QzgssLogger* pLogger, const mechanismInfo& info);
std::unique_ptr<gssp> newKrb5Mech(QzgssLogger* pLogger, const mechanismInfo& info);

class qznegoSelection {
 public:
  virtual ~qznegoSelection() = default;
  // m_selectedCtx: the selected sub-mechanism context, or null.
  virtual gssp* selectedCtx() const = 0;
};

// Registers the constructors of the mechanisms in this build with the
// mechanism factory. Called once, by initMechanismFactories.
void plugInFurtherMechanisms();

}  // namespace ostrelda::sec
