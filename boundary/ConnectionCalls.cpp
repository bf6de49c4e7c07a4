// The exported connection calls: parameters, JSON, random bytes, create,
// close, ping and cancel of a connection, and the free functions (with the
// slow path of the start-up gate that CallFrame.h declares). The request
// and result calls are in ResultCalls.cpp.
#define OSTRELDA_BUILDING_LIBRARY 1
#include "ostrelda.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/PausePoint.h"
#include "base/Secret.h"
#include "base/Startup.h"
#include "boundary/CallFrame.h"
#include "boundary/GoSideLog.h"
#include "boundary/HandleMaps.h"
#include "boundary/JsonText.h"
#include "boundary/Out.h"
#include "driver/protocol/Errors.h"
#include "driver/request/OstreldaRows.h"
#include "driver/session/ConParams.h"
#include "boundary/Startup.h"

namespace ostrelda {

Error enterBoundarySlowly() noexcept {
  ensureStarted();
  return startupFailure();
}

namespace {

std::string redactedForLog(std::string_view sParams) { return redactedConParams(sParams).value_or(""); }

Error createConnection(uint64_t uLog, std::string_view sVersion, std::string_view sParams, uint64_t* puConnHandle) {
  // The connection made here keeps this version text for its errors.
  const VersionTextScope scopeVersion(std::make_shared<const std::string>(sVersion));
  GOSIDE_TRACE(uLog, "> enter goCreateConnection G_sVersionNumber={} sConnectParams={}", sVersion,
               redactedForLog(sParams));
  GOSIDE_LEAVE(uLog, "< leave goCreateConnection");

  auto combined = addDefaultConParams(sParams);
  if (!combined) return combined.error();
  GOSIDE_DEBUG(uLog, "goCreateConnection calling sql.Open sConnectParams={}", redactedForLog(combined->view()));

  auto pool = sql::DB::Open(boundaryDriverName(), std::move(*combined));
  if (!pool) return pool.error();
  GOSIDE_DEBUG(uLog, "goCreateConnection calling pool.Conn pool={}", fmt::ptr(pool->get()));

  auto con = (*pool)->Lease(sql::Context::Background());
  // The pool never opens a second connection: its parameter text goes now.
  (*pool)->ForgetDataSource();
  if (!con) {
    (*pool)->Close();
    return con.error();
  }

  auto [ctx, cancel] = sql::Context::WithCancel(sql::Context::Background());
  const uint64_t uConnHandle = nextConnHandle();
  storeOut(puConnHandle, uConnHandle);
  GOSIDE_DEBUG(uLog, "goCreateConnection uConnHandle={} con={} context={} cancel={}", uConnHandle,
               fmt::ptr(con->get()), fmt::ptr(ctx.get()), fmt::ptr(ctx.get()));

  auto lc = std::make_shared<leasedConnection>();
  lc->m_pool = std::move(*pool);
  lc->m_con = std::move(*con);
  lc->m_ctxCancel = std::move(ctx);
  lc->m_cancelFunc = std::move(cancel);
  insertConnHandle(uConnHandle, std::move(lc));
  return Error();
}

// The handle's record, or null after the DEBUG line of an unknown handle.
std::shared_ptr<leasedConnection> lookUpConnection(uint64_t uLog, std::string_view sFunction, uint64_t uConnHandle) {
  std::shared_ptr<leasedConnection> lc = findConnHandle(uConnHandle);
  if (!lc) GOSIDE_DEBUG(uLog, "{} {} is not a valid connection pool handle", sFunction, uConnHandle);
  return lc;
}

// Closes the handle's rows, then the connection and its pool. A create
// that is running on the connection runs its request to its end and settles
// its rows handle first (HandleMaps.h); no later create runs. Of closes of
// one handle at once, the one that removes it closes: the others answer as
// on a handle that names no connection. The error is the pool's, else the
// connection's, else every rows close error, chained.
Error closeConnection(uint64_t uLog, uint64_t uConnHandle) {
  GOSIDE_TRACE(uLog, "> enter goCloseConnection uConnHandle={}", uConnHandle);
  GOSIDE_LEAVE(uLog, "< leave goCloseConnection uConnHandle={}", uConnHandle);

  std::shared_ptr<leasedConnection> lc = lookUpConnection(uLog, "goCloseConnection", uConnHandle);
  if (!lc) return notAConnection(uConnHandle);
  pausePoint("close-connection.found");
  GOSIDE_DEBUG(uLog, "goCloseConnection delete from map uConnHandle={} pool={} con={}", uConnHandle,
               fmt::ptr(lc->m_pool.get()), fmt::ptr(lc->m_con.get()));
  // The record removed is the latest one: a cancel may have replaced lc since.
  const std::shared_ptr<leasedConnection> lcRemoved = removeConnHandle(uConnHandle);
  if (!lcRemoved) {
    GOSIDE_DEBUG(uLog, "goCloseConnection {} was removed by another close", uConnHandle);
    return notAConnection(uConnHandle);
  }

  sql::Conn& con = *lc->m_con;
  con.BeginClose();
  // The handles registered so far end at once (a call that begins now finds
  // them gone); those of the creates still running go once they settled.
  std::vector<orphanedRows> orphans = removeRowsOfConnection(uConnHandle);
  pausePoint("close-connection.waits-for-creates");
  con.WaitForTurns();
  for (orphanedRows& o : removeRowsOfConnection(uConnHandle)) orphans.push_back(std::move(o));
  GOSIDE_DEBUG(uLog, "goCloseConnection orphaned rows to close {}", orphans.size());
  Error errRows;
  for (const orphanedRows& o : orphans) {
    GOSIDE_DEBUG(uLog, "goCloseConnection calling ostreldaRows.AvoidFreeingSpool uRowsHandle={} ostreldaRows={}",
                 o.m_uRowsHandle, fmt::ptr(o.m_ostreldaRows.get()));
    // Under the lock of the rows' steps: a fetch on another thread may be reading them.
    if (o.m_ostreldaRows && o.m_rows) {
      o.m_rows->WithRows([&](sql::DriverRows&) { o.m_ostreldaRows->AvoidFreeingSpool(); });
    } else if (o.m_ostreldaRows) {
      o.m_ostreldaRows->AvoidFreeingSpool();
    }
    GOSIDE_DEBUG(uLog, "goCloseConnection calling rows.Close uRowsHandle={} rows={}", o.m_uRowsHandle,
                 fmt::ptr(o.m_rows.get()));
    const Error errClose = o.m_rows ? o.m_rows->Close() : Error();
    if (errClose) GOSIDE_DEBUG(uLog, "goCloseConnection rows.Close returned error {}", errClose.text());
    errRows = chainErrors(errRows, errClose);
  }

  GOSIDE_DEBUG(uLog, "goCloseConnection calling con.Close uConnHandle={} con={}", uConnHandle,
               fmt::ptr(lc->m_con.get()));
  const Error errCon = con.Close();
  if (errCon) GOSIDE_DEBUG(uLog, "goCloseConnection con.Close returned error {}", errCon.text());

  GOSIDE_DEBUG(uLog, "goCloseConnection calling pool.Close uConnHandle={} pool={}", uConnHandle,
               fmt::ptr(lc->m_pool.get()));
  const Error errPool = lc->m_pool->Close();
  if (errPool) GOSIDE_DEBUG(uLog, "goCloseConnection pool.Close returned error {}", errPool.text());

  const sql::CancelFunc& cancel = lcRemoved->m_cancelFunc;
  if (cancel) cancel();  // the handle's context ends with its record
  if (errPool) return errPool;
  if (errCon) return errCon;
  return errRows;
}

int32_t pingConnection(uint64_t uLog, uint64_t uConnHandle) {
  GOSIDE_TRACE(uLog, "> enter goPingConnection uConnHandle={}", uConnHandle);
  GOSIDE_LEAVE(uLog, "< leave goPingConnection uConnHandle={}", uConnHandle);
  std::shared_ptr<leasedConnection> lc = lookUpConnection(uLog, "goPingConnection", uConnHandle);
  if (!lc) return 0;
  if (Error err = lc->m_con->PingContext(sql::Context::Background())) {
    GOSIDE_DEBUG(uLog, "goPingConnection con.PingContext returned error {}", err.text());
    return 0;
  }
  return 1;
}

// Swaps a new context in for the handle and ends the old one, as one act:
// the cancels of one handle run one at a time (its lock of cancels), so a
// cancel that comes while another runs waits until that one has ended the
// context it swapped out. Whichever returns, every context the handle had
// before it has ended, and with it every result set the connection opened
// before it (the steps of a cursor answer as closed rows once its context
// has ended); a Continue being written when the context ends is waited for
// (OstreldaRows::fetchNextParcel): a fetch's, a CSV export's, or that of a
// request a bulk job runs of its own. Nothing else is waited for: neither
// the server nor a fetch waiting for its answer.
Error cancelRequest(uint64_t uLog, uint64_t uConnHandle) {
  GOSIDE_TRACE(uLog, "> enter goCancelRequest uConnHandle={}", uConnHandle);
  GOSIDE_LEAVE(uLog, "< leave goCancelRequest uConnHandle={}", uConnHandle);
  const std::shared_ptr<leasedConnection> lc = lookUpConnection(uLog, "goCancelRequest", uConnHandle);
  if (!lc) return notAConnection(uConnHandle);
  std::unique_lock lkCancels(*lc->m_pmuCancels, std::try_to_lock);
  if (!lkCancels.owns_lock()) {
    pausePoint("cancel.waits-for-cancel");
    lkCancels.lock();
  }
  auto [ctxNew, cancelNew] = sql::Context::WithCancel(sql::Context::Background());
  const void* pNew = ctxNew.get();
  auto old = swapConnContext(uConnHandle, ctxNew, cancelNew);
  if (!old) {
    cancelNew();
    GOSIDE_DEBUG(uLog, "goCancelRequest {} is not a valid connection pool handle", uConnHandle);
    return notAConnection(uConnHandle);
  }
  GOSIDE_DEBUG(uLog, "goCancelRequest uConnHandle={} new context={} cancel={}", uConnHandle, pNew, pNew);
  pausePoint("cancel.swapped");
  const void* pOld = old->first.get();
  GOSIDE_DEBUG(uLog, "goCancelRequest uConnHandle={} calling context={} cancel={}", uConnHandle, pOld, pOld);
  if (old->second) old->second();
  GOSIDE_DEBUG(uLog, "goCancelRequest uConnHandle={} completed context={} cancel={}", uConnHandle, pOld, pOld);
  return Error();
}

Error getRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcRandom) {
  GOSIDE_TRACE(uLog, "> enter goGetRandomBytes nRandomByteCount={}", nRandomByteCount);
  GOSIDE_LEAVE(uLog, "< leave goGetRandomBytes");
  if (nRandomByteCount < 0) {
    return Error::make(fmt::format("nRandomByteCount {} must not be negative", nRandomByteCount));
  }
  // Filled in place (a count of 0 still gets an address to free).
  char* p = static_cast<char*>(std::malloc(nRandomByteCount > 0 ? static_cast<size_t>(nRandomByteCount) : 1));
  if (p == nullptr) return Error::make("random bytes: out of memory");
  if (nRandomByteCount > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(p), nRandomByteCount) != 1) {
    std::free(p);
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Error::make(fmt::format("random source failed: {}", buf));
  }
  storeBuffer(ppcRandom, p);
  return Error();
}

}  // namespace
}  // namespace ostrelda

