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
 * General and JavaScript families, the error destination *ppcError: the
 * create-rows calls do nothing at all while *ppcError is not NULL on entry
 * (no request is sent, nothing is stored, the text stays). Every other call
 * writes its outcome over *ppcError whatever it held: a new error text on
 * failure, NULL on success, except that the cancel calls, goResultPOSIXlt,
 * jsgoFetchRow asked for 0 rows and the fetch calls at the end of the data
 * leave it as it was. So set it to NULL before every call, and after a
 * failure free the text and set it to NULL again. A NULL ppcError is
 * accepted by every call: the error is then not reported.
 *
 * Out-pointers: every pointer through which a call stores a result may be
 * NULL, as the comment of each call says; what it would receive is dropped
 * (a text or buffer is freed at once). Input texts may be NULL and read as
 * the empty text.
 *
 * R family: every input is read through a pointer (a NULL pointer reads as
 * 0 or the empty text); a text result comes back as a byte count that
 * includes the terminating NUL (or 0) and the text's address as an unsigned
 * 64-bit number (or 0); copy it out and free it with rgoFreeCharPointer. The
 * error comes back as such a pair (pnErrorByteCount, puErrorPtr), (0, 0) for
 * none; when either pointer is NULL the error is not reported.
 *
 * Handles are unsigned 64-bit numbers counting up from 1, never reused;
 * connection handles and rows handles are counted apart, so a connection
 * and a rows handle may carry the same number.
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

/* Checks a parameter text without connecting and stores its log mask in
 * *puLog. ppcError and puLog may be NULL. The R member also stores the
 * immediate parameter (1 or 0) in *pnImmediate; puLog and pnImmediate may
 * be NULL. */
OSTRELDA_EXPORT void goParseParams(const char* pcConnectParams, char** ppcError, uint64_t* puLog);
OSTRELDA_EXPORT void jsgoParseParams(const char* pcConnectParams, char** ppcError, uint64_t* puLog);
OSTRELDA_EXPORT void rgoParseParams(const char** ppcConnectParams, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                                    uint64_t* puLog, int32_t* pnImmediate);
/* Merges two JSON objects, the keys of the second winning, into a new text
 * in *ppcCombined. ppcError and ppcCombined may be NULL.
 * The result may hold a password (from either text): overwrite it before
 * freeing it, e.g. explicit_bzero(pcCombined, strlen(pcCombined)) and then
 * goFreePointer. The R member hands it back as a (count, address) pair;
 * rgoFreeCharPointer wipes the library's copy itself, and the caller's copy
 * is the caller's to wipe. */
OSTRELDA_EXPORT void goCombineJSON(const char* pcConnectParams, const char* pcConnectArgs, char** ppcError,
                                   char** ppcCombined);
OSTRELDA_EXPORT void rgoCombineJSON(const char** ppcConnectParams, const char** ppcConnectArgs,
                                    int32_t* pnErrorByteCount, uint64_t* puErrorPtr, int32_t* pnCombinedByteCount,
                                    uint64_t* puCombinedPtr);
/* nRandomByteCount bytes from the system's secure random source, in a new
 * buffer in *ppcRandom. ppcError and ppcRandom may be NULL. */
OSTRELDA_EXPORT void goGetRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError, char** ppcRandom);
OSTRELDA_EXPORT void rgoGetRandomBytes(const uint64_t* puLog, const int32_t* pnRandomByteCount,
                                       int32_t* pnErrorByteCount, uint64_t* puErrorPtr, char** ppcRandom);

/* Connections. */

/* Connects and logs on; stores the new connection handle in *puConnHandle.
 * pcVersionNumber is the caller's own version text (its program's or
 * language package's name and version, not the library's; NULL counts as
 * the empty text). The connection keeps it: it fills the "[Version ...]"
 * field of the connection's error texts (and of this call's, when the
 * connect fails) and is sent to the database at logon; another
 * connection's text never changes it. ppcError may be NULL.
 * puConnHandle may be NULL, but the connection is still made and then can
 * never be named, so never closed: pass it. */
OSTRELDA_EXPORT void goCreateConnection(uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams,
                                        char** ppcError, uint64_t* puConnHandle);
OSTRELDA_EXPORT void jsgoCreateConnection(uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams,
                                          char** ppcError, uint64_t* puConnHandle);
OSTRELDA_EXPORT void rgoCreateConnection(const uint64_t* puLog, const char** ppcVersionNumber,
                                         const char** ppcConnectParams, int32_t* pnErrorByteCount,
                                         uint64_t* puErrorPtr, uint64_t* puConnHandle);
/* Closes every rows handle of the connection, logs off and closes it. It
 * waits for a call in progress on the connection to end, a fetch waiting
 * for the server's next message included, and for the close of rows that a
 * cancel began: once it has returned, nothing the library started for the
 * connection runs on, and the program may end at once. Of several closes
 * of one handle at once exactly one succeeds; the others answer that the
 * handle is not a valid connection pool handle, as a close after a close
 * does. ppcError may be NULL. */
