/* The exported C interface of libostrelda.
 *
 * The byte formats of bind values, rows and column metadata, with worked
 * examples in both byte orders: docs/formats.md in the source tree,
 * share/doc/ostrelda/formats.md where the library is installed.
 *
 * Three families mirror each other: the general family ("go..."), the
 * JavaScript family ("jsgo...") and the R family ("rgo..."). No function
 * returns a value; results travel through out-arguments. Every text and
 * buffer handed out is allocated with the C allocator and belongs to the
 * caller, who frees it once, with goFreePointer, jsgoFreePointer,
 * rgoFreeCharPointer or rgoFreeRawPointer, or with free() itself (the free
 * functions are free()), on any thread and in any order: the library keeps
 * no buffer it handed out or was given back.
 *
 * General and JavaScript families: set *ppcError to NULL before every call;
 * on failure it receives a new error text, on success NULL (cancel request,
 * POSIXlt and the end-of-data answers of the fetch calls leave it as it was).
 * Only the close-connection calls accept a NULL ppcError.
 *
 * R family: every input is read through a pointer; a text result comes back
 * as a byte count that includes the terminating NUL (or 0) and the text's
 * address as an unsigned 64-bit number (or 0); copy it out and free it with
 * rgoFreeCharPointer.
 *
 * Handles are unsigned 64-bit numbers counting up from 1, never reused.
 * Every function may be called from several threads at once, also on one
 * connection and on one rows handle: the calls on one connection take turns
 * (a request waits for the one before it), and the rows of one handle are
 * handed out each exactly once, in the order of the calls that take them,
 * whatever mix of fetch calls of the three families, metadata calls and
 * next-result calls takes them; after the end of the data every further
 * fetch gets the same answer, whichever thread took the last row. A close
 * of the connection or of the rows, or a cancel, from another thread never
 * frees what a call in flight uses: that call completes, ends with the
 * cancel's error, finds the rows closed (the end-of-data answer) or the
 * handle gone (its error). After its last call a thread still holds the
 * rows handle it used last (until it names another handle, closes that
 * one, or ends; a handle closed meanwhile holds no received data), a
 * scratch buffer of at most 64 KB for single rows and the scratch texts of
 * a few value conversions (each as long as the longest date, time, interval
 * or number text it made), all freed when it ends.
 * No function ends the host process or lets an exception escape.
 */
#ifndef OSTRELDA_H_
#define OSTRELDA_H_

#include <stdint.h>

#if defined(OSTRELDA_BUILDING_LIBRARY)
#define OSTRELDA_EXPORT __attribute__((visibility("default")))
#else
#define OSTRELDA_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Parameters, JSON and random bytes. */
OSTRELDA_EXPORT void goParseParams(const char* pcConnectParams, char** ppcError, uint64_t* puLog);
OSTRELDA_EXPORT void jsgoParseParams(const char* pcConnectParams, char** ppcError, uint64_t* puLog);
OSTRELDA_EXPORT void rgoParseParams(const char** ppcConnectParams, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                    uint64_t* puLog, int32_t* pnImmediate);
OSTRELDA_EXPORT void goCombineJSON(const char* pcConnectParams, const char* pcConnectArgs, char** ppcError,
                                   char** ppcCombined);
OSTRELDA_EXPORT void rgoCombineJSON(const char** ppcConnectParams, const char** ppcConnectArgs,
                                    int32_t* pnErrorByteCount, uint64_t* puErrorPtr, int32_t* pnCombinedByteCount,
                                    uint64_t* puCombinedPtr);
OSTRELDA_EXPORT void goGetRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError, char** ppcRandom);
OSTRELDA_EXPORT void rgoGetRandomBytes(const uint64_t* puLog, const int32_t* pnRandomByteCount,
                                       int32_t* pnErrorByteCount, uint64_t* puErrorPtr, char** ppcRandom);

/* Connections. */
OSTRELDA_EXPORT void goCreateConnection(uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams,
                                        char** ppcError, uint64_t* puConnHandle);
OSTRELDA_EXPORT void jsgoCreateConnection(uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams,
                                          char** ppcError, uint64_t* puConnHandle);
OSTRELDA_EXPORT void rgoCreateConnection(const uint64_t* puLog, const char** ppcVersionNumber,
                                         const char** ppcConnectParams, int32_t* pnErrorByteCount,
                                         uint64_t* puErrorPtr, uint64_t* puConnHandle);