using namespace ostrelda;

extern "C" {

void goParseParams(const char* pcConnectParams, char** ppcError, uint64_t* puLog) {
  runGo("goParseParams", ppcError, [&] {
    auto params = ParseConParams(textOf(pcConnectParams));
    if (!params) return params.error();
    storeOut(puLog, params->M_uLog);
    return Error();
  });
}

void jsgoParseParams(const char* pcConnectParams, char** ppcError, uint64_t* puLog) {
  goParseParams(pcConnectParams, ppcError, puLog);
}

void rgoParseParams(const char** ppcConnectParams, int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puLog,
                    int32_t* pnImmediate) {
  runR("rgoParseParams", pnErrorByteCount, puErrorPtr, [&] {
    Error err = enterBoundary();
    if (!err) {
      auto params = ParseConParams(textOfRef(ppcConnectParams));
      if (params) {
        storeOut(puLog, params->M_uLog);
        storeOut(pnImmediate, params->M_bImmediate ? 1 : 0);
      } else {
        err = params.error();
      }
    }
    marshalError(err, pnErrorByteCount, puErrorPtr);
  });
}

void goCombineJSON(const char* pcConnectParams, const char* pcConnectArgs, char** ppcError, char** ppcCombined) {
  runGo("goCombineJSON", ppcError, [&] {
    auto combined = combineJSON(textOf(pcConnectParams), textOf(pcConnectArgs));
    if (!combined) return combined.error();
    // The text may hold a password: no copy is made that nobody receives.
    if (ppcCombined == nullptr) return Error();
    char* p = newCText(combined->view());
    if (p == nullptr) return Error::make("goCombineJSON: out of memory");
    *ppcCombined = p;
    return Error();
  });
}

void rgoCombineJSON(const char** ppcConnectParams, const char** ppcConnectArgs, int32_t* pnErrorByteCount,
                    uint64_t* puErrorPtr, int32_t* pnCombinedByteCount, uint64_t* puCombinedPtr) {
  runR("rgoCombineJSON", pnErrorByteCount, puErrorPtr, [&] {
    Error err = enterBoundary();
    Secret sCombined;
    bool bCombined = false;
    if (!err) {
      auto combined = combineJSON(textOfRef(ppcConnectParams), textOfRef(ppcConnectArgs));
      if (combined) {
        sCombined = std::move(*combined);
        bCombined = true;
      } else {
        err = combined.error();
      }
    }
    marshalError(err, pnErrorByteCount, puErrorPtr);
    marshalOutputString(bCombined ? std::optional<std::string_view>(sCombined.view()) : std::nullopt,
                        pnCombinedByteCount, puCombinedPtr);
  });
}

void goGetRandomBytes(uint64_t uLog, int32_t nRandomByteCount, char** ppcError, char** ppcRandom) {
  runGo("goGetRandomBytes", ppcError, [&] { return getRandomBytes(uLog, nRandomByteCount, ppcRandom); });
}

void rgoGetRandomBytes(const uint64_t* puLog, const int32_t* pnRandomByteCount, int32_t* pnErrorByteCount,
                       uint64_t* puErrorPtr, char** ppcRandom) {
  runR("rgoGetRandomBytes", pnErrorByteCount, puErrorPtr, [&] {
    const uint64_t uLog = valueOfRef(puLog);
    const int32_t nCount = valueOfRef(pnRandomByteCount);
    GOSIDE_TRACE(uLog, "> enter rgoGetRandomBytes nRandomByteCount={}", nCount);
    GOSIDE_LEAVE(uLog, "< leave rgoGetRandomBytes");
    callGoForR(pnErrorByteCount, puErrorPtr,
               [&](char** ppcError) { goGetRandomBytes(uLog, nCount, ppcError, ppcRandom); });
  });
}

void goCreateConnection(uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams, char** ppcError,
                        uint64_t* puConnHandle) {
  runGo("goCreateConnection", ppcError, [&] {
    return createConnection(uLog, textOf(pcVersionNumber), textOf(pcConnectParams), puConnHandle);
  });
}

void jsgoCreateConnection(uint64_t uLog, const char* pcVersionNumber, const char* pcConnectParams, char** ppcError,
                          uint64_t* puConnHandle) {
  runJs("jsgoCreateConnection", uLog, ppcError,
        [&] { goCreateConnection(uLog, pcVersionNumber, pcConnectParams, ppcError, puConnHandle); });
}

void rgoCreateConnection(const uint64_t* puLog, const char** ppcVersionNumber, const char** ppcConnectParams,
                         int32_t* pnErrorByteCount, uint64_t* puErrorPtr, uint64_t* puConnHandle) {
  runR("rgoCreateConnection", pnErrorByteCount, puErrorPtr, [&] {
    const uint64_t uLog = valueOfRef(puLog);
    GOSIDE_TRACE(uLog, "> enter rgoCreateConnection");
    GOSIDE_LEAVE(uLog, "< leave rgoCreateConnection");
    // The caller's own texts, never copied: the parameters hold the password.
    const char* pcVersion = ppcVersionNumber != nullptr ? *ppcVersionNumber : nullptr;
    const char* pcParams = ppcConnectParams != nullptr ? *ppcConnectParams : nullptr;
    callGoForR(pnErrorByteCount, puErrorPtr, [&](char** ppcError) {
      goCreateConnection(uLog, pcVersion, pcParams, ppcError, puConnHandle);
    });
  });
}

void goCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError) {
  runGo("goCloseConnection", ppcError, [&] { return closeConnection(uLog, uConnHandle); });
}

