/* A stand-in GSS-API library for the KRB5 mechanism's unit tests.
 *
 * It exports the nine RFC 2744 calls the mechanism uses (with hand-declared
 * types) and plays a Kerberos exchange without any Kerberos: the first
 * gss_init_sec_context gives the token "AP-REQ" and asks to continue; a
 * second call with "AP-REP" completes the context (with the mutual flag, or
 * without it in mode STUB_NO_MUTUAL); anything else is a defective token.
 * gss_wrap prefixes "W" and the confidentiality letter; gss_unwrap removes
 * them. The stub_* functions let a test steer and observe it. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Keeps each marked function in the library's exported symbols even when default visibility is
   hidden. */
#define EXPORT __attribute__((visibility("default")))

typedef uint32_t OM_uint32;
/* A length in bytes; the stub only checks that it is 9. */
typedef struct { OM_uint32 length; void* elements; } oid_desc;
typedef struct { size_t count; oid_desc* elements; } oid_set_desc;
typedef struct { size_t length; void* value; } buffer_desc;
/* step is 0 after the first init call and 2 once the context is complete; wrap and unwrap require
   2. */
typedef struct { int step; } ctx_t;

enum { STUB_NORMAL = 0, STUB_NO_MUTUAL = 1 };

/* Module-wide state, shared by every call and read back by the stub_* functions. */
static int g_mode = STUB_NORMAL;
static OM_uint32 g_last_req_flags = 0;
static char g_last_cred_name[256];
static char g_last_target[256];
/* Counts live names, credentials and contexts; buffers are not counted. Each release decrements
   only for a non-null handle, so balanced cleanup brings it back to 0. */
static int g_live_objects = 0;

EXPORT void stub_gss_set_mode(int mode) { g_mode = mode; }
EXPORT OM_uint32 stub_gss_last_req_flags(void) { return g_last_req_flags; }
EXPORT const char* stub_gss_last_cred_name(void) { return g_last_cred_name; }
EXPORT const char* stub_gss_last_target(void) { return g_last_target; }
EXPORT int stub_gss_live_objects(void) { return g_live_objects; }

/* Allocates at least one byte, so even an empty output has a non-null value for gss_release_buffer
   to free. */
static void fill(buffer_desc* out, const void* data, size_t n) {
  out->value = malloc(n ? n : 1);
  memcpy(out->value, data, n);
  out->length = n;
}

/* Null-safe; the length must match exactly, so a longer buffer that starts with the text does not
   match. */
static int equals(const buffer_desc* b, const char* text) {
  return b && b->length == strlen(text) && memcmp(b->value, text, b->length) == 0;
}

EXPORT OM_uint32 gss_import_name(OM_uint32* minor, buffer_desc* name, oid_desc* type, void** out) {
  (void)type;
  *minor = 0;
  /* One extra zeroed byte terminates the name, so the name handle can later be read as a C string. */
  char* s = calloc(1, name->length + 1);
  memcpy(s, name->value, name->length);
  *out = s;
  ++g_live_objects;
  return 0;
}

EXPORT OM_uint32 gss_release_name(OM_uint32* minor, void** name) {
  *minor = 0;
  if (*name) {
    free(*name);
    *name = NULL;
    --g_live_objects;
  }
  return 0;
}

EXPORT OM_uint32 gss_acquire_cred(OM_uint32* minor, void* name, OM_uint32 time_req, oid_set_desc* mechs, int usage,
                                  void** cred, void* actual, OM_uint32* time_rec) {
  (void)time_req;
  (void)actual;
  *minor = 0;
  if (!mechs || mechs->count != 1 || mechs->elements->length != 9 || usage != 1) return 0x10000; /* bad mech */
  /* The buffer is static, so its last byte starts as zero and strncpy of size minus 1 never writes
     it; an over-long name is cut short but stays terminated. */
  strncpy(g_last_cred_name, name ? (const char*)name : "", sizeof g_last_cred_name - 1);
  /* The refusal comes before allocation, so no object is counted. */
  if (name && strcmp((const char*)name, "nobody") == 0) {
    *minor = 0x96C73A8C;
    return 0x70000; /* no credential */
  }
  *cred = malloc(1);
  ++g_live_objects;
  if (time_rec) *time_rec = 3600;
  return 0;
}

