#include "boundary/HandleMaps.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/PausePoint.h"

namespace ostrelda {

constinit std::atomic<uint64_t> g_uRowsRemovals{0};
// Trivially destructible, so that reaching it needs no test of a
// thread-local constructor; the reference that keeps its record alive is
// kept apart (t_lastRowsOwner).
constinit thread_local RowsLookup t_lastRows{};

namespace {

constinit std::atomic<uint64_t> g_uConnHandleCount{0};
constinit std::atomic<uint64_t> g_uRowsHandleCount{0};
// The rows handle this thread looked up last (t_lastRows): a fetch
// loop names the same handle call after call, and finds its record there
// without the map's lock and without touching the record's reference count.
// The entry is good while no rows handle has been removed since it was made
// (handles are never reused); it holds the record strongly, so a close on
// another thread never frees what this thread's fetch uses. A removed record
// is let go at this thread's next look-up (or its own removal of it, or its
// exit), and a removed record has been closed, so what it keeps is small.
// The reference that keeps the entry's record alive is kept apart (touched
// only when the entry changes), and clears the entry when the thread ends.
RowsLookup& lastRowsEntry() noexcept { return t_lastRows; }

struct RowsLookupOwner {
  std::shared_ptr<activeRow> pRow;
  ~RowsLookupOwner() { lastRowsEntry() = RowsLookup(); }
};
thread_local RowsLookupOwner t_lastRowsOwner;

// Forgets this thread's entry; its record is let go last.
void forgetLastRowsLookup() {
  lastRowsEntry() = RowsLookup();
  std::shared_ptr<activeRow> previous = std::move(t_lastRowsOwner.pRow);
}

// One map from handle to record with its reader/writer lock.
template <class T>
class HandleMap {
 public:
  void insert(uint64_t uHandle, std::shared_ptr<T> p) {
    std::unique_lock lk(m_mutex);
    m_map[uHandle] = std::move(p);
  }
  std::shared_ptr<T> find(uint64_t uHandle) {
    std::shared_lock lk(m_mutex);
    auto it = m_map.find(uHandle);
    return it == m_map.end() ? nullptr : it->second;
  }
  // pRemovals (when given) is bumped after a removal, under the lock.
  std::shared_ptr<T> remove(uint64_t uHandle, std::atomic<uint64_t>* pRemovals = nullptr) {
    std::unique_lock lk(m_mutex);
    auto it = m_map.find(uHandle);
    if (it == m_map.end()) return nullptr;
    auto p = std::move(it->second);
    m_map.erase(it);
    if (pRemovals != nullptr) pRemovals->fetch_add(1, std::memory_order_release);
    return p;
  }
  size_t size() {
    std::shared_lock lk(m_mutex);
    return m_map.size();
  }
  // Runs fn(map) under the write lock.
  template <class F>
  auto withWriteLock(F&& fn) {
    std::unique_lock lk(m_mutex);
    return fn(m_map);
  }