OSTRELDA_EXPORT void goCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
OSTRELDA_EXPORT void jsgoCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
OSTRELDA_EXPORT void rgoCloseConnection(const uint64_t* puLog, const uint64_t* puConnHandle,
                                        int32_t* pnErrorByteCount, uint64_t* puErrorPtr);
OSTRELDA_EXPORT void goPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus);
OSTRELDA_EXPORT void jsgoPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus);
OSTRELDA_EXPORT void rgoPingConnection(const uint64_t* puLog, const uint64_t* puConnHandle, int32_t* pnStatus);
OSTRELDA_EXPORT void goCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
OSTRELDA_EXPORT void jsgoCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError);

/* Requests and results. */
OSTRELDA_EXPORT void goCreateRows(uint64_t uLog, uint64_t uConnHandle, const char* pcRequestText,
                                  uint64_t uBindValuesByteCount, const void* pcBindValues, char** ppcError,
                                  uint64_t* puRowsHandle);
OSTRELDA_EXPORT void jsgoCreateRows(uint64_t uLog, uint64_t uConnHandle, const char* pcRequestText,
                                    uint64_t uBindValuesByteCount, const void* pcBindValues, char** ppcError,
                                    uint64_t* puRowsHandle);
OSTRELDA_EXPORT void rgoCreateRows(const uint64_t* puLog, const uint64_t* puConnHandle, const char** ppcRequestText,
                                   const uint64_t* puBindValuesByteCount, const void* pcBindValues,
                                   int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puRowsHandle);
OSTRELDA_EXPORT void goResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                      uint64_t* puActivityCount, uint16_t* puActivityType, char** ppcActivityName,
                                      int32_t* pnColumnMetaDataByteCount, char** ppcColumnMetaData);
OSTRELDA_EXPORT void jsgoResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                        uint64_t* puActivityCount, int32_t* pnColumnMetaDataByteCount,
                                        char** ppcColumnMetaData);
OSTRELDA_EXPORT void rgoResultMetaData(const uint64_t* puLog, const uint64_t* puRowsHandle,
                                       int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puActivityCount,
                                       int32_t* pnColumnMetaDataByteCount, char** ppcColumnMetaData);
OSTRELDA_EXPORT void goResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnPOSIXlt);
OSTRELDA_EXPORT void rgoResultPOSIXlt(const uint64_t* puLog, const uint64_t* puRowsHandle,
                                      int32_t* pnErrorByteCount, uint64_t* puErrorPtr, int32_t* pnPOSIXlt);
OSTRELDA_EXPORT void goFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                int32_t* pnColumnValuesByteCount, char** ppcColumnValues);
OSTRELDA_EXPORT void jsgoFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                  int64_t* pnColumnValuesByteCount, char** ppcColumnValues,
                                  int64_t nDesiredRowCount);
OSTRELDA_EXPORT void rgoFetchRows(const uint64_t* puLog, const uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                                  uint64_t* puErrorPtr, int64_t* pnRowCount, const void* pcDesiredRowCount,
                                  int64_t* pnColumnValuesByteCount, char** ppcColumnValues);
OSTRELDA_EXPORT void goNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail);
OSTRELDA_EXPORT void jsgoNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail);
OSTRELDA_EXPORT void rgoNextResult(const uint64_t* puLog, const uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                                   uint64_t* puErrorPtr, char** ppcAvail);
OSTRELDA_EXPORT void goCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);
OSTRELDA_EXPORT void jsgoCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);
OSTRELDA_EXPORT void rgoCloseRows(const uint64_t* puLog, const uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                                  uint64_t* puErrorPtr);

/* Freeing what the library handed out. */
OSTRELDA_EXPORT void goFreePointer(uint64_t uLog, void* p);
OSTRELDA_EXPORT void jsgoFreePointer(uint64_t uLog, void* p);
OSTRELDA_EXPORT void rgoFreeCharPointer(const uint64_t* puLog, const int32_t* pnByteCount,
                                        const uint64_t* puSourcePtr, char** ppDest);
OSTRELDA_EXPORT void rgoFreeRawPointer(const uint64_t* puLog, const int32_t* pnByteCount,
                                       const uint64_t* puSourcePtr, void* pDest);

#ifdef __cplusplus
}
#endif

#endif /* OSTRELDA_H_ */
