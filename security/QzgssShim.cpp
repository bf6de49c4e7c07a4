/*
 * Loads a GSS-API provider at run time and routes the security library's calls to it through C
 * wrapper functions. gssConfigureLibrary holds a process-wide mutex while it works, and it keeps
 * trying only until it first succeeds. It opens the library named by an environment variable or
 * the default name, falls back to the running process's own symbols, and then fills the function
 * pointers with dlsym. Each qzgss_*_wrapper calls through its pointer, reports unavailable when
 * the pointer is null and turns exceptions into failure. The owner types (qzgssOID, qzgssOIDSet,
 * qzgssBuffer and the handle holders) build descriptors with calloc/malloc and free them either
 * directly or through the wrappers. The gss_* call functions unpack these owners into the raw
 * arguments the wrappers take.
 */
#include "security/QzgssShim.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/CCallback.h"

namespace {
// The minor is written only when the caller gave somewhere to put it, and the major is always the
// unavailable status.
qzgss_OM_uint32 unavailable(qzgss_OM_uint32* minor_status) {
  if (minor_status != nullptr) *minor_status = ostrelda::sec::QZGSS_ERR_FTN_NOT_AVAIL_FOR_MECH;
  return ostrelda::sec::QZGSS_GSS_S_UNAVAILABLE;
}

// One wrapper's body: the library's function through its pointer. The
// wrappers are C entry points, so an exception from below never leaves them:
// it ends as GSS_S_FAILURE.
template <typename Fn, typename... Args>
qzgss_OM_uint32 callThrough(Fn fp, qzgss_OM_uint32* minor_status, Args... args) noexcept {
  // A null pointer means either no configure has succeeded or the loaded library lacked that
  // symbol, so the provider is never called in either case.
  if (fp == nullptr) return unavailable(minor_status);
  return ostrelda::guardCallback(ostrelda::sec::kMajorFailure, [&] { return fp(minor_status, args...); });
}
}  // namespace