 private:
  std::shared_mutex m_mutex;
  std::map<uint64_t, std::shared_ptr<T>> m_map;
};

// Built on first use (by the start-up hook, connection map first) and kept
// for the life of the process, so no exit-time destructor races a late call.
HandleMap<leasedConnection>& g_mapConnHandles() {
  static auto* s_p = new HandleMap<leasedConnection>();
  return *s_p;
}

HandleMap<activeRow>& g_mapRowsHandles() {
  static auto* s_p = new HandleMap<activeRow>();
  return *s_p;
}

struct DriverName {
  std::mutex mu;
  std::string sName = "ostrelda";
};

DriverName& driverName() {
  static DriverName* s_p = new DriverName();
  return *s_p;
}

}  // namespace

// The two empty maps, the connection map first.
void startupBoundaryHandleMaps() {
  g_mapConnHandles();
  g_mapRowsHandles();
}

uint64_t nextConnHandle() noexcept { return g_uConnHandleCount.fetch_add(1) + 1; }
uint64_t nextRowsHandle() noexcept { return g_uRowsHandleCount.fetch_add(1) + 1; }

void insertConnHandle(uint64_t uConnHandle, std::shared_ptr<leasedConnection> lc) {
  g_mapConnHandles().insert(uConnHandle, std::move(lc));
}
std::shared_ptr<leasedConnection> findConnHandle(uint64_t uConnHandle) { return g_mapConnHandles().find(uConnHandle); }
Error notAConnection(uint64_t uConnHandle) {
  return Error::make(fmt::format("{} is not a valid connection pool handle", uConnHandle));
}
std::shared_ptr<leasedConnection> removeConnHandle(uint64_t uConnHandle) {
  return g_mapConnHandles().remove(uConnHandle);
}

std::optional<std::pair<sql::ContextPtr, sql::CancelFunc>> swapConnContext(uint64_t uConnHandle,
                                                                            sql::ContextPtr ctx,
                                                                            sql::CancelFunc cancel) {
  return g_mapConnHandles().withWriteLock(
      [&](auto& map) -> std::optional<std::pair<sql::ContextPtr, sql::CancelFunc>> {
        auto it = map.find(uConnHandle);
        if (it == map.end()) return std::nullopt;
        // A record is never written once published: callers read the one
        // they found after the lock is gone, so a new record replaces it.
        const leasedConnection& lcOld = *it->second;
        std::pair<sql::ContextPtr, sql::CancelFunc> old{lcOld.m_ctxCancel, lcOld.m_cancelFunc};
        it->second = std::make_shared<leasedConnection>(
            leasedConnection{lcOld.m_pool, lcOld.m_con, std::move(ctx), std::move(cancel), lcOld.m_pmuCancels});
        return old;
      });
}

void insertRowsHandle(uint64_t uRowsHandle, std::shared_ptr<activeRow> row) {
  // A create reaches it under its connection's lock (sql::Conn::Turn::EndUnlessClosing).
  pausePoint("rows-handle.registers");
  g_mapRowsHandles().insert(uRowsHandle, std::move(row));
}
// The look-up in the map, and the new entry of this thread.
[[gnu::noinline]] const activeRow* borrowRowsHandleFromMap(uint64_t uRowsHandle, uint64_t uRemovals) {
  std::shared_ptr<activeRow> row = g_mapRowsHandles().find(uRowsHandle);
  // The entry it replaces goes after the new one is in place: its record may
  // be the last reference to a closed cursor, whose end runs here.
  std::shared_ptr<activeRow> previous = std::exchange(t_lastRowsOwner.pRow, row);
  lastRowsEntry() = RowsLookup{row ? uRowsHandle : 0, uRemovals, row.get()};
  return row.get();
}
std::shared_ptr<activeRow> findRowsHandle(uint64_t uRowsHandle) {
  const activeRow* pRow = borrowRowsHandle(uRowsHandle);
  return pRow != nullptr ? t_lastRowsOwner.pRow : nullptr;
}
std::shared_ptr<activeRow> removeRowsHandle(uint64_t uRowsHandle) {
  std::shared_ptr<activeRow> row = g_mapRowsHandles().remove(uRowsHandle, &g_uRowsRemovals);
  // This thread lets go of it at once (the caller holds its own reference).
  if (lastRowsEntry().uRowsHandle == uRowsHandle) forgetLastRowsLookup();
  return row;
}

std::vector<orphanedRows> removeRowsOfConnection(uint64_t uConnHandle) {
  // This thread lets go of a record of the connection at once (the orphans
  // returned hold their own references).
  struct LetGo {
    uint64_t uConnHandle;
    ~LetGo() {
      if (lastRowsEntry().pRow && lastRowsEntry().pRow->m_uConnHandle == uConnHandle) forgetLastRowsLookup();
    }
  } letGo{uConnHandle};
  return g_mapRowsHandles().withWriteLock([&](auto& map) {
    std::vector<orphanedRows> orphans;
    for (auto it = map.begin(); it != map.end();) {
      if (it->second->m_uConnHandle == uConnHandle && !it->second->m_columnsKept) {
        orphans.push_back({it->first, it->second->m_rows, it->second->m_ostreldaRows});
        it = map.erase(it);
        g_uRowsRemovals.fetch_add(1, std::memory_order_release);
      } else {
        ++it;
      }
    }
    return orphans;
  });
}

size_t rowsHandleCount() {
  return g_mapRowsHandles().size();
}

std::string boundaryDriverName() {
  DriverName& d = driverName();
  std::lock_guard lk(d.mu);
  return d.sName;
}

void setBoundaryDriverName(std::string sName) {
  DriverName& d = driverName();
  std::lock_guard lk(d.mu);
  d.sName = std::move(sName);
}

}  // namespace ostrelda
