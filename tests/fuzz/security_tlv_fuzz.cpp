// Fuzz target over the security library's input readers: the DER/TLV
// reader, the QOP list decoder, the object-identifier reader and the
// logon-data parser and the authentication-mechanism parcel reader of the
// security session. Any crash, leak or sanitizer report is a failure.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "security/GsspQop.h"
#include "security/OsdaAsn1.h"
#include "security/OsdaLogData.h"
#include "security/Ostvsso.h"

using namespace ostrelda::sec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::span<const uint8_t> in(pData, nSize);

  std::vector<asn1Value> values;
  (void)readASN1Values(in, &values);
  for (const asn1Value& v : values) {
    algQOPEx qop;
    (void)asn1ToAlgQopEx(v, &qop);
  }

  std::vector<algQOPEx> qops;
  (void)gsspGetSelectedQops(in, &qops);

  ObjectIdentifier oid;
  (void)readASN1ObjectIdentifier(in, &oid);
  uint64_t u64 = 0;
  (void)readASN1Uint64Payload(in, &u64);

  ParsedLogData parsed;
  (void)osdaParseLogData(nullptr, std::string_view(reinterpret_cast<const char*>(pData), nSize), {"user", "profile"},
                         &parsed);

  auto session = NewOstvsso(nullptr);
  (void)session->GssAppendCommonMechsList(in);
  (void)session->FormatAvailableMechs();
  return 0;
}
