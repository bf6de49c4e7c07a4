// The parcels that carry the bind values of a Start message.
//
// The layout of the values travels as statement information (one item per
// value and an end item, then an empty end parcel) when the request sends
// statement information, else as DataInfo (16-bit fields) or, in
// large-object mode, DataInfoX (32/64-bit fields): DECIMAL, NUMBER and the
// PERIOD types give precision and scale, every other type its byte count.
// Each row is one IndicData parcel, or in large-object mode one
// MultipartIndicData parcel followed by an empty end parcel: NULL indicator
// bits (most significant bit first, one byte at least), then each value with
// the length prefix its type takes; a NULL sends zeros (its byte count of
// them for fixed-size types, a zero length otherwise).
//
// bindParcelsSize gives the exact framed size so that the caller reserves the
// message once; addBindParcels writes the parcels straight into the message.
#pragma once

#include <cstddef>
#include <span>

#include "driver/protocol/Framing.h"
#include "driver/request/BindMetadata.h"
#include "base/Error.h"

namespace ostrelda {

struct BindParcelForm {
  bool bSendSIP = false;  // statement information instead of DataInfo
  bool bUseLOB = false;   // DataInfoX and multipart data parcels
  bool bLayout = true;    // false: no layout parcel (bulk-load data sessions)
};

// aValues holds nRows rows of aMetadata.size() values each, one row after
// the other: one layout (when form.bLayout), then one data parcel per row.
size_t bindParcelsSize(const BindParcelForm& form, std::span<const bindMetadata> aMetadata,
                       std::span<const BindValue> aValues, size_t nRows = 1);

Error addBindParcels(MessageBuilder& builder, const BindParcelForm& form, std::span<const bindMetadata> aMetadata,
                     std::span<const BindValue> aValues, size_t nRows = 1);

// The framed size of the layout parcels alone, and of one row's data parcels.
size_t bindLayoutSize(const BindParcelForm& form, std::span<const bindMetadata> aMetadata);
size_t bindRowSize(const BindParcelForm& form, std::span<const BindValue> aRow);

}  // namespace ostrelda