OSTRELDA_EXPORT void goCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
OSTRELDA_EXPORT void jsgoCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
OSTRELDA_EXPORT void rgoCloseConnection(const uint64_t* puLog, const uint64_t* puConnHandle,
                                        int32_t* pnErrorByteCount, uint64_t* puErrorPtr);
/* Stores 1 in *pnStatus when the connection answers, else 0. pnStatus may
 * be NULL. */
OSTRELDA_EXPORT void goPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus);
OSTRELDA_EXPORT void jsgoPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus);
OSTRELDA_EXPORT void rgoPingConnection(const uint64_t* puLog, const uint64_t* puConnHandle, int32_t* pnStatus);
/* Aborts the request that waits for its answer on the connection and ends
 * every result set the connection opened before it; callable from any
 * thread. The first answer after the Abort decides what became of the
 * request: the Abort's answer (aborted: the database rolled back the work
 * done since the transaction's last commit, and the request fails with an
 * error that says so and carries "[Error 530]"); the request's own answer (it ran to its end and keeps
 * that answer as its outcome, its auto-commit included); none within the
 * bound (request_timeout, else logon_timeout, else 30 s: the connection is
 * closed and the request fails with an error carrying "[Error 530]" whose
 * first line says that the request may have completed). Once it has
 * returned, every fetch call that begins on those result sets answers the
 * end of the data, in every family (see goFetchRow); the server is told to
 * release what it still held of them (one Cancel as their rows close). A
 * fetch that waits for the server's next message is not interrupted
 * (request_timeout bounds that wait): it finishes the row it was taking. A
 * request that was waiting its turn on the connection ends too: it fails
 * with an error carrying "[Error 530]" having sent nothing. ppcError may be
 * NULL; on success it is left as it was.
 * The call itself waits for nothing the server does: it ends the context of
 * the connection's calls and returns. It waits only for another cancel of
 * the same connection that runs (the cancels of one connection take effect
 * one at a time, so that whichever returns has ended every result set
 * opened before it) and for a Continue being written to the socket at that
 * moment, of a fetch, of a CSV export that a request is writing, or of a
 * request that a bulk export or load runs of its own (a few bytes: none goes
 * out once it has returned); never for an answer, a fetch waiting for the
 * server, or the Abort, which the call running the request sends and waits
 * for.
 * The cancel reaches the calls that have taken the connection's context,
 * which each call does as it begins; later calls take a new one. A
 * goCreateRows called on another thread just before the cancel but not yet
 * begun runs to its end, and the cancel says nothing of it: to stop a given
 * request for sure, cancel again until its call has returned. */
OSTRELDA_EXPORT void goCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError);
OSTRELDA_EXPORT void jsgoCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError);

/* Requests and results. */

/* Runs one request: the SQL text and a bind buffer of uBindValuesByteCount
 * bytes (the one byte "Z" for none). Does nothing while *ppcError is not
 * NULL on entry. Once the arguments are checked it stores a new rows handle
 * in *puRowsHandle and then runs the request; when the request fails, the
 * handle stored is never valid (do not close it). ppcError may be NULL (the
 * call then runs and reports nothing). puRowsHandle may be NULL: the request
 * runs, and its rows, which cannot be named, are closed before the call
 * returns (the server drops what was not read), the call answering as it
 * would with a destination. A close of the connection from another thread
 * while the request runs waits for it; the call then succeeds when the request left
 * no rows to read, its handle (when stored) answering the activity count,
 * the columns and the end of the data until it is closed, and fails saying
 * that the rows were not read otherwise; a request the close reaches
 * before it is sent fails having done nothing. */
OSTRELDA_EXPORT void goCreateRows(uint64_t uLog, uint64_t uConnHandle, const char* pcRequestText,
                                  uint64_t uBindValuesByteCount, const void* pcBindValues, char** ppcError,
                                  uint64_t* puRowsHandle);
OSTRELDA_EXPORT void jsgoCreateRows(uint64_t uLog, uint64_t uConnHandle, const char* pcRequestText,
                                    uint64_t uBindValuesByteCount, const void* pcBindValues, char** ppcError,
                                    uint64_t* puRowsHandle);
OSTRELDA_EXPORT void rgoCreateRows(const uint64_t* puLog, const uint64_t* puConnHandle, const char** ppcRequestText,
                                   const uint64_t* puBindValuesByteCount, const void* pcBindValues,
                                   int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puRowsHandle);
/* The current result set: its activity count, statement kind (number and
 * name; general family only; the kinds are listed in the formats page) and
 * column metadata. Every out-pointer may be NULL. Once a fetch or
 * goNextResult has met the end of the last result set, the count and kind
 * are still stored but the call fails ("The rows have been closed"); until
 * then it answers the current result set's count, kind and columns as they
 * were received, and so it does, whenever the call comes, for rows that a
 * cancel ended. */
OSTRELDA_EXPORT void goResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                      uint64_t* puActivityCount, uint16_t* puActivityType, char** ppcActivityName,
                                      int32_t* pnColumnMetaDataByteCount, char** ppcColumnMetaData);
OSTRELDA_EXPORT void jsgoResultMetaData(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                        uint64_t* puActivityCount, int32_t* pnColumnMetaDataByteCount,
                                        char** ppcColumnMetaData);
