// A stand-in driver for the end-to-end tests of the exported functions.
//
// Built only into the test copy of the library (libostrelda_testfake.so),
// which is the real library plus this file: at load time it registers the
// driver under "ostrelda-test-fake" with the framework and points the
// boundary at that name, so the exported connection calls run through the
// real boundary and framework without a database. The library that ships
// contains none of this.
//
// Open parses the parameters like the real driver and then behaves by host:
//   "refuse"      fails with "fake driver refused the logon"
//   "echo"        fails with the data-source text it received
//   "ping-fails"  opens; every ping fails
//   "close-fails" opens; closing the session fails with "fake close failed"
//   anything else opens a session that answers pings.
// Requests are scripted by their text (FakeRows.h).
#include <atomic>
#include <memory>
#include <string>

#include "FakeRows.h"
#include "boundary/HandleMaps.h"
#include "driver/session/ConParams.h"
#include "boundary/Startup.h"
#include "framework/Driver.h"
#include "framework/Registry.h"

namespace ostrelda {
namespace {

class FakeConn final : public sql::DriverConn {
 public:
  explicit FakeConn(std::string sHost) : m_sHost(std::move(sHost)) {}

  Result<std::shared_ptr<sql::DriverRows>> QueryContext(const sql::ContextPtr& ctx, std::string_view sQuery,
                                                        std::vector<sql::Value> aArgs) override {
    return fakeRowsQuery(ctx, sQuery, std::move(aArgs));
  }
  Error Ping(const sql::ContextPtr& ctx) override {
    if (Error err = ctx->Err()) return err;
    if (m_sHost == "ping-fails") return Error::make("fake ping failed");
    return Error();
  }
  Error Close() override { return m_sHost == "close-fails" ? Error::make("fake close failed") : Error(); }

 private:
  std::string m_sHost;
};

class FakeDriver final : public sql::Driver {
 public:
  Result<std::unique_ptr<sql::DriverConn>> Open(std::string_view sDataSource) override {
    auto params = ParseConParams(sDataSource);
    if (!params) return params.error();
    if (params->M_sHostName == "refuse") return Error::make("fake driver refused the logon");
    if (params->M_sHostName == "echo") return Error::make(std::string(sDataSource));
    return std::unique_ptr<sql::DriverConn>(std::make_unique<FakeConn>(params->M_sHostName));
  }
};

__attribute__((constructor)) void registerFakeDriver() {
  ensureStarted();
  sql::RegisterDriver("ostrelda-test-fake", std::make_shared<FakeDriver>());
  setBoundaryDriverName("ostrelda-test-fake");
}

}  // namespace
}  // namespace ostrelda