void jsgoCloseConnection(uint64_t uLog, uint64_t uConnHandle, char** ppcError) {
  runJs("jsgoCloseConnection", uLog, ppcError, [&] { goCloseConnection(uLog, uConnHandle, ppcError); });
}

void rgoCloseConnection(const uint64_t* puLog, const uint64_t* puConnHandle, int32_t* pnErrorByteCount,
                        uint64_t* puErrorPtr) {
  runR("rgoCloseConnection", pnErrorByteCount, puErrorPtr, [&] {
    const uint64_t uLog = valueOfRef(puLog);
    const uint64_t uConnHandle = valueOfRef(puConnHandle);
    GOSIDE_TRACE(uLog, "> enter rgoCloseConnection uConnHandle={}", uConnHandle);
    GOSIDE_LEAVE(uLog, "< leave rgoCloseConnection uConnHandle={}", uConnHandle);
    callGoForR(pnErrorByteCount, puErrorPtr,
               [&](char** ppcError) { goCloseConnection(uLog, uConnHandle, ppcError); });
  });
}

void goPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus) {
  Firewall(
      "goPingConnection",
      [&] {
        int32_t nStatus = 0;
        if (!enterBoundary()) nStatus = pingConnection(uLog, uConnHandle);
        storeOut(pnStatus, nStatus);
      },
      [&](const Error&) { storeOut(pnStatus, 0); });
}

