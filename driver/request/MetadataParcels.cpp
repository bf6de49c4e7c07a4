// The three parcels that describe columns and parameter markers.
#include <string>

#include "driver/protocol/CodeTables.h"
#include "driver/protocol/Errors.h"
#include "driver/request/ColumnMetadata.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/OstreldaConnection.h"
#include "driver/value/ShortCopy.h"

namespace ostrelda {
namespace {

// Reads big-endian fields from a span. A read past the end yields zero or
// empty and marks the reader short; nothing is read outside the span.
class FieldReader {
 public:
  // The reader only refers to the bytes it is given; the caller's buffer must outlive it.
  explicit FieldReader(std::span<const uint8_t> aby) noexcept : m_aby(aby) {}

  bool isShort() const noexcept { return m_bShort; }
  // m_nPos never passes the span's size, because every failing read sets it to exactly the size,
  // so this subtraction cannot wrap.
  size_t remaining() const noexcept { return m_aby.size() - m_nPos; }
  bool atEnd() const noexcept { return m_nPos >= m_aby.size(); }

  uint8_t u8() noexcept { return uint8_t(take<1>()); }
  uint16_t u16() noexcept { return uint16_t(take<2>()); }
  uint32_t u32() noexcept { return uint32_t(take<4>()); }
  uint64_t u64() noexcept { return take<8>(); }
  // Only the byte 'Y' reads as true; any other byte, and the zero from a short read, reads as
  // false.
  bool flag() noexcept { return u8() == 'Y'; }
  // n bytes, or an empty span (and short) when fewer remain.
  std::span<const uint8_t> bytes(size_t n) noexcept {
    // A failed read moves to the end, so every later read also fails and the reader stays short.
    // Callers can then make a group of reads and test isShort once afterwards.
    if (n > remaining()) {
      m_bShort = true;
      m_nPos = m_aby.size();
      return {};
    }
    std::span<const uint8_t> r = m_aby.subspan(m_nPos, n);
    m_nPos += n;
    return r;
  }
  void skip(size_t n) noexcept { bytes(n); }
  // A u16 byte count and that many bytes of text.
  std::string varchar() {
    // If the length itself is missing, u16 gives 0 and bytes(0) gives an empty span, so the result
    // is an empty string with the reader already short.
    const std::span<const uint8_t> r = bytes(u16());
    return std::string(reinterpret_cast<const char*>(r.data()), r.size());
  }

 private:
  template <size_t N>
  uint64_t take() noexcept {
    // For example, with 3 bytes left, u32 returns 0, marks the reader short and moves to the end
    // instead of reading past the span.
    if (remaining() < N) {
      m_bShort = true;
      m_nPos = m_aby.size();
      return 0;
    }
    const uint64_t u = readBigEndianN<N>(m_aby.data() + m_nPos);
    m_nPos += N;
    return u;
  }