extern "C" {

// The pointers stay null until initialize_function_pointers runs under the configure mutex. Until
// then every wrapper returns unavailable.
qzgss_acquire_cred_fn fp_gss_acquire_cred = nullptr;
qzgss_release_cred_fn fp_gss_release_cred = nullptr;
qzgss_import_name_fn fp_gss_import_name = nullptr;
qzgss_release_name_fn fp_gss_release_name = nullptr;
qzgss_wrap_fn fp_gss_wrap = nullptr;
qzgss_unwrap_fn fp_gss_unwrap = nullptr;
qzgss_init_sec_context_fn fp_gss_init_sec_context = nullptr;
qzgss_delete_sec_context_fn fp_gss_delete_sec_context = nullptr;
qzgss_release_buffer_fn fp_gss_release_buffer = nullptr;

// Each wrapper forwards its arguments unchanged and in order. The result is the provider's major,
// or the shim's own unavailable or failure status.
qzgss_OM_uint32 qzgss_acquire_cred_wrapper(qzgss_OM_uint32* minor_status, qzgss_name_t desired_name,
                                           qzgss_OM_uint32 time_req, qzgss_OID_set desired_mechs,
                                           qzgss_cred_usage_t cred_usage, qzgss_cred_id_t* output_cred_handle,
                                           qzgss_OID_set* actual_mechs, qzgss_OM_uint32* time_rec) {
  return callThrough(fp_gss_acquire_cred, minor_status, desired_name, time_req, desired_mechs, cred_usage,
                     output_cred_handle, actual_mechs, time_rec);
}

qzgss_OM_uint32 qzgss_release_cred_wrapper(qzgss_OM_uint32* minor_status, qzgss_cred_id_t* cred_handle) {
  return callThrough(fp_gss_release_cred, minor_status, cred_handle);
}

qzgss_OM_uint32 qzgss_import_name_wrapper(qzgss_OM_uint32* minor_status, qzgss_buffer_t input_name_buffer,
                                          qzgss_OID input_name_type, qzgss_name_t* output_name) {
  return callThrough(fp_gss_import_name, minor_status, input_name_buffer, input_name_type, output_name);
}

qzgss_OM_uint32 qzgss_release_name_wrapper(qzgss_OM_uint32* minor_status, qzgss_name_t* name) {
  return callThrough(fp_gss_release_name, minor_status, name);
}

qzgss_OM_uint32 qzgss_wrap_wrapper(qzgss_OM_uint32* minor_status, qzgss_ctx_id_t context_handle, int conf_req_flag,
                                   qzgss_qop_t qop_req, qzgss_buffer_t input_message_buffer, int* conf_state,
                                   qzgss_buffer_t output_message_buffer) {
  return callThrough(fp_gss_wrap, minor_status, context_handle, conf_req_flag, qop_req, input_message_buffer,
                     conf_state, output_message_buffer);
}

qzgss_OM_uint32 qzgss_unwrap_wrapper(qzgss_OM_uint32* minor_status, qzgss_ctx_id_t context_handle,
                                     qzgss_buffer_t input_message_buffer, qzgss_buffer_t output_message_buffer,
                                     int* conf_state, qzgss_qop_t* qop_state) {
  return callThrough(fp_gss_unwrap, minor_status, context_handle, input_message_buffer, output_message_buffer,
                     conf_state, qop_state);
}

qzgss_OM_uint32 qzgss_delete_sec_context_wrapper(qzgss_OM_uint32* minor_status, qzgss_ctx_id_t* context_handle,
                                                 qzgss_buffer_t output_token) {
  return callThrough(fp_gss_delete_sec_context, minor_status, context_handle, output_token);
}

qzgss_OM_uint32 qzgss_release_buffer_wrapper(qzgss_OM_uint32* minor_status, qzgss_buffer_t buffer) {
  return callThrough(fp_gss_release_buffer, minor_status, buffer);
}

// This wrapper, like the others, hands the provider whatever pointers it receives, including the
// nulls that gss_init_sec_context below passes for the bindings and the actual mechanism type.
qzgss_OM_uint32 qzgss_init_sec_context_wrapper(qzgss_OM_uint32* minor_status, qzgss_cred_id_t initiator_cred_handle,
                                               qzgss_ctx_id_t* context_handle, qzgss_name_t target_name,
                                               qzgss_OID mech_type, qzgss_OM_uint32 req_flags,
                                               qzgss_OM_uint32 time_req, qzgss_channel_bindings_t input_chan_bindings,
                                               qzgss_buffer_t input_token, qzgss_OID* actual_mech_type,
                                               qzgss_buffer_t output_token, qzgss_OM_uint32* ret_flags,
                                               qzgss_OM_uint32* time_rec) {
  return callThrough(fp_gss_init_sec_context, minor_status, initiator_cred_handle, context_handle, target_name,
                     mech_type, req_flags, time_req, input_chan_bindings, input_token, actual_mech_type, output_token,
                     ret_flags, time_rec);
}

}  // extern "C"

