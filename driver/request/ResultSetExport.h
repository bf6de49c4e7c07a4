// The file operations that the CSV export of result sets uses.
//
// The CSV writer lives in the bulk layer, beside this one; the start-up step
// of the library registers its operations here (registerExportFileOps) before
// any request runs. Until then a request that names an export file answers
// that CSV export is not available.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "driver/request/RecordConversion.h"
#include "framework/Value.h"

namespace ostrelda {

class fileExporter;

struct exportFileOps {
  // Creates or truncates the file of the type (1: CSV) with the separator
  // and quote; the system's error when it cannot.
  Result<std::shared_ptr<fileExporter>> (*open)(const std::string& sPath, int nFileType,
                                                std::string_view sFieldSeparator, std::string_view sFieldQuote);
  // One record; the first write error so far.
  Error (*exportRecord)(fileExporter& exporter, std::span<const sql::Value> aRecord, int64_t nRow,
                        bool bBrimDraining);
  // Flushes and closes.
  Error (*close)(fileExporter& exporter);
  // One record straight from its bytes, read by the plan: the bytes
  // exportRecord writes for the plain values Next makes of the record
  // (record number and bulk-export mode as for exportRecord: 1.., off). The
  // plan has no column of a byte-string type; the record is one the plan
  // reads without a fault. Optional (null: records go through exportRecord).
  Error (*exportRecordBytes)(fileExporter& exporter, const DecodePlan& plan, std::span<const uint8_t> abyRow);
  // The rows of a run of record parcels as exportRecordBytes writes them:
  // abyParcels runs from a record parcel to the end of its (checked)
  // message. Writes the record parcels whose rows end in the parcel itself
  // and another parcel follows, stops before any other parcel (so the
  // message's last parcel is left to the caller), and at a row the plan
  // cannot read, of which nothing is written (fault set), and at a row
  // during which a write failed. abyParcels is left at the first parcel not
  // written, and nWritten is raised by the rows written whole (those before
  // it); the first write error so far is returned. Optional (null: row by
  // row through exportRecordBytes).
  Error (*exportRecordRun)(fileExporter& exporter, const DecodePlan& plan, std::span<const uint8_t>& abyParcels,
                           RecordFault& fault, int64_t& nWritten);
};

// Called once at start-up, before requests run.
void registerExportFileOps(const exportFileOps& ops);
// The registered operations, or null.
const exportFileOps* getExportFileOps();

}  // namespace ostrelda
