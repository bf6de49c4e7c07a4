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

size_t bindParcelsSize(const BindParcelForm& form, std::span<const bindMetadata> aMetadata,
                       std::span<const BindValue> aValues);

// One row: the layout (when form.bLayout) and its data parcel.
Error addBindParcels(MessageBuilder& builder, const BindParcelForm& form, std::span<const bindMetadata> aMetadata,
                     std::span<const BindValue> aValues);

}  // namespace ostrelda
