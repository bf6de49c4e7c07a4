// A rows object on a connection that never sends: enough for the bind and
// batch steps.
#pragma once

#include <map>
#include <memory>
#include <string_view>

#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/session/OstreldaStatement.h"
#include "tests/request/RowsTestAccess.h"

namespace ostrelda {

inline bool hasText(const Error& err, std::string_view s) { return err && err.text().find(s) != std::string::npos; }

// A parameter type as {fn ostrelda_parameter} declares it.
inline escParamDataTypeMetadata declared(uint16_t uType, uint64_t uByteCount = 0, uint8_t uPrecision = 0,
                                         uint8_t uScale = 0) {
  escParamDataTypeMetadata md;
  md.m_uCookedDataType = uType;
  md.m_uByteCount = uByteCount;
  md.m_uPrecision = uPrecision;
  md.m_uScale = uScale;
  return md;
}

struct BindFixture {
  BindFixture() : con(std::make_unique<ostreldaConnection>(ConParams())), stmt(con.get(), "INSERT") {
    rows = std::make_unique<OstreldaRows>(stmt, true);
    RowsAccess::settings(*rows).m_bUseLOB = true;  // large-object mode: large values are deferred
  }
  ~BindFixture() { rows->releaseDeferredLobs(); }
  void declare(int p, escParamDataTypeMetadata md) {
    if (!RowsAccess::settings(*rows).m_mapParameterDataTypes) {
      RowsAccess::settings(*rows).m_mapParameterDataTypes = std::make_unique<std::map<int, escParamDataTypeMetadata>>();
    }
    (*RowsAccess::settings(*rows).m_mapParameterDataTypes)[p] = md;
  }
  std::unique_ptr<ostreldaConnection> con;
  ostreldaStatement stmt;
  std::unique_ptr<OstreldaRows> rows;
};

}  // namespace ostrelda
