/*
 * Keeps the process-wide map from driver name to driver behind one reader-writer lock:
 * RegisterDriver takes it exclusively to insert, while LookupDriver and DriverNames take it shared
 * to read. The map compares names with std::less<>, so a lookup by string_view needs no temporary
 * string.
 */
#include "framework/Registry.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <shared_mutex>

namespace ostrelda::sql {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers;
};

Registry& registry() {
  static Registry* s_p = new Registry();  // never destroyed: drivers outlive static destructors
  return *s_p;
}

}  // namespace

Error RegisterDriver(std::string_view sName, std::shared_ptr<Driver> driver) {
  if (sName.empty()) return Error::make("driver name is empty");
  if (!driver) return Error::make(fmt::format("driver {} is null", sName));
  Registry& reg = registry();
  std::unique_lock lk(reg.mu);
  // try_emplace inserts only when the name is new, so a duplicate name leaves the first driver in
  // place and gets the error.
  if (!reg.drivers.try_emplace(std::string(sName), std::move(driver)).second)
    return Error::make(fmt::format("driver {} is already registered", sName));
  return {};
}

std::shared_ptr<Driver> LookupDriver(std::string_view sName) {
  Registry& reg = registry();
  std::shared_lock lk(reg.mu);
  auto it = reg.drivers.find(sName);
  return it == reg.drivers.end() ? nullptr : it->second;
}

std::vector<std::string> DriverNames() {
  Registry& reg = registry();
  std::shared_lock lk(reg.mu);
  std::vector<std::string> names;
  // std::map iterates in key order, so the names come back sorted ascending.
  for (const auto& [sName, driver] : reg.drivers) names.push_back(sName);
  return names;
}

}  // namespace ostrelda::sql
