// The bulk jobs of a connection, as the connection sees them.
//
// A bulk load or export job (made by the layers above, which give it its
// load or export calls) is kept in the connection's request-to-manager map
// under the request text that started it. The connection only keeps the
// jobs and, when it closes, ends each one still registered before its
// session logs off: closeWithConnection returns an error or none, and the
// connection chains them with "Followed by ". A null context means "no
// deadline" (the closing connection passes one with its request_timeout).
//
// A job may also lend one of its own sessions something for a while (a
// bulk export into files lends each data session the exporter of the
// statement being written): the connection keeps the loan, and the layer
// that lent it reads it back.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/Context.h"
#include "base/Error.h"

namespace ostrelda {

class bulkJob {
 public:
  virtual ~bulkJob() = default;

  // Ends the job as its connection closes: a load still loading is rolled
  // back, then the job's sessions are closed.
  virtual Error closeWithConnection(const sql::ContextPtr& ctx) = 0;
};

// The value type of the connection's m_mapRequestToManager.
using RequestToManagerMap = std::map<std::string, std::shared_ptr<bulkJob>>;

class sessionLoan {
 public:
  virtual ~sessionLoan() = default;
};

}  // namespace ostrelda
