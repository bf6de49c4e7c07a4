// The GSS-API library, loaded at run time, and the call shim in front of it.
//
// The library is never linked: gssConfigureLibrary loads it once per process
// (under a process-wide lock) and looks up nine functions into the exported
// fp_gss_* pointers. The name loaded is what the environment variable
// QZGSS_KRB5_KRB5LIB names (read with secure_getenv), else
// "libgssapi_krb5.so.2"; when that gives no usable library, the process's own
// global symbols are tried. A handle counts only when it provides
// gss_init_sec_context. When nothing counts the call fails with
// {0xD0000, 0xA100012B} and the next call tries again; once loaded the library
// stays loaded (the lock orders the pointer writes before every later use).
//
// The exported qzgss_*_wrapper functions take the RFC 2744 arguments and call
// the library through the pointers; a pointer left empty (the library lacks
// the function) answers major 0x00100000 with minor 0xE1000067.
//
// The owners hold one library object or one malloc'd descriptor each and
// release it by the right rule exactly once (release twice does nothing).
// The call functions in the namespace fill in the fixed arguments of the
// KRB5 mechanism's calls. Nothing here logs a token or a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "security/Gssp.h"
#include "security/Qzgss.h"
#include "security/QzgssLogger.h"

#define QZGSS_EXPORT __attribute__((visibility("default")))

extern "C" {

typedef uint32_t qzgss_OM_uint32;
typedef struct qzgss_OID_desc_struct {
  qzgss_OM_uint32 length;
  void* elements;
} qzgss_OID_desc, *qzgss_OID;
typedef struct qzgss_OID_set_desc_struct {
  size_t count;
  qzgss_OID elements;
} qzgss_OID_set_desc, *qzgss_OID_set;
typedef struct qzgss_buffer_desc_struct {
  size_t length;
  void* value;
} qzgss_buffer_desc, *qzgss_buffer_t;
typedef struct qzgss_channel_bindings_struct {
  qzgss_OM_uint32 initiator_addrtype;
  qzgss_buffer_desc initiator_address;
  qzgss_OM_uint32 acceptor_addrtype;
  qzgss_buffer_desc acceptor_address;
  qzgss_buffer_desc application_data;
} *qzgss_channel_bindings_t;
typedef struct qzgss_name_struct* qzgss_name_t;
typedef struct qzgss_cred_id_struct* qzgss_cred_id_t;
typedef struct qzgss_ctx_id_struct* qzgss_ctx_id_t;
typedef int qzgss_cred_usage_t;
typedef qzgss_OM_uint32 qzgss_qop_t;

typedef qzgss_OM_uint32 (*qzgss_acquire_cred_fn)(qzgss_OM_uint32*, qzgss_name_t, qzgss_OM_uint32, qzgss_OID_set,
                                                 qzgss_cred_usage_t, qzgss_cred_id_t*, qzgss_OID_set*,
                                                 qzgss_OM_uint32*);
typedef qzgss_OM_uint32 (*qzgss_release_cred_fn)(qzgss_OM_uint32*, qzgss_cred_id_t*);
typedef qzgss_OM_uint32 (*qzgss_import_name_fn)(qzgss_OM_uint32*, qzgss_buffer_t, qzgss_OID, qzgss_name_t*);
typedef qzgss_OM_uint32 (*qzgss_release_name_fn)(qzgss_OM_uint32*, qzgss_name_t*);
typedef qzgss_OM_uint32 (*qzgss_wrap_fn)(qzgss_OM_uint32*, qzgss_ctx_id_t, int, qzgss_qop_t, qzgss_buffer_t, int*,
                                         qzgss_buffer_t);
typedef qzgss_OM_uint32 (*qzgss_unwrap_fn)(qzgss_OM_uint32*, qzgss_ctx_id_t, qzgss_buffer_t, qzgss_buffer_t, int*,
                                           qzgss_qop_t*);
typedef qzgss_OM_uint32 (*qzgss_init_sec_context_fn)(qzgss_OM_uint32*, qzgss_cred_id_t, qzgss_ctx_id_t*,
                                                     qzgss_name_t, qzgss_OID, qzgss_OM_uint32, qzgss_OM_uint32,
                                                     qzgss_channel_bindings_t, qzgss_buffer_t, qzgss_OID*,
                                                     qzgss_buffer_t, qzgss_OM_uint32*, qzgss_OM_uint32*);
typedef qzgss_OM_uint32 (*qzgss_delete_sec_context_fn)(qzgss_OM_uint32*, qzgss_ctx_id_t*, qzgss_buffer_t);
typedef qzgss_OM_uint32 (*qzgss_release_buffer_fn)(qzgss_OM_uint32*, qzgss_buffer_t);

QZGSS_EXPORT extern qzgss_acquire_cred_fn fp_gss_acquire_cred;
QZGSS_EXPORT extern qzgss_release_cred_fn fp_gss_release_cred;
QZGSS_EXPORT extern qzgss_import_name_fn fp_gss_import_name;
QZGSS_EXPORT extern qzgss_release_name_fn fp_gss_release_name;
QZGSS_EXPORT extern qzgss_wrap_fn fp_gss_wrap;
QZGSS_EXPORT extern qzgss_unwrap_fn fp_gss_unwrap;
QZGSS_EXPORT extern qzgss_init_sec_context_fn fp_gss_init_sec_context;
QZGSS_EXPORT extern qzgss_delete_sec_context_fn fp_gss_delete_sec_context;
QZGSS_EXPORT extern qzgss_release_buffer_fn fp_gss_release_buffer;

QZGSS_EXPORT qzgss_OM_uint32 qzgss_acquire_cred_wrapper(qzgss_OM_uint32* minor_status, qzgss_name_t desired_name,
                                                        qzgss_OM_uint32 time_req, qzgss_OID_set desired_mechs,
                                                        qzgss_cred_usage_t cred_usage,
                                                        qzgss_cred_id_t* output_cred_handle,
                                                        qzgss_OID_set* actual_mechs, qzgss_OM_uint32* time_rec);
QZGSS_EXPORT qzgss_OM_uint32 qzgss_release_cred_wrapper(qzgss_OM_uint32* minor_status, qzgss_cred_id_t* cred_handle);
QZGSS_EXPORT qzgss_OM_uint32 qzgss_import_name_wrapper(qzgss_OM_uint32* minor_status, qzgss_buffer_t input_name_buffer,
                                                       qzgss_OID input_name_type, qzgss_name_t* output_name);
QZGSS_EXPORT qzgss_OM_uint32 qzgss_release_name_wrapper(qzgss_OM_uint32* minor_status, qzgss_name_t* name);
QZGSS_EXPORT qzgss_OM_uint32 qzgss_wrap_wrapper(qzgss_OM_uint32* minor_status, qzgss_ctx_id_t context_handle,
                                                int conf_req_flag, qzgss_qop_t qop_req,
                                                qzgss_buffer_t input_message_buffer, int* conf_state,
                                                qzgss_buffer_t output_message_buffer);
QZGSS_EXPORT qzgss_OM_uint32 qzgss_unwrap_wrapper(qzgss_OM_uint32* minor_status, qzgss_ctx_id_t context_handle,
                                                  qzgss_buffer_t input_message_buffer,
                                                  qzgss_buffer_t output_message_buffer, int* conf_state,
                                                  qzgss_qop_t* qop_state);
QZGSS_EXPORT qzgss_OM_uint32 qzgss_delete_sec_context_wrapper(qzgss_OM_uint32* minor_status,
                                                              qzgss_ctx_id_t* context_handle,
                                                              qzgss_buffer_t output_token);
QZGSS_EXPORT qzgss_OM_uint32 qzgss_release_buffer_wrapper(qzgss_OM_uint32* minor_status, qzgss_buffer_t buffer);
QZGSS_EXPORT qzgss_OM_uint32 qzgss_init_sec_context_wrapper(
    qzgss_OM_uint32* minor_status, qzgss_cred_id_t initiator_cred_handle, qzgss_ctx_id_t* context_handle,
    qzgss_name_t target_name, qzgss_OID mech_type, qzgss_OM_uint32 req_flags, qzgss_OM_uint32 time_req,
    qzgss_channel_bindings_t input_chan_bindings, qzgss_buffer_t input_token, qzgss_OID* actual_mech_type,
    qzgss_buffer_t output_token, qzgss_OM_uint32* ret_flags, qzgss_OM_uint32* time_rec);

}  // extern "C"

