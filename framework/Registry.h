// The process-wide registry of drivers by name.
//
// A driver registers itself once, usually at start-up; pools find it by name
// (DB::Open). Registering a second driver under a name already taken is
// refused and leaves the first in place. Safe to use from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/Driver.h"
#include "base/Error.h"

namespace ostrelda::sql {

// Registers driver under sName. Errors: an empty name or a null driver, and
// "driver <name> is already registered".
Error RegisterDriver(std::string_view sName, std::shared_ptr<Driver> driver);

// The driver registered under sName, or null.
std::shared_ptr<Driver> LookupDriver(std::string_view sName);

// The registered names in ascending order.
std::vector<std::string> DriverNames();

}  // namespace ostrelda::sql
