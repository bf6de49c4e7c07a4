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
//
// writeRecordRunCsv writes the rows of a run of record parcels the same way,
// laying each row out in the writer's buffer in one pass with a write plan
// made once per run: abyParcels is the first parcel of the run to the end
// of its message, whose parcels were checked when it arrived. It writes each
// record parcel whose row is complete in itself (another parcel follows it
// within abyParcels, and not one that continues the row), and stops before
// any other parcel, so the message's last parcel is left to the caller (its
// row may go on in the next message). A row the plan cannot read stops the
// run with fault set, and nothing of it is written. A write that fails stops
// the run at the row being written. abyParcels is left at the first parcel
// not written; the first write error so far is returned.
#pragma once

#include <cstdint>
#include <span>

#include "base/Error.h"
#include "driver/bulk/FileExporterCSV.h"
#include "driver/request/RecordConversion.h"

namespace ostrelda {

Error writeRecordCsv(fileExporterCSV& out, const DecodePlan& plan, std::span<const uint8_t> abyRow);

// nWritten is raised by the rows written whole: those before abyParcels
// (none of them met a failed write).
Error writeRecordRunCsv(fileExporterCSV& out, const DecodePlan& plan, std::span<const uint8_t>& abyParcels,
                        RecordFault& fault, int64_t& nWritten);

}  // namespace ostrelda
