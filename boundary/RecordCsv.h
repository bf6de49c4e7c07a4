// CSV records straight from the record bytes of a result set.
//
// writeRecordCsv writes one record to a CSV file exporter with exactly the
// bytes its exportRecord writes for the plain values that Next makes of the
// record, reading each field by the decode plan in one pass: numbers are
// formatted from their wire bytes, texts copied from the record, no value is
// built per field and nothing is allocated (the rare forms that need a typed
// value share one scratch value per thread). The plan must have no column of
// a byte-string type (Next checks or replaces those) and the record must be
// one the plan reads without a fault (checkRecord); the first write error so
// far is returned.
#pragma once

#include <cstdint>
#include <span>

#include "base/Error.h"
#include "driver/bulk/FileExporterCSV.h"
#include "driver/request/RecordConversion.h"

namespace ostrelda {

Error writeRecordCsv(fileExporterCSV& out, const DecodePlan& plan, std::span<const uint8_t> abyRow);

}  // namespace ostrelda
