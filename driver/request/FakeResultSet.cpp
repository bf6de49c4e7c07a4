// The fake description result set and the JSON text of column descriptions.
#include <fmt/format.h>

#include "driver/request/ColumnMetadata.h"
#include "driver/request/OstreldaRows.h"
#include "base/StringMaps.h"

namespace ostrelda {
namespace {

// Writes the members of one description in declared order; each call of a
// field writer consumes the next JSON name.
class MemberWriter {
 public:
  // Keeps a reference to sOut, so the writer must not outlive it. m_i is the position of the next
  // name in kColumnMetadataJsonNames.
  explicit MemberWriter(std::string& sOut) : m_sOut(sOut) {}
  void number(uint64_t u) { fmt::format_to(std::back_inserter(name()), "{}", u); }
  void boolean(bool b) { name() += b ? "true" : "false"; }
  void text(std::string_view s) { appendJSONString(name(), s); }

 private:
  std::string& name() {
    // Writes a comma before every member except the first, then the quoted name and a colon, and
    // returns the output so the caller appends the value.
    if (m_i != 0) m_sOut += ',';
    m_sOut += '"';
    m_sOut += kColumnMetadataJsonNames[m_i++];
    m_sOut += "\":";
    return m_sOut;
  }
  std::string& m_sOut;
  size_t m_i = 0;
};

// Names are taken by position, so the order of the calls below must match the order of
// kColumnMetadataJsonNames.
void appendColumnMetadata(std::string& s, const columnMetadata& md) {
  s += '{';
  MemberWriter w(s);
  w.number(md.M_uRawDataType);
  w.number(md.M_uCookedDataType);
  w.boolean(md.M_bNullable);
  w.text(md.M_sTypeName);
  w.text(md.M_sName);
  w.text(md.M_sTitle);
  w.text(md.M_sFormat);
  w.number(md.M_uByteCount);
  w.number(md.M_uPrecision);
  w.number(md.M_uScale);
  w.number(md.M_uServerCharsetCode);
  w.boolean(md.M_bCaseSensitive);
  w.text(md.M_sDatabaseName);
  w.text(md.M_sObjectName);
  w.number(md.M_uPosition);
  w.text(md.M_sAsClauseName);
  w.text(md.M_sDefaultValue);
  w.boolean(md.M_bIdentityColumn);
  w.boolean(md.M_bDefinitelyWritable);
  w.boolean(md.M_bMayBeNull);
  w.boolean(md.M_bSearchable);
  w.boolean(md.M_bWritable);
  w.number(md.M_uUDTKind);
  w.text(md.M_sUDTName);
  w.text(md.M_sDataTypeMiscInfo);
  w.number(md.M_uIntervalDigits);
  w.number(md.M_uMaxCharacterCount);
  w.boolean(md.M_bSigned);
  w.boolean(md.M_bKeyColumn);
  w.boolean(md.M_bUnique);
  w.boolean(md.M_bExpression);
  w.boolean(md.M_bSortable);
  w.number(md.M_uSPParameterDirection);
  w.number(md.M_uServerDataType);
  s += '}';
}

}  // namespace

std::string columnMetadataJson(std::span<const columnMetadata> list) {
  // An empty list gives the JSON literal null rather than [].
  if (list.empty()) return "null";
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != 0) s += ',';
    appendColumnMetadata(s, list[i]);
  }
  s += ']';
  return s;
}


void OstreldaRows::fillFakeRow(std::span<sql::Value> dest) const {
  // Whenever dest has a slot, the first value is the native SQL text. The other eight are written
  // only when the request was executed and dest holds at least nine; otherwise they keep what the
  // caller put there.
  if (dest.empty()) return;
  dest[0] = sql::Value(m_sNativeSQL);
  if (m_bNoExecute || dest.size() < 9) return;
  // Each counter is narrowed to its column's type: 32 bits for the request and statement numbers,
  // 16 for the activity type and 64 for the activity count.
  dest[1] = sql::Value(int32_t(m_uRequestNumber));
  dest[2] = sql::Value(int32_t(m_uStatementNumber));
  dest[3] = sql::Value(int16_t(m_uActivityType));
  dest[4] = sql::Value(int64_t(m_uActivityCount));
  dest[5] = sql::Value(int32_t(m_uWarningCode));
  dest[6] = sql::Value(m_sWarningMsg);
  dest[7] = sql::Value(columnMetadataJson(m_aColumnMetadata));
  dest[8] = sql::Value(columnMetadataJson(m_aParamMetadata));
}

}  // namespace ostrelda