EXPORT OM_uint32 gss_release_cred(OM_uint32* minor, void** cred) {
  *minor = 0;
  if (*cred) {
    free(*cred);
    *cred = NULL;
    --g_live_objects;
  }
  return 0;
}

EXPORT OM_uint32 gss_init_sec_context(OM_uint32* minor, void* cred, ctx_t** ctx, void* target, oid_desc* mech,
                                      OM_uint32 req_flags, OM_uint32 time_req, void* bindings, buffer_desc* input,
                                      void* actual_mech, buffer_desc* output, OM_uint32* ret_flags,
                                      OM_uint32* time_rec) {
  (void)time_req;
  (void)actual_mech;
  (void)time_rec;
  *minor = 0;
  /* Channel bindings must be absent and the mechanism OID nine bytes long. */
  if (!cred || !mech || mech->length != 9 || bindings) return 0x10000;
  strncpy(g_last_target, target ? (const char*)target : "", sizeof g_last_target - 1);
  /* The first call (no context yet) must have empty input; the flags are recorded only here. */
  if (*ctx == NULL) {
    if (input && input->length) return 0x90000;
    g_last_req_flags = req_flags;
    *ctx = calloc(1, sizeof(ctx_t));
    ++g_live_objects;
    fill(output, "AP-REQ", 6);
    if (ret_flags) *ret_flags = 0;
    /* 1 is GSS_S_CONTINUE_NEEDED: the caller must send AP-REQ and call again with the reply. */
    return 1;
  }
  /* Any reply other than exactly AP-REP fails with minor 5; the context stays allocated for the
     caller to delete. */
  if (!equals(input, "AP-REP")) {
    *minor = 5;
    return 0x90000;
  }
  (*ctx)->step = 2;
  /* Bit 2 (mutual) is added or cleared by the mode, and 0x80 (protection ready) is always added.
     The completing call writes no output buffer. */
  if (ret_flags) *ret_flags = (g_mode == STUB_NO_MUTUAL ? req_flags & ~2u : req_flags | 2u) | 0x80;
  return 0;
}

EXPORT OM_uint32 gss_delete_sec_context(OM_uint32* minor, ctx_t** ctx, buffer_desc* out) {
  (void)out;
  *minor = 0;
  if (*ctx) {
    free(*ctx);
    *ctx = NULL;
    --g_live_objects;
  }
  return 0;
}

EXPORT OM_uint32 gss_wrap(OM_uint32* minor, ctx_t* ctx, int conf_req, OM_uint32 qop, buffer_desc* in, int* conf_state,
                          buffer_desc* out) {
  *minor = 0;
  /* Wrapping needs a completed context and the default QOP 0. */
  if (!ctx || ctx->step != 2 || qop != 0) return 0x80000; /* no context */
  out->length = in->length + 2;
  out->value = malloc(out->length);
  ((char*)out->value)[0] = 'W';
  ((char*)out->value)[1] = conf_req ? 'C' : 'I';
  /* memcpy is skipped for empty input, whose value may be null. */
  if (in->length) memcpy((char*)out->value + 2, in->value, in->length);
  if (conf_state) *conf_state = conf_req ? 1 : 0;
  return 0;
}

EXPORT OM_uint32 gss_unwrap(OM_uint32* minor, ctx_t* ctx, buffer_desc* in, buffer_desc* out, int* conf_state,
                            OM_uint32* qop_state) {
  *minor = 0;
  if (!ctx || ctx->step != 2) return 0x80000;
  /* Input must have at least the two prefix bytes and start with W; the second byte sets
     conf_state only when it is C. */
  if (in->length < 2 || ((char*)in->value)[0] != 'W') {
    *minor = 7;
    return 0x60000; /* bad MIC */
  }
  /* The output is the input minus its two-byte prefix: "WCab" gives "ab", with a fresh allocation
     even when empty. */
  fill(out, (char*)in->value + 2, in->length - 2);
  if (conf_state) *conf_state = ((char*)in->value)[1] == 'C';
  if (qop_state) *qop_state = 0;
  return 0;
}

EXPORT OM_uint32 gss_release_buffer(OM_uint32* minor, buffer_desc* buffer) {
  *minor = 0;
  /* Null-safe; the buffer is reset so that a second release does nothing. */
  if (buffer && buffer->value) {
    free(buffer->value);
    buffer->value = NULL;
    buffer->length = 0;
  }
  return 0;
}