namespace ostrelda::sec {

inline constexpr uint32_t QZGSS_GSS_S_UNAVAILABLE = 0x00100000;
inline constexpr uint32_t QZGSS_ERR_FTN_NOT_AVAIL_FOR_MECH = 0xE1000067;
inline constexpr uint32_t kMinorGssLoadFailed = 0xA100012B;  // mechanism failed to initialize, disabled
inline constexpr uint32_t kMinorKrb5Success = 0x230002BC;
inline constexpr const char* kGssLibraryVariable = "QZGSS_KRB5_KRB5LIB";
inline constexpr const char* kGssDefaultLibrary = "libgssapi_krb5.so.2";

// RFC 2744 flags of gss_init_sec_context.
inline constexpr uint32_t kGssDelegFlag = 0x1;
inline constexpr uint32_t kGssMutualFlag = 0x2;
inline constexpr uint32_t kGssDelegPolicyFlag = 0x8000;  // delegate only where the realm trusts the service

// Loads the library once per process (see the top). Success is major 0: with
// the warning error "ConfigureWarning: gssp2gss: Loaded Kerberos provider
// library" on the call that loaded a named library, else minor 0x230002BC.
QzgssStatus gssConfigureLibrary(QzgssLogger* pLogger);

// One load attempt of the named library without touching the process-wide
// state: *phHandle receives a handle that provides gss_init_sec_context, else
// the status is {0xD0000, 0xA100012B} with the loader's text.
QzgssStatus gssIntOpenLibrary(const std::string& sName, void** phHandle);

// Descriptor helpers.
void helper_qzgss_OID_desc_set_elements(qzgss_OID oid, qzgss_OM_uint32 length, void* elements);
void helper_qzgss_OID_desc_get_elements(qzgss_OID oid, qzgss_OM_uint32* pLength, void** pElements);
void helper_qzgss_OID_desc_free_elements(qzgss_OID oid);

// Owner of one OID descriptor (none for empty bytes).
class qzgssOID {
 public:
  explicit qzgssOID(ByteView aby);
  ~qzgssOID() { Release(); }
  qzgssOID(const qzgssOID&) = delete;
  qzgssOID& operator=(const qzgssOID&) = delete;
  void Release();
  qzgss_OID get() const { return m_pDesc; }

