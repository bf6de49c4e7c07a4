// Bulk load (BrimFill) and bulk export (BrimDrain) managers, as the
// connection sees them.
//
// The bulk unit stores its managers in the connection's request-to-manager
// map under the request text; the connection only walks that map when it
// closes: for every load manager it rolls back a job that is still loading
// (rollbackBrimFill) and then closes it (closeBrimFill); for every export
// manager it calls closeBrimDrain. Each returns an error or none; the
// connection chains them with "Followed by ". A null context means "no
// deadline" (the closing connection passes one with its request_timeout).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/Context.h"
#include "base/Error.h"
#include "framework/Value.h"

namespace ostrelda {

class fileImporter;

class brimFillManager {
 public:
  virtual ~brimFillManager() = default;

  // The manager itself.
  brimFillManager& Value() { return *this; }

  // True while the job has begun loading and has not ended.
  virtual bool brimfilling() const = 0;

  // When connected and loading: aborts the load on the server and closes the
  // job's sessions.
  virtual Error rollbackBrimFill(const sql::ContextPtr& ctx) = 0;

  // When connected: closes the extra SQL session, every data session and the
  // control session, chaining their errors with "Followed by ".
  virtual Error closeBrimFill() = 0;

  // ---- what the request path uses (the bulk unit's job implements them;
  // the defaults describe a manager that never loads, for stand-ins) ----
  virtual bool alreadyAutoCommitted() const { return false; }
  // When connected and loading: the closing checkpoint, END LOADING, the
  // error-table report and the close of the sessions.
  virtual Error endBrimFill(const sql::ContextPtr&) { return Error(); }
  // One execute: the rows of aBindValues (one row, or one batch value); the
  // number of rows the database accepted goes to *pActivityCount.
  virtual Error executeInsert(uint64_t* pActivityCount, std::vector<sql::Value>& aBindValues,
                              const sql::ContextPtr& ctx);
  // The control session's logon sequence number while connected, else false.
  virtual bool controlSessionLSN(uint32_t&) const { return false; }
  virtual const std::vector<std::string>& getWarnings() const;
  virtual const std::vector<std::string>& getWarningsAtTypeCast() const { return getWarnings(); }
  virtual bool hadWarningsAtNew() const { return false; }
  virtual bool isBatchInsert() const { return false; }
  virtual bool isConnected() const { return false; }
  virtual bool saveErrorsAndWarnings() const { return false; }
  virtual void setFileImporter(std::shared_ptr<fileImporter>) {}
  virtual void setWarnings(std::vector<std::string>) {}
  virtual void setWarningsAtNew(bool) {}
};

class brimDrainManager {
 public:
  virtual ~brimDrainManager() = default;

  brimDrainManager& Value() { return *this; }

  // Ends a running export and closes the data sessions and the control
  // session, chaining errors with "Followed by ".
  virtual Error closeBrimDrain(const sql::ContextPtr& ctx) = 0;
};

// The value type of the connection's m_mapRequestToManager.
using BrimManager = std::variant<std::shared_ptr<brimFillManager>, std::shared_ptr<brimDrainManager>>;
using RequestToManagerMap = std::map<std::string, BrimManager>;

}  // namespace ostrelda
