/*
 * Rebuilds a proxy URL as text, leaving out any user information.
 */
#include "driver/net/NetOptions.h"

namespace ostrelda {

std::string ConParamURL::String() const {
  std::string s = sScheme + "://" + sHost + sPath;
  if (!sRawQuery.empty()) s += "?" + sRawQuery;
  if (!sFragment.empty()) s += "#" + sFragment;
  return s;
}

}  // namespace ostrelda
