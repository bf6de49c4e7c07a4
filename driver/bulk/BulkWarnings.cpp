/*
 * Looks up bulk codes in kBulkCodes, fills the "%v" slots of their texts, and builds warning texts
 * and driver errors on a session.
 */
#include "driver/bulk/BulkWarnings.h"

#include "base/CallStack.h"
#include "driver/protocol/Errors.h"
#include "driver/session/OstreldaConnection.h"

namespace ostrelda {

const BulkCode* findBulkCode(int nCode) {
  // A linear scan where the first entry with the code wins.
  for (const BulkCode& c : kBulkCodes) {
    if (c.nCode == nCode) return &c;
  }
  return nullptr;
}

std::string_view bulkCodeText(int nCode, BulkJob job) {
  // Export's 569 text replaces the table's load text.
  if (nCode == 569 && job == BulkJob::Export) return kText569Export;
  const BulkCode* p = findBulkCode(nCode);
  return p ? p->sText : std::string_view();
}

std::string fillBulkTextN(std::string_view sText, const std::string_view* pArgs, size_t nArgs) {
  std::string s;
  s.reserve(sText.size() + 32);
  size_t iArg = 0;
  for (size_t i = 0; i < sText.size(); ++i) {
    // A '%' not followed by 'v', or a "%v" after the arguments run out, is copied as it stands.
    if (sText[i] == '%' && i + 1 < sText.size() && sText[i + 1] == 'v' && iArg < nArgs) {
      s.append(pArgs[iArg++]);
      ++i;
    } else {
      s.push_back(sText[i]);
    }
  }
  return s;
}

std::string makeDriverWarningCode(const ostreldaConnection& con, std::string_view sCause, int nCode,
                                  std::string_view sMessage) {
  std::string s = fmt::format("[Version {}] [Session {}] [Ostrelda SQL Driver] [Warning {}] {}", getVersionNumber(),
                              con.sessionNumber(), nCode, sMessage);
  // The caller's call chain from frame 0 follows the message.
  s += callChainLines(0);
  if (!sCause.empty()) {
    s += "\nCaused by ";
    s += sCause;
  }
  return s;
}

Error makeBulkErrorText(const ostreldaConnection& con, int nCode, std::string_view sMessage) {
  // The message goes in as the argument of "{}", so braces in it are never read as format.
  return con.makeDriverErrorCode(Error(), nCode, "{}", sMessage);
}

}  // namespace ostrelda