 private:
  qzgss_OID m_pDesc = nullptr;
};

// Owner of an OID set holding one OID (none for empty bytes).
class qzgssOIDSet {
 public:
  explicit qzgssOIDSet(ByteView aby);
  ~qzgssOIDSet() { Release(); }
  qzgssOIDSet(const qzgssOIDSet&) = delete;
  qzgssOIDSet& operator=(const qzgssOIDSet&) = delete;
  void Release();
  qzgss_OID_set get() const { return m_pSet; }

 private:
  qzgss_OID_set m_pSet = nullptr;
};

// Owner of a buffer descriptor: allocType 1 our malloc'd copy, 2 filled by the library.
class qzgssBuffer {
 public:
  static constexpr int kAllocNone = 0;
  static constexpr int kAllocOwn = 1;
  static constexpr int kAllocLibrary = 2;
  explicit qzgssBuffer(int allocType);  // NewQzgssBuffer
  explicit qzgssBuffer(ByteView aby);   // NewQzgssBufferFromBytes
  explicit qzgssBuffer(std::string_view s) : qzgssBuffer(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())) {}
  ~qzgssBuffer() { Release(); }
  qzgssBuffer(const qzgssBuffer&) = delete;
  qzgssBuffer& operator=(const qzgssBuffer&) = delete;
  void Release();
  Bytes bytes() const;
  qzgss_buffer_t get() const { return m_pDesc; }

 private:
  int m_nAllocType = kAllocNone;
  qzgss_buffer_t m_pDesc = nullptr;
};

class qzgssName {
 public:
  qzgssName() = default;
  ~qzgssName() { Release(); }
  qzgssName(const qzgssName&) = delete;
  qzgssName& operator=(const qzgssName&) = delete;
  void Release();
  qzgss_name_t handle = nullptr;
};

class qzgssCredId {
 public:
  qzgssCredId() = default;
  ~qzgssCredId() { Release(); }
  qzgssCredId(const qzgssCredId&) = delete;
  qzgssCredId& operator=(const qzgssCredId&) = delete;
  void Release();
  qzgss_cred_id_t handle = nullptr;
};

class qzgssCtxId {
 public:
  qzgssCtxId() = default;
  ~qzgssCtxId() { Release(); }
  qzgssCtxId(const qzgssCtxId&) = delete;
  qzgssCtxId& operator=(const qzgssCtxId&) = delete;
  void Release();
  qzgss_ctx_id_t handle = nullptr;
};

// The KRB5 mechanism's calls (RFC 2744 names), each giving the major status.
uint32_t gss_import_name(uint32_t* puMinor, const qzgssBuffer& name, const qzgssOID& nameType, qzgssName* pName);
uint32_t gss_acquire_cred(uint32_t* puMinor, const qzgssName* pName, uint32_t uTimeReq, const qzgssOIDSet& mechs,
                          qzgssCredId* pCred, uint32_t* puTimeRec);
uint32_t gss_release_cred(uint32_t* puMinor, qzgssCredId* pCred);
uint32_t gss_init_sec_context(uint32_t* puMinor, const qzgssCredId& cred, qzgssCtxId* pCtx, const qzgssName* pTarget,
                              const qzgssOID& mech, uint32_t uReqFlags, uint32_t uTimeReq, const qzgssBuffer& input,
                              qzgssBuffer* pOutput, uint32_t* puRetFlags, uint32_t* puTimeRec);
uint32_t gss_wrap(uint32_t* puMinor, const qzgssCtxId& ctx, int confReqFlag, uint32_t uQopReq,
                  const qzgssBuffer& input, int* pnConfState, qzgssBuffer* pOutput);
uint32_t gss_unwrap(uint32_t* puMinor, const qzgssCtxId& ctx, const qzgssBuffer& input, qzgssBuffer* pOutput,
                    int* pnConfState, uint32_t* puQopState);
uint32_t gss_delete_sec_context(uint32_t* puMinor, qzgssCtxId* pCtx);

}  // namespace ostrelda::sec