namespace ostrelda::sec {
namespace {

// g_bConfigured becomes true only after the pointers are filled, so a failed configure is tried
// again on the next call.
std::mutex g_mutexGssConfigure;
bool g_bConfigured = false;

// Presence of this one symbol is what makes a library count as a provider, both for the named
// library and for the running process.
constexpr const char* kIdentifyingFunction = "gss_init_sec_context";

// dlsym gives null for a missing name, so a missing function leaves only its own pointer null and
// its wrapper unavailable; the whole load does not fail.
template <typename Fn>
void lookUp(void* handle, const char* pcName, Fn* pFn) {
  *pFn = reinterpret_cast<Fn>(dlsym(handle, pcName));
}

// Only the identifying function is checked before this runs, so any of the other eight may end up
// null on its own.
void initialize_function_pointers(void* handle) {
  lookUp(handle, "gss_acquire_cred", &fp_gss_acquire_cred);
  lookUp(handle, "gss_release_cred", &fp_gss_release_cred);
  lookUp(handle, "gss_import_name", &fp_gss_import_name);
  lookUp(handle, "gss_release_name", &fp_gss_release_name);
  lookUp(handle, "gss_wrap", &fp_gss_wrap);
  lookUp(handle, "gss_unwrap", &fp_gss_unwrap);
  lookUp(handle, "gss_init_sec_context", &fp_gss_init_sec_context);
  lookUp(handle, "gss_delete_sec_context", &fp_gss_delete_sec_context);
  lookUp(handle, "gss_release_buffer", &fp_gss_release_buffer);
}

// The returned error's own text is the status text. Its cause is a "ConfigureWarning" error
// carrying the loader's message, or a fixed message when the loader gave an empty one.
QzgssStatus loadFailure(const std::string& sLoaderText) {
  QzgssStatus status{kMajorFailure, kMinorGssLoadFailed, Error()};
  Error errWarning = sLoaderText.empty()
                         ? qzgssError(Error(), "ConfigureWarning: gssp2gss: MIT KRB5 Library dlopen failed")
                         : qzgssError(Error(), "ConfigureWarning: gssp2gss: {}", sLoaderText);
  status.Err = qzgssErrorText(errWarning, formatQzgssStatusErrOnly(status));
  return status;
}

}  // namespace

QzgssStatus gssIntOpenLibrary(const std::string& sName, void** phHandle) {
  *phHandle = nullptr;
  // Clears any earlier loader message, so the text read after a failed dlopen belongs to this
  // call.
  dlerror();
  // RTLD_NOW resolves every symbol at open, so a library with unresolved dependencies fails here
  // rather than on its first call.
  void* handle = dlopen(sName.c_str(), RTLD_NOW);  // sName is a terminated copy
  if (handle == nullptr) {
    const char* pcText = dlerror();
    return loadFailure(pcText != nullptr ? pcText : "");
  }
  // An opened library without the identifying function is closed again and reported by name, and
  // *phHandle stays null.
  if (dlsym(handle, kIdentifyingFunction) == nullptr) {
    dlclose(handle);
    return loadFailure(fmt::format("{}: the library provides no {}", sName, kIdentifyingFunction));
  }
  *phHandle = handle;
  return qzgssOk(kMinorKrb5Success);
}

QzgssStatus gssConfigureLibrary(QzgssLogger* pLogger) {
  std::lock_guard<std::mutex> lock(g_mutexGssConfigure);
  // Once configured, later calls return success without reopening anything or looking up the
  // pointers again.
  if (g_bConfigured) return qzgssOk(kMinorKrb5Success);

  // Attempt 1: the library the variable names, else the system's.
  const char* pcVariable = secure_getenv(kGssLibraryVariable);
  // An empty variable counts as unset and falls back to the default name.
  const std::string sName = (pcVariable != nullptr && *pcVariable != '\0') ? pcVariable : kGssDefaultLibrary;
  void* handle = nullptr;
  QzgssStatus status = gssIntOpenLibrary(sName, &handle);
  if (handle != nullptr) {
    // A successful load keeps its success major and minor, but the status still carries a warning
    // error announcing the load.
    status.Err = qzgssError(Error(), "ConfigureWarning: gssp2gss: Loaded Kerberos provider library");
  } else {
    // Attempt 2: what the process has already loaded; it counts only with the functions.
    void* self = dlopen(nullptr, RTLD_NOW);
    if (self != nullptr && dlsym(self, kIdentifyingFunction) != nullptr) {
      handle = self;
      status = qzgssOk(kMinorKrb5Success);
    }
  }
  // When both attempts fail, the caller gets the first attempt's status with its loader text, and
  // nothing is marked configured.
  if (handle == nullptr) {
    QZ_DEBUG(pLogger, "gsspConfigure: no GSS-API library could be loaded");
    return status;
  }
  initialize_function_pointers(handle);
  g_bConfigured = true;
  return status;
}

// ---- Descriptors and owners ----

void helper_qzgss_OID_desc_set_elements(qzgss_OID oid, qzgss_OM_uint32 length, void* elements) {
  oid->length = length;
  oid->elements = elements;
}

void helper_qzgss_OID_desc_get_elements(qzgss_OID oid, qzgss_OM_uint32* pLength, void** pElements) {
  *pLength = oid->length;
  *pElements = oid->elements;
}

// The reset after free makes a second call on the same descriptor only free(nullptr), which does
// nothing.
void helper_qzgss_OID_desc_free_elements(qzgss_OID oid) {
  std::free(oid->elements);
  oid->elements = nullptr;
  oid->length = 0;
}

namespace {
// A zeroed descriptor holding a malloc'd copy of the bytes (none on allocation failure).
qzgss_OID newOidDesc(ByteView aby) {
  // calloc leaves the descriptor zeroed before its fields are set. Callers in this file pass
  // non-empty bytes only.
  auto* pDesc = static_cast<qzgss_OID>(std::calloc(1, sizeof(qzgss_OID_desc)));
  if (pDesc == nullptr) return nullptr;
  void* pElements = std::malloc(aby.size());
  // The descriptor is freed as well, so on failure the caller owns nothing and sees just nullptr.
  if (pElements == nullptr) {
    std::free(pDesc);
    return nullptr;
  }
  std::memcpy(pElements, aby.data(), aby.size());
  helper_qzgss_OID_desc_set_elements(pDesc, static_cast<qzgss_OM_uint32>(aby.size()), pElements);
  return pDesc;
}
}  // namespace

// Empty bytes make no descriptor.
qzgssOID::qzgssOID(ByteView aby) {
  if (!aby.empty()) m_pDesc = newOidDesc(aby);
}

// Elements go first, then the descriptor. Nulling m_pDesc makes a second Release do nothing.
void qzgssOID::Release() {
  if (m_pDesc == nullptr) return;
  helper_qzgss_OID_desc_free_elements(m_pDesc);
  std::free(m_pDesc);
  m_pDesc = nullptr;
}

// The set holds exactly one OID. An allocation failure frees what was made so far and builds no
// set.
qzgssOIDSet::qzgssOIDSet(ByteView aby) {
  if (aby.empty()) return;
  qzgss_OID pOid = newOidDesc(aby);
  if (pOid == nullptr) return;
  m_pSet = static_cast<qzgss_OID_set>(std::calloc(1, sizeof(qzgss_OID_set_desc)));
  if (m_pSet == nullptr) {
    helper_qzgss_OID_desc_free_elements(pOid);
    std::free(pOid);
    return;
  }
  // count 1 matches the single descriptor placed in elements, which Release frees as one.
  m_pSet->count = 1;
  m_pSet->elements = pOid;
}

void qzgssOIDSet::Release() {
  if (m_pSet == nullptr) return;
  if (m_pSet->elements != nullptr) {
    helper_qzgss_OID_desc_free_elements(m_pSet->elements);
    std::free(m_pSet->elements);
  }
  std::free(m_pSet);
  m_pSet = nullptr;
}

// The allocation type decides how Release frees whatever value later lands in the zeroed
// descriptor (no value, length 0).
qzgssBuffer::qzgssBuffer(int allocType) : m_nAllocType(allocType) {
  m_pDesc = static_cast<qzgss_buffer_t>(std::calloc(1, sizeof(qzgss_buffer_desc)));
}

qzgssBuffer::qzgssBuffer(ByteView aby) {
  m_pDesc = static_cast<qzgss_buffer_t>(std::calloc(1, sizeof(qzgss_buffer_desc)));
  if (m_pDesc == nullptr || aby.empty()) return;
  void* pValue = std::malloc(aby.size());
  // If the value cannot be allocated, the descriptor stays zeroed and the type is left unchanged;
  // only a successful copy marks the buffer kAllocOwn.
  if (pValue == nullptr) return;
  std::memcpy(pValue, aby.data(), aby.size());
  m_pDesc->value = pValue;
  m_pDesc->length = aby.size();
  m_nAllocType = kAllocOwn;
}

void qzgssBuffer::Release() {
  if (m_pDesc == nullptr) return;
  if (m_pDesc->value != nullptr) {
    // A kAllocLibrary value was allocated by the provider and goes back through
    // gss_release_buffer. Any other type is treated as this file's malloc and is wiped before it
    // is freed.
    if (m_nAllocType == kAllocLibrary) {
      qzgss_OM_uint32 uMinor = 0;
      qzgss_release_buffer_wrapper(&uMinor, m_pDesc);
    } else {
      // Our copies may hold logon data: wiped before they are freed.
      std::memset(m_pDesc->value, 0, m_pDesc->length);
      std::free(m_pDesc->value);
    }
  }
  // The descriptor itself always comes from calloc here, so it is freed directly whatever the
  // value's type.
  std::free(m_pDesc);
  m_pDesc = nullptr;
}

Bytes qzgssBuffer::bytes() const {
  // A null descriptor, a null value or a zero length all give empty bytes.
  if (m_pDesc == nullptr || m_pDesc->value == nullptr || m_pDesc->length == 0) return {};
  const auto* p = static_cast<const uint8_t*>(m_pDesc->value);
  return Bytes(p, p + m_pDesc->length);
}

void qzgssName::Release() {
  if (handle == nullptr) return;
  qzgss_OM_uint32 uMinor = 0;
  // The provider receives the handle's address, and the handle is nulled whatever the provider
  // returns, so a repeated Release does nothing.
  qzgss_release_name_wrapper(&uMinor, &handle);
  handle = nullptr;
}

void qzgssCredId::Release() {
  if (handle == nullptr) return;
  qzgss_OM_uint32 uMinor = 0;
  qzgss_release_cred_wrapper(&uMinor, &handle);
  handle = nullptr;
}

void qzgssCtxId::Release() {
  if (handle == nullptr) return;
  qzgss_OM_uint32 uMinor = 0;
  // No output token is requested when the context is deleted.
  qzgss_delete_sec_context_wrapper(&uMinor, &handle, nullptr);
  handle = nullptr;
}

// ---- Call functions ----

uint32_t gss_import_name(uint32_t* puMinor, const qzgssBuffer& name, const qzgssOID& nameType, qzgssName* pName) {
  // The provider writes the new name into pName->handle, which qzgssName::Release later gives
  // back.
  return qzgss_import_name_wrapper(puMinor, name.get(), nameType.get(), &pName->handle);
}

uint32_t gss_acquire_cred(uint32_t* puMinor, const qzgssName* pName, uint32_t uTimeReq, const qzgssOIDSet& mechs,
                          qzgssCredId* pCred, uint32_t* puTimeRec) {
  // A null pName passes a null name. Usage is always kCredInitiate, and the actual mechanisms are
  // not requested.
  return qzgss_acquire_cred_wrapper(puMinor, pName != nullptr ? pName->handle : nullptr, uTimeReq, mechs.get(),
                                    kCredInitiate, &pCred->handle, nullptr, puTimeRec);
}

uint32_t gss_release_cred(uint32_t* puMinor, qzgssCredId* pCred) {
  return qzgss_release_cred_wrapper(puMinor, &pCred->handle);
}

uint32_t gss_init_sec_context(uint32_t* puMinor, const qzgssCredId& cred, qzgssCtxId* pCtx, const qzgssName* pTarget,
                              const qzgssOID& mech, uint32_t uReqFlags, uint32_t uTimeReq, const qzgssBuffer& input,
                              qzgssBuffer* pOutput, uint32_t* puRetFlags, uint32_t* puTimeRec) {
  // No channel bindings and no actual mechanism type are requested, and a null pTarget passes a
  // null name. The output token is written by the provider into pOutput's descriptor.
  return qzgss_init_sec_context_wrapper(puMinor, cred.handle, &pCtx->handle,
                                        pTarget != nullptr ? pTarget->handle : nullptr, mech.get(), uReqFlags,
                                        uTimeReq, nullptr, input.get(), nullptr, pOutput->get(), puRetFlags,
                                        puTimeRec);
}

uint32_t gss_wrap(uint32_t* puMinor, const qzgssCtxId& ctx, int confReqFlag, uint32_t uQopReq,
                  const qzgssBuffer& input, int* pnConfState, qzgssBuffer* pOutput) {
  // The provider fills pOutput's descriptor, so that qzgssBuffer needs the library allocation type
  // for Release to return the value through gss_release_buffer.
  return qzgss_wrap_wrapper(puMinor, ctx.handle, confReqFlag, uQopReq, input.get(), pnConfState, pOutput->get());
}

uint32_t gss_unwrap(uint32_t* puMinor, const qzgssCtxId& ctx, const qzgssBuffer& input, qzgssBuffer* pOutput,
                    int* pnConfState, uint32_t* puQopState) {
  // As with gss_wrap, the unwrapped message lands in provider memory inside pOutput's descriptor.
  return qzgss_unwrap_wrapper(puMinor, ctx.handle, input.get(), pOutput->get(), pnConfState, puQopState);
}

uint32_t gss_delete_sec_context(uint32_t* puMinor, qzgssCtxId* pCtx) {
  return qzgss_delete_sec_context_wrapper(puMinor, &pCtx->handle, nullptr);
}

}  // namespace ostrelda::sec