void jsgoPingConnection(uint64_t uLog, uint64_t uConnHandle, int32_t* pnStatus) {
  Firewall(
      "jsgoPingConnection",
      [&] {
        ensureStarted();
        GOSIDE_TRACE(uLog, "> enter jsgoPingConnection");
        GOSIDE_LEAVE(uLog, "< leave jsgoPingConnection");
        goPingConnection(uLog, uConnHandle, pnStatus);
      },
      [&](const Error&) { storeOut(pnStatus, 0); });
}

void rgoPingConnection(const uint64_t* puLog, const uint64_t* puConnHandle, int32_t* pnStatus) {
  Firewall(
      "rgoPingConnection",
      [&] {
        ensureStarted();
        const uint64_t uLog = valueOfRef(puLog);
        const uint64_t uConnHandle = valueOfRef(puConnHandle);
        GOSIDE_TRACE(uLog, "> enter rgoPingConnection uConnHandle={}", uConnHandle);
        GOSIDE_LEAVE(uLog, "< leave rgoPingConnection uConnHandle={}", uConnHandle);
        goPingConnection(uLog, uConnHandle, pnStatus);
      },
      [&](const Error&) { storeOut(pnStatus, 0); });
}

void goCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError) {
  runGo("goCancelRequest", ppcError, [&] { return cancelRequest(uLog, uConnHandle); }, /*bKeepOnSuccess=*/true);
}

