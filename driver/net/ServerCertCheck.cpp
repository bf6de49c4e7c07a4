/*
 * Holds two process-wide certificate-check callbacks, one for HTTPS and one for server
 * connections, each set and read under a single mutex. checkServerCert copies its callback out
 * under the lock and calls it unlocked, so a long check does not block a concurrent setter.
 */
#include "driver/net/ServerCertCheck.h"

#include <mutex>

#include "driver/protocol/Errors.h"

namespace ostrelda {
namespace {

// Function-local: the checks are installed by a start-up step, which may run
// before this unit's namespace-scope objects are constructed.
struct CertCheckSlots {
  std::mutex mutex;
  HttpsCertCheck fnHttps;
  ServerCertCheck fnServer;
};

CertCheckSlots& certCheckSlots() {
  // Never deleted, so a check run during static destruction still finds the slots.
  static CertCheckSlots* s_p = new CertCheckSlots();  // lives for the process
  return *s_p;
}

}  // namespace

void setHttpsCertCheck(HttpsCertCheck fn) {
  CertCheckSlots& slots = certCheckSlots();
  std::lock_guard<std::mutex> lock(slots.mutex);
  slots.fnHttps = std::move(fn);
}

HttpsCertCheck currentHttpsCertCheck() {
  CertCheckSlots& slots = certCheckSlots();
  std::lock_guard<std::mutex> lock(slots.mutex);
  return slots.fnHttps;
}

void setServerCertCheck(ServerCertCheck fn) {
  CertCheckSlots& slots = certCheckSlots();
  std::lock_guard<std::mutex> lock(slots.mutex);
  slots.fnServer = std::move(fn);
}

Error checkServerCert(const NetOptions& options, const socketAddress& addr, const Stream& stream, NetDeadline tDeadline,
                      std::string& sCertStatus) {
  ServerCertCheck fn;
  {
    CertCheckSlots& slots = certCheckSlots();
    std::lock_guard<std::mutex> lock(slots.mutex);
    fn = slots.fnServer;
  }
  // sCertStatus is cleared even when no check is installed.
  sCertStatus.clear();
  // The error carries an empty cause.
  if (!fn) return formatError(Error(), "No server certificate check is available for {}", addr.String());
  return fn(options, addr, stream, tDeadline, sCertStatus);
}

}  // namespace ostrelda