  std::span<const uint8_t> m_aby;
  size_t m_nPos = 0;
  bool m_bShort = false;
};

Error summaryNotSupported(const DescriptionOptions& opts) {
  return makeSessionDriverError(opts.origin, Error(), "Summary items are not supported");
}

// n is 1-based for columns and items, and 0 when the count itself is missing.
Error parcelTooShort(const DescriptionOptions& opts, uint16_t uKind, std::string_view sWhat, size_t n) {
  return makeSessionDriverError(opts.origin, Error(), "The {} parcel ends inside the description of {} {}",
                                parcelFlavor(uKind), sWhat, n);
}

bool isPeriodType(uint16_t uCooked) noexcept { return uCooked >= 832 && uCooked <= 848; }

// The raw type and the length field that follows it in the DataInfo and
// PrepInfo families: 2 bytes in the short form, 8 bytes in the X form.
void readTypeAndLength(FieldReader& r, bool bExtended, columnMetadata& md) {
  md.M_uRawDataType = r.u16();
  md.M_uCookedDataType = cookedDataType(md.M_uRawDataType);
  md.M_bNullable = isNullableRawType(md.M_uRawDataType);
  const std::span<const uint8_t> f = r.bytes(bExtended ? 8 : 2);
  // When the length field is cut off, precision, scale and byte count keep their defaults; the
  // caller sees the short reader and reports the error.
  if (f.empty()) return;
  // In the 8-byte form the two one-byte values sit at offsets 3 and 7, and in the 2-byte form at 0
  // and 1. For example, the short field {18, 2} of cooked type 484 gives precision 18 and scale 2,
  // and the byte count is derived from the precision.
  const size_t iFirst = bExtended ? 3 : 0;
  const size_t iSecond = bExtended ? 7 : 1;
  if (md.M_uCookedDataType == 484) {
    md.M_uPrecision = f[iFirst];
    md.M_uScale = f[iSecond];
    md.M_uByteCount = byteCountFromDecimalPrecision(md.M_uPrecision);
  } else if (isPeriodType(md.M_uCookedDataType)) {
    md.M_uByteCount = f[iFirst];
    md.M_uScale = f[iSecond];
  } else {
    // For any other type the whole field is one big-endian byte count.
    md.M_uByteCount = bExtended ? readBigEndianN<8>(f.data()) : readBigEndianN<2>(f.data());
  }
}

void appendColumn(const DescriptionLists& out, const DescriptionOptions& opts, columnMetadata&& md, std::string sName) {
  // The three lists grow together, so index i in each describes the same column.
  out.m_atColumnScanTypes.push_back(outboundType(opts.bOstreldaValues, md.M_uCookedDataType));
  out.m_asColumnNames.push_back(std::move(sName));
  out.m_aColumnMetadata.push_back(std::move(md));
}

// The fields of a FullContent item (r covers the item's bytes).
void readFullContent(FieldReader& r, columnMetadata& md) {
  md.M_sDatabaseName = r.varchar();
  md.M_sObjectName = r.varchar();
  md.M_sName = r.varchar();
  // These fields come in a fixed order with no tags, so one missing field leaves every later field
  // at zero or empty and the reader short.
  md.M_uPosition = r.u16();
  md.M_sAsClauseName = r.varchar();
  md.M_sTitle = r.varchar();
  md.M_sFormat = r.varchar();
  md.M_sDefaultValue = r.varchar();
  md.M_bIdentityColumn = r.flag();
  md.M_bDefinitelyWritable = r.flag();
  md.M_bNullable = r.flag();
  md.M_bMayBeNull = r.flag();
  md.M_bSearchable = r.flag();
  md.M_bWritable = r.flag();
  md.M_uRawDataType = r.u16();
  md.M_uCookedDataType = cookedDataType(md.M_uRawDataType);
  md.M_uUDTKind = r.u16();
  md.M_sUDTName = r.varchar();
  md.M_sDataTypeMiscInfo = r.varchar();
  md.M_uByteCount = r.u64();
  md.M_uPrecision = uint8_t(r.u16());
  md.M_uIntervalDigits = r.u16();
  md.M_uScale = uint8_t(r.u16());
  md.M_uServerCharsetCode = r.u8();
  md.M_uMaxCharacterCount = r.u64();
  md.M_bCaseSensitive = r.flag();
  md.M_bSigned = r.flag();
  md.M_bKeyColumn = r.flag();
  md.M_bUnique = r.flag();
  md.M_bExpression = r.flag();
  md.M_bSortable = r.flag();
  md.M_uSPParameterDirection = r.u8();
  // Seven bytes is the least the optional tail can take: u16, u8, an empty varchar's 2-byte
  // length, and the u16 server type. The first three values are read only to move past them.
  if (r.remaining() >= 7) {
    r.u16();
    r.u8();
    r.varchar();
    md.M_uServerDataType = r.u16();
    if (r.remaining() >= 2) {
      // A count of 8-byte entries that are skipped; for example, a count of 3 skips 24 bytes.
      const uint16_t n = r.u16();
      r.skip(size_t(n) * 8);
    }
  }
}

void readLimitedContent(FieldReader& r, columnMetadata& md) {
  // This layout carries no nullable flag, so nullability is derived from the raw type, as in
  // readTypeAndLength.
  md.M_uRawDataType = r.u16();
  md.M_uCookedDataType = cookedDataType(md.M_uRawDataType);
  md.M_bNullable = isNullableRawType(md.M_uRawDataType);
  md.M_uByteCount = r.u64();
  md.M_uPrecision = uint8_t(r.u16());
  md.M_uIntervalDigits = r.u16();
  md.M_uScale = uint8_t(r.u16());
}

constexpr uint16_t kContentParamMarker = 1;
constexpr uint16_t kContentRSSummary = 3;

bool isKeptContent(uint16_t uContent) noexcept {
  // Content 3 is rejected before this is asked; any kind not listed here is stepped over without
  // being parsed.
  return uContent == 1 || uContent == 2 || uContent == 4 || uContent == 5 || uContent == 6;
}

}  // namespace

Error parseDataInfoBody(uint16_t uKind, std::span<const uint8_t> body, const DescriptionOptions& opts,
                        const DescriptionLists& out) {
  const bool bExtended = uKind == PCLDATAINFOX;
  FieldReader r(body);
  // The column count is 4 bytes in the X form and 2 bytes otherwise.
  const uint32_t uCount = bExtended ? r.u32() : r.u16();
  if (r.isShort()) return parcelTooShort(opts, uKind, "the column count", 0);
  // If a column is cut short, the columns appended before it stay in the lists when the error is
  // returned.
  for (uint32_t i = 0; i < uCount; ++i) {
    columnMetadata md;
    readTypeAndLength(r, bExtended, md);
    if (r.isShort()) return parcelTooShort(opts, uKind, "column", size_t(i) + 1);
    const DataTypeInfo info = dataTypeInfo(md.M_uCookedDataType);
    md.m_bHasVarLength = info.bVariableLength;
    md.M_sTypeName = info.sTypeName;
    // This parcel carries no column names, so each column gets an empty name.
    appendColumn(out, opts, std::move(md), std::string());
  }
  return Error();
}

Error parsePrepInfoBody(uint16_t uKind, std::span<const uint8_t> body, const DescriptionOptions& opts,
                        const DescriptionLists& out) {
  const bool bExtended = uKind == PCLPREPINFOX;
  FieldReader r(body);
  // The first 8 bytes of the body are not used here.
  r.skip(8);
  const uint16_t uSummaryCount = r.u16();
  const uint16_t uColumnCount = r.u16();
  if (r.isShort()) return parcelTooShort(opts, uKind, "the column count", 0);
  if (uSummaryCount != 0) return summaryNotSupported(opts);
  for (uint32_t i = 0; i < uColumnCount; ++i) {
    columnMetadata md;
    readTypeAndLength(r, bExtended, md);
    md.M_uServerCharsetCode = r.u8();
    // Only the top bit of this byte sets case sensitivity.
    md.M_bCaseSensitive = (r.u8() & 0x80) != 0;
    md.M_sName = r.varchar();
    md.M_sFormat = r.varchar();
    md.M_sTitle = r.varchar();
    // One check after all of the column's reads covers any of them, since a short reader stays
    // short.
    if (r.isShort()) return parcelTooShort(opts, uKind, "column", size_t(i) + 1);
    // In-parameters are still read in full so that the reader moves past them, but they are not
    // listed.
    if (isInParam(md.M_uRawDataType)) continue;
    const DataTypeInfo info = dataTypeInfo(md.M_uCookedDataType);
    md.m_bHasVarLength = info.bVariableLength;
    md.M_sTypeName = info.sTypeName;
    std::string sName = md.M_sName;
    appendColumn(out, opts, std::move(md), std::move(sName));
  }
  return Error();
}

Error parseStatementInfoBody(std::span<const uint8_t> body, const DescriptionOptions& opts,
                             const DescriptionLists& out) {
  FieldReader r(body);
  // Items follow one another up to the end of the body, each with a 6-byte header: layout, content
  // and length.
  for (size_t nItem = 1; !r.atEnd(); ++nItem) {
    const uint16_t uLayout = r.u16();
    const uint16_t uContent = r.u16();
    const uint16_t uLength = r.u16();
    // The item gets its own reader over exactly its bytes, so field reads cannot run into the next
    // item. Bytes of the item that are left unread are ignored.
    const std::span<const uint8_t> abyItem = r.bytes(uLength);
    if (r.isShort()) return parcelTooShort(opts, PCLSTATEMENTINFO, "item", nItem);
    if (uContent == kContentRSSummary) return summaryNotSupported(opts);
    // Unknown layouts and content kinds are skipped only after their bytes have been consumed, so
    // the walk stays aligned.
    if ((uLayout != kLayoutFullContent && uLayout != kLayoutLimitedContent) || !isKeptContent(uContent)) continue;

    columnMetadata md;
    FieldReader ri(abyItem);
    if (uLayout == kLayoutFullContent) {
      readFullContent(ri, md);
    } else {
      readLimitedContent(ri, md);
    }
    if (ri.isShort()) return parcelTooShort(opts, PCLSTATEMENTINFO, "item", nItem);
    if (md.M_uCookedDataType == 604) {  // 128: left open by the database
      if (md.M_uPrecision == 128) md.M_uPrecision = 40;
      if (md.M_uScale == 128) md.M_uScale = 0;
    }
    // A non-zero server data type from the full layout's tail takes precedence over the cooked
    // type.
    const DataTypeInfo info = dataTypeInfo(md.M_uServerDataType != 0 ? md.M_uServerDataType : md.M_uCookedDataType);
    md.m_bHasVarLength = info.bVariableLength;
    md.m_bHasPrecScale = info.bPrecisionScale;
    md.M_sTypeName = info.sTypeName;

    // Parameter markers go only to the parameter list, never to the column lists.
    if (uContent == kContentParamMarker) {
      out.m_aParamMetadata.push_back(std::move(md));
      continue;
    }
    if (isInParam(md.M_uRawDataType)) continue;
    std::string sName;
    if (opts.bColumnName) {
      sName = md.M_sName;
    } else {
      // The first non-empty of the as-clause name, the name and the title is used. For example,
      // as-clause "total" with name "amt" gives "total".
      sName = !md.M_sAsClauseName.empty() ? md.M_sAsClauseName : !md.M_sName.empty() ? md.M_sName : md.M_sTitle;
    }
    appendColumn(out, opts, std::move(md), std::move(sName));
  }
  return Error();
}

// ---- the rows object's parsers ----

namespace {

DescriptionOptions descriptionOptions(const OstreldaRows& rows) {
  return {.bOstreldaValues = rows.settings().m_bOstreldaValues,
          .bColumnName = rows.settings().m_bColumnName,
          .origin = rows.con().origin()};
}

}  // namespace

DescriptionLists OstreldaRows::descriptionLists() {
  // The lists are built from this object's own members, which the parsers fill.
  return {m_aColumnMetadata, m_asColumnNames, m_atColumnScanTypes, m_aParamMetadata};
}

Error OstreldaRows::parseDataInfoParcel(uint16_t uFlavor, ByteView abyParcel) {
  Error err = parseDataInfoBody(uFlavor, constrainedParcelBody(abyParcel), descriptionOptions(*this),
                                descriptionLists());
  // The decode plan is rebuilt even when parsing failed, so it matches whatever columns were
  // appended before the error.
  rebuildDecodePlan();
  return err;
}

Error OstreldaRows::parsePrepInfoParcel(uint16_t uFlavor, ByteView abyParcel) {
  Error err = parsePrepInfoBody(uFlavor, constrainedParcelBody(abyParcel), descriptionOptions(*this),
                                descriptionLists());
  rebuildDecodePlan();
  return err;
}

Error OstreldaRows::parseStatementInfoParcel(ByteView abyParcel) {
  Error err =
      parseStatementInfoBody(constrainedParcelBody(abyParcel), descriptionOptions(*this), descriptionLists());
  // As with the other parcels, the plan is rebuilt before the error, if any, is returned.
  rebuildDecodePlan();
  return err;
}

}  // namespace ostrelda