void jsgoCancelRequest(uint64_t uLog, uint64_t uConnHandle, char** ppcError) {
  runJs("jsgoCancelRequest", uLog, ppcError, [&] { goCancelRequest(uLog, uConnHandle, ppcError); });
}

// goFreePointer past its common case, out of line so that the common case
// needs no stack frame of its own.
[[gnu::noinline]] static void freePointerGuarded(uint64_t uLog, void* p) {
  Firewall(
      "goFreePointer",
      [&] {
        ensureStarted();
        GOSIDE_TRACE(uLog, "> enter goFreePointer p={}", p);
        GOSIDE_LEAVE(uLog, "< leave goFreePointer p={}", p);
        std::free(p);
      },
      [](const Error&) {});
}

void goFreePointer(uint64_t uLog, void* p) {
  // The common case, once started and without TRACE lines: nothing here can throw.
  if ((uLog & kGoSideTrace) == 0 && startedCleanly()) [[likely]] {
    std::free(p);
    return;
  }
  freePointerGuarded(uLog, p);
}

void jsgoFreePointer(uint64_t uLog, void* p) {
  Firewall(
      "jsgoFreePointer",
      [&] {
        ensureStarted();
        GOSIDE_TRACE(uLog, "> enter jsgoFreePointer");
        GOSIDE_LEAVE(uLog, "< leave jsgoFreePointer");
        goFreePointer(uLog, p);
      },
      [](const Error&) {});
}

}  // extern "C"