OSTRELDA_EXPORT void rgoResultMetaData(const uint64_t* puLog, const uint64_t* puRowsHandle,
                                       int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puActivityCount,
                                       int32_t* pnColumnMetaDataByteCount, char** ppcColumnMetaData);
/* The rows' choice of the R package's date-time form in *pnPOSIXlt, 1 or 0
 * (the posixlt parameter, or the request's posixlt escapes). pnPOSIXlt may
 * be NULL; on success *ppcError is left as it was. */
OSTRELDA_EXPORT void goResultPOSIXlt(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, int32_t* pnPOSIXlt);
OSTRELDA_EXPORT void rgoResultPOSIXlt(const uint64_t* puLog, const uint64_t* puRowsHandle,
                                      int32_t* pnErrorByteCount, uint64_t* puErrorPtr, int32_t* pnPOSIXlt);
/* The next row (goFetchRow) or the next batch of at most nDesiredRowCount
 * rows (jsgoFetchRow; -1: all that remain; 0: nothing is done) with its
 * byte count. At the end of the result set the row pointer is NULL
 * (jsgoFetchRow: a NULL buffer, or a byte count of 0 while another result
 * set follows) and *ppcError is left as it was. The byte count and the
 * buffer pointer may be NULL: the rows are then taken and dropped.
 * rgoFetchRows reads its desired row count as 8 bytes big-endian at
 * pcDesiredRowCount (NULL reads as 0: nothing is fetched) and stores the
 * number of rows in *pnRowCount (0 at the end of a result set; left as it
 * was when the call fails or finds the rows closed, as the byte count is);
 * pnRowCount, pnColumnValuesByteCount and ppcColumnValues may be NULL.
 * A batch that took rows and then meets a failure (a damaged record, a lost
 * connection) hands out the rows it took; the next call fails with that
 * error, and the calls after it answer the end of the data.
 * Once goCancelRequest on the connection has returned, every fetch call
 * that begins on rows the connection opened before it answers the end of
 * the data, as closed rows do, whatever the family, the batch size and the
 * log mask; a call already under way finishes the row it is taking, and a
 * batch hands out the rows it took. A row that comes in parts (one larger
 * than a message) is finished when its parts arrived or were asked for
 * before the cancel; one whose rest the server still held is not handed
 * out, and the call answers the end of the data (a batch hands out the
 * rows it took before it). goNextResult then fails with an error
 * carrying "[Error 530]" whose first line says that the request completed
 * and its work stays (unless the rows had met their end before the
 * cancel). A request whose own answer crossed the Abort of its time limit
 * hands out every row of that answer (a batch that reaches their end hands
 * out the rows it took); the next call fails with 531 saying that the Abort
 * cut the result short. */
OSTRELDA_EXPORT void goFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                int32_t* pnColumnValuesByteCount, char** ppcColumnValues);
OSTRELDA_EXPORT void jsgoFetchRow(uint64_t uLog, uint64_t uRowsHandle, char** ppcError,
                                  int64_t* pnColumnValuesByteCount, char** ppcColumnValues,
                                  int64_t nDesiredRowCount);
OSTRELDA_EXPORT void rgoFetchRows(const uint64_t* puLog, const uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                                  uint64_t* puErrorPtr, int64_t* pnRowCount, const void* pcDesiredRowCount,
                                  int64_t* pnColumnValuesByteCount, char** ppcColumnValues);
/* Moves to the next result set of a multi-statement request: 'Y' in
 * *pcAvail, or 'N' when none follows. pcAvail may be NULL (the move is made
 * all the same); so may ppcAvail and *ppcAvail of the R member. After a
 * cancel on the connection it fails with an error carrying "[Error 530]"
 * whose first line says that the request completed and its work stays: the
 * statements whose results were not read ran. */
OSTRELDA_EXPORT void goNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail);
OSTRELDA_EXPORT void jsgoNextResult(uint64_t uLog, uint64_t uRowsHandle, char** ppcError, char* pcAvail);
OSTRELDA_EXPORT void rgoNextResult(const uint64_t* puLog, const uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                                   uint64_t* puErrorPtr, char** ppcAvail);
/* Ends the request's results (the server drops what was not read). Of
 * several closes of one handle at once exactly one succeeds; the others
 * answer that the handle is not a valid rows handle, as a close after a
 * close does. ppcError may be NULL. */
OSTRELDA_EXPORT void goCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);
OSTRELDA_EXPORT void jsgoCloseRows(uint64_t uLog, uint64_t uRowsHandle, char** ppcError);
OSTRELDA_EXPORT void rgoCloseRows(const uint64_t* puLog, const uint64_t* puRowsHandle, int32_t* pnErrorByteCount,
                                  uint64_t* puErrorPtr);

/* Freeing what the library handed out. p may be NULL. The R members copy
 * *pnByteCount bytes from the address in *puSourcePtr to the destination
 * (*ppDest for texts, pDest for raw bytes) and free the source; a NULL
 * destination, a count below 1 or a NULL reference copies nothing, and a
 * source of 0 frees nothing. rgoFreeCharPointer overwrites the source
 * before freeing it. */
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
