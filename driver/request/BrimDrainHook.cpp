/*
 * Keeps one process-wide bulk-export factory in an atomic pointer; registering replaces it, and
 * lookups read the latest.
 */
#include "driver/request/BrimDrainHook.h"

#include <atomic>

namespace ostrelda {

namespace {
std::atomic<BrimDrainFactory> g_brimDrainFactory{nullptr};
}  // namespace

void registerBrimDrainFactory(BrimDrainFactory factory) { g_brimDrainFactory.store(factory); }

// Gives nullptr until a factory is registered.
BrimDrainFactory brimDrainFactory() { return g_brimDrainFactory.load(); }

}  // namespace ostrelda