namespace ostrelda {
namespace {

// Copies nByteCount bytes of an address handed out earlier to pDest, then
// frees the source. A negative count, a NULL source or a NULL destination
// copies nothing; the source is freed in any case.
void freeIntoDestination(std::string_view sName, const uint64_t* puLog, const int32_t* pnByteCount,
                         const uint64_t* puSourcePtr, void* pDest, bool bWipeSource) noexcept {
  Firewall(
      sName,
      [&] {
        ensureStarted();
        const uint64_t uLog = valueOfRef(puLog);
        const int32_t nByteCount = valueOfRef(pnByteCount);
        void* pSource = reinterpret_cast<void*>(static_cast<uintptr_t>(valueOfRef(puSourcePtr)));
        GOSIDE_TRACE(uLog, "> enter {} pSource={} nByteCount={}", sName, pSource, nByteCount);
        GOSIDE_LEAVE(uLog, "< leave {}", sName);
        if (nByteCount > 0 && pSource != nullptr && pDest != nullptr) {
          std::memcpy(pDest, pSource, static_cast<size_t>(nByteCount));
        }
        if (bWipeSource && nByteCount > 0 && pSource != nullptr) wipeMemory(pSource, static_cast<size_t>(nByteCount));
        goFreePointer(uLog, pSource);
      },
      [](const Error&) {});
}

}  // namespace
}  // namespace ostrelda

extern "C" {

void rgoFreeCharPointer(const uint64_t* puLog, const int32_t* pnByteCount, const uint64_t* puSourcePtr,
                        char** ppDest) {
  // A text may be the combined parameters with their password: wiped once copied.
  freeIntoDestination("rgoFreeCharPointer", puLog, pnByteCount, puSourcePtr,
                      ppDest != nullptr ? static_cast<void*>(*ppDest) : nullptr, true);
}

void rgoFreeRawPointer(const uint64_t* puLog, const int32_t* pnByteCount, const uint64_t* puSourcePtr,
                       void* pDest) {
  freeIntoDestination("rgoFreeRawPointer", puLog, pnByteCount, puSourcePtr, pDest, false);
}

}  // extern "C"
