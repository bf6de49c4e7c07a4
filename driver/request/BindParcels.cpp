// The parcels that carry the bind values of a Start message.
#include "driver/request/BindParcels.h"

#include <cstring>

#include "driver/protocol/CodeTables.h"

namespace ostrelda {

namespace {

// This content code is written in every StatementInfo item, including the end item.
constexpr uint16_t kContentParamValue = 8;

// Writes big-endian at a raw pointer with no bounds check. Each span it gets is sized by the
// matching *BodySize function, so the writes fill it exactly.
class Writer {
 public:
  explicit Writer(std::span<uint8_t> aby) : m_p(aby.data()) {}
  void u8(uint8_t u) { *m_p++ = u; }
  void u16(uint16_t u) { be(u, 2); }
  void u32(uint32_t u) { be(u, 4); }
  void u64(uint64_t u) { be(u, 8); }
  void bytes(ByteView aby) {
    if (!aby.empty()) std::memcpy(m_p, aby.data(), aby.size());
    m_p += aby.size();
  }
  void zeros(size_t n) {
    std::memset(m_p, 0, n);
    m_p += n;
  }
  uint8_t* at() { return m_p; }

 private:
  void be(uint64_t u, int n) {
    for (int i = n - 1; i >= 0; --i) *m_p++ = uint8_t(u >> (8 * i));
  }
  uint8_t* m_p;
};

// Each item has a 6-byte header (layout, content, length) and a 16-byte body, or a 24-byte body
// with a server type. For example, three plain columns take 3 * 22 + 6 = 72 bytes.
size_t statementInfoBodySize(std::span<const bindMetadata> aMetadata) {
  size_t n = 6;  // the end item
  for (const bindMetadata& md : aMetadata) n += md.m_uServerDataType == 0 ? 22 : 30;
  return n;
}

// Per column, the X form has a 2-byte type plus 8 bytes (two u32 or one u64); the short form has 2
// plus 2 (two u8 or one u16). For example, three columns in the short form take 2 + 12 = 14 bytes.
size_t dataInfoBodySize(bool bX, std::span<const bindMetadata> aMetadata) {
  size_t n = bX ? 4 : 2;
  // Type, then precision and scale or the byte count: the same width.
  return n + aMetadata.size() * (bX ? 10 : 4);
}

// One indicator bit per value, rounded up to whole bytes, with at least one byte: 9 values take 2.
// A NULL takes zeroed room: its prefix width, or its null byte count for a type without a prefix.
size_t dataBodySize(std::span<const BindValue> aValues) {
  size_t n = aValues.empty() ? 1 : (aValues.size() + 7) / 8;
  for (const BindValue& v : aValues) {
    const size_t uPrefix = dataTypeInfo(v.m_uCookedDataType).uLengthPrefixBytes;
    if (v.m_bPresent) {
      n += uPrefix + v.bytes().size();
    } else {
      n += uPrefix == 0 ? size_t(v.m_uNullByteCount) : uPrefix;
    }
  }
  return n;
}

void writeStatementInfo(Writer& w, std::span<const bindMetadata> aMetadata) {
  for (const bindMetadata& md : aMetadata) {
    const bool bServerType = md.m_uServerDataType != 0;
    w.u16(bServerType ? kLayoutStructContent : kLayoutLimitedContent);
    w.u16(kContentParamValue);
    w.u16(bServerType ? 24 : 16);
    w.u16(md.m_uNullableDataType);
    w.u64(md.m_uByteCount);
    w.u16(md.m_uPrecision);
    w.u16(md.m_uIntervalDigits);
    w.u16(md.m_uScale);
    if (bServerType) {
      w.u16(0);
      w.u16(0);
      w.u16(0);
      w.u16(md.m_uServerDataType);
    }
  }
  // The end item has the same header fields and a length of 0, matching the 6 bytes counted for
  // it.
  w.u16(kLayoutEndOfList);
  w.u16(kContentParamValue);
  w.u16(0);
}

void writeDataInfo(Writer& w, bool bX, std::span<const bindMetadata> aMetadata) {
  if (bX) {
    w.u32(uint32_t(aMetadata.size()));
  } else {
    w.u16(uint16_t(aMetadata.size()));
  }
  for (const bindMetadata& md : aMetadata) {
    w.u16(md.m_uNullableDataType);
    if (hasPrecisionAndScale(md.m_uCookedDataType)) {
      if (bX) {
        w.u32(md.m_uPrecision);
        w.u32(md.m_uScale);
      } else {
        w.u8(md.m_uPrecision);
        w.u8(md.m_uScale);
      }
    } else if (bX) {
      w.u64(md.m_uByteCount);
    } else {
      // In the short form the byte count is cut to 16 bits; validateDataInfoLayout refuses counts
      // above 65535 before this.
      w.u16(uint16_t(md.m_uByteCount));
    }
  }
}

void writeData(Writer& w, std::span<const BindValue> aValues) {
  const size_t nIndicators = aValues.empty() ? 1 : (aValues.size() + 7) / 8;
  uint8_t* pIndicators = w.at();
  w.zeros(nIndicators);
  for (size_t i = 0; i < aValues.size(); ++i) {
    const BindValue& v = aValues[i];
    const uint8_t uPrefix = dataTypeInfo(v.m_uCookedDataType).uLengthPrefixBytes;
    if (!v.m_bPresent) {
      // Value 0 is the high bit of byte 0; value 9 sets 0x40 in byte 1.
      pIndicators[i / 8] |= uint8_t(0x80 >> (i % 8));
      w.zeros(uPrefix == 0 ? size_t(v.m_uNullByteCount) : uPrefix);
      continue;
    }
    const ByteView aby = v.bytes();
    switch (uPrefix) {
      // The prefix width comes from the type table; 0 means a fixed-width type, whose bytes follow
      // with no length.
      case 1: w.u8(uint8_t(aby.size())); break;
      case 2: w.u16(uint16_t(aby.size())); break;
      case 8: w.u64(aby.size()); break;
      default: break;
    }
    w.bytes(aby);
  }
}

}  // namespace

// Size of the parcels that describe the values, sent once per message. It is 0 without a layout.
// In the SIP form it covers StatementInfo plus its empty end parcel.
size_t bindLayoutSize(const BindParcelForm& form, std::span<const bindMetadata> aMetadata) {
  if (!form.bLayout) return 0;
  if (form.bSendSIP) return MessageBuilder::parcelSize(statementInfoBodySize(aMetadata)) + MessageBuilder::parcelSize(0);
  return MessageBuilder::parcelSize(dataInfoBodySize(form.bUseLOB, aMetadata));
}

// Size of one row's parcels: the data parcel, plus an empty end parcel in the LOB form. Segmenting
// a batch adds these sizes row by row.
size_t bindRowSize(const BindParcelForm& form, std::span<const BindValue> aRow) {
  return MessageBuilder::parcelSize(dataBodySize(aRow)) + (form.bUseLOB ? MessageBuilder::parcelSize(0) : 0);
}

// This sum must equal what addBindParcels adds for the same inputs. aValues holds nRows rows of
// aMetadata.size() values each.
size_t bindParcelsSize(const BindParcelForm& form, std::span<const bindMetadata> aMetadata,
                       std::span<const BindValue> aValues, size_t nRows) {
  size_t n = bindLayoutSize(form, aMetadata);
  const size_t m = aMetadata.size();
  for (size_t r = 0; r < nRows; ++r) n += bindRowSize(form, aValues.subspan(r * m, m));
  return n;
}

// Adds the layout parcel(s) first and then one data parcel per row, in row order. It stops at the
// first builder error, and parcels already added stay in the builder.
Error addBindParcels(MessageBuilder& builder, const BindParcelForm& form, std::span<const bindMetadata> aMetadata,
                     std::span<const BindValue> aValues, size_t nRows) {
  if (form.bLayout) {
    if (form.bSendSIP) {
      Result<std::span<uint8_t>> body = builder.addParcelSpace(PCLSTATEMENTINFO, statementInfoBodySize(aMetadata));
      if (!body) return body.error();
      Writer w(*body);
      writeStatementInfo(w, aMetadata);
      if (Error err = builder.addParcel(PCLSTATEMENTINFOEND, {})) return err;
    } else {
      Result<std::span<uint8_t>> body =
          builder.addParcelSpace(form.bUseLOB ? PCLDATAINFOX : PCLDATAINFO, dataInfoBodySize(form.bUseLOB, aMetadata));
      if (!body) return body.error();
      Writer w(*body);
      writeDataInfo(w, form.bUseLOB, aMetadata);
    }
  }
  const size_t m = aMetadata.size();
  for (size_t r = 0; r < nRows; ++r) {
    const std::span<const BindValue> aRow = aValues.subspan(r * m, m);
    Result<std::span<uint8_t>> body =
        builder.addParcelSpace(form.bUseLOB ? PCLMULTIPARTINDICDATA : PCLINDICDATA, dataBodySize(aRow));
    if (!body) return body.error();
    Writer w(*body);
    writeData(w, aRow);
    if (form.bUseLOB) {
      if (Error err = builder.addParcel(PCLENDMULTIPARTINDICDATA, {})) return err;
    }
  }
  return Error();
}

}  // namespace ostrelda
