// The request and result calls. Their bodies come with request execution;
// until then each answers with a plain error text and touches no other
// destination.
#define OSTRELDA_BUILDING_LIBRARY 1
#include "ostrelda.h"

#include <fmt/format.h>

#include "boundary/GoSide.h"

namespace ostrelda {
namespace {

Error notImplemented(std::string_view sFunction) {
  return Error::make(fmt::format("{} is not implemented in this version of the driver", sFunction));
}

void goStub(std::string_view sName, char** ppcError) {
  runGo(sName, ppcError, [&] { return notImplemented(sName); });
}

void rStub(std::string_view sName, int32_t* pnErrorByteCount, uint64_t* puErrorPtr) {
  runR(sName, pnErrorByteCount, puErrorPtr,
       [&] { marshalError(notImplemented(sName), pnErrorByteCount, puErrorPtr); });
}

}  // namespace
}  // namespace ostrelda

using namespace ostrelda;

extern "C" {

void goCreateRows(uint64_t, uint64_t, const char*, uint64_t, const void*, char** ppcError, uint64_t*) {
  goStub("goCreateRows", ppcError);
}
void jsgoCreateRows(uint64_t, uint64_t, const char*, uint64_t, const void*, char** ppcError, uint64_t*) {
  goStub("jsgoCreateRows", ppcError);
}
void rgoCreateRows(const uint64_t*, const uint64_t*, const char**, const uint64_t*, const void*,
                   int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t*) {
  rStub("rgoCreateRows", pnErrorByteCount, puErrorPtr);
}
void goResultMetaData(uint64_t, uint64_t, char** ppcError, uint64_t*, uint16_t*, char**, int32_t*, char**) {
  goStub("goResultMetaData", ppcError);
}
void jsgoResultMetaData(uint64_t, uint64_t, char** ppcError, uint64_t*, int32_t*, char**) {
  goStub("jsgoResultMetaData", ppcError);
}
void rgoResultMetaData(const uint64_t*, const uint64_t*, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t*,
                       int32_t*, char**) {
  rStub("rgoResultMetaData", pnErrorByteCount, puErrorPtr);
}
void goResultPOSIXlt(uint64_t, uint64_t, char** ppcError, int32_t*) { goStub("goResultPOSIXlt", ppcError); }
void rgoResultPOSIXlt(const uint64_t*, const uint64_t*, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, int32_t*) {
  rStub("rgoResultPOSIXlt", pnErrorByteCount, puErrorPtr);
}
void goFetchRow(uint64_t, uint64_t, char** ppcError, int32_t*, char**) { goStub("goFetchRow", ppcError); }
void jsgoFetchRow(uint64_t, uint64_t, char** ppcError, int64_t*, char**, int64_t) { goStub("jsgoFetchRow", ppcError); }
void rgoFetchRows(const uint64_t*, const uint64_t*, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, int64_t*,
                  const void*, int64_t*, char**) {
  rStub("rgoFetchRows", pnErrorByteCount, puErrorPtr);
}
void goNextResult(uint64_t, uint64_t, char** ppcError, char*) { goStub("goNextResult", ppcError); }
void jsgoNextResult(uint64_t, uint64_t, char** ppcError, char*) { goStub("jsgoNextResult", ppcError); }
void rgoNextResult(const uint64_t*, const uint64_t*, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, char**) {
  rStub("rgoNextResult", pnErrorByteCount, puErrorPtr);
}
void goCloseRows(uint64_t, uint64_t, char** ppcError) { goStub("goCloseRows", ppcError); }
void jsgoCloseRows(uint64_t, uint64_t, char** ppcError) { goStub("jsgoCloseRows", ppcError); }
void rgoCloseRows(const uint64_t*, const uint64_t*, int32_t* pnErrorByteCount, uint64_t* puErrorPtr) {
  rStub("rgoCloseRows", pnErrorByteCount, puErrorPtr);
}

}  // extern "C"
