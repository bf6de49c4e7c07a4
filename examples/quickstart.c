/* A first program of one's own with libostrelda, to copy from: it connects
 * with parameters from the environment, inserts a batch of rows with bind
 * values, reads them back in batches, rolls a transaction back, makes one
 * error on purpose to show how an error reads, and frees everything the
 * library hands out. Ctrl-C cancels the request that runs (goCancelRequest
 * from a thread of its own); a second Ctrl-C ends the program.
 *
 *   OSTRELDA_HOST       host name or IP address of the gateway (required)
 *   OSTRELDA_USER       user name
 *   OSTRELDA_PASSWORD   password
 *   OSTRELDA_PARAMS     further connection parameters as a JSON object, e.g.
 *                       {"dbs_port":"1025","sslmode":"DISABLE"}
 *
 * It creates the table quickstart_items, and drops it again at the end.
 * Exit status: 0 when every step went as described, 1 otherwise.
 *
 * Build against an installed library:
 *   cc -pthread -o quickstart quickstart.c $(pkg-config --cflags --libs ostrelda)
 */
#define _DEFAULT_SOURCE /* explicit_bzero */
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ostrelda.h"

/* ---- Errors ---------------------------------------------------------- */

/* The [Error N] code of an error text, or 0 when it has none (errors of the
 * parameters, of handles and of bind buffers carry no code). */
static long error_code(const char* err) {
  const char* p = strstr(err, "[Error ");
  long code = 0;
  return p && sscanf(p, "[Error %ld]", &code) == 1 ? code : 0;
}

/* Whether the error text carries "[Error code]" anywhere: in its first line
 * or in one of its causes. */
static int carries_code(const char* err, long code) {
  for (const char* p = strstr(err, "[Error "); p; p = strstr(p + 1, "[Error ")) {
    long n = 0;
    if (sscanf(p, "[Error %ld]", &n) == 1 && n == code) return 1;
  }
  return 0;
}

/* Prints the first line of an error text and frees it. The lines after it
 * are the call chain inside the library, then "Caused by " and the text of
 * the error that caused it, if any; print the whole text when reporting a
 * fault. */
static void print_error(uint64_t log, const char* what, char* err) {
  const char* nl = strchr(err, '\n');
  fprintf(stderr, "%s failed: %.*s\n", what, nl ? (int)(nl - err) : (int)strlen(err), err);
  const char* cause = strstr(err, "\nCaused by ");
  if (cause) {
    cause += strlen("\nCaused by ");
    nl = strchr(cause, '\n');
    fprintf(stderr, "  caused by: %.*s\n", nl ? (int)(nl - cause) : (int)strlen(cause), cause);
  }
  /* A request that goCancelRequest (530) or request_timeout (531) ended may
   * carry the database's code for the abort first (2646) and 530 or 531 in
   * its cause: look for them anywhere in the text. Its first line says what
   * became of the request; it may have completed. */
  if (carries_code(err, 530) || carries_code(err, 531)) {
    fprintf(stderr, "  cancelled or timed out: the first line says what became of the request\n");
  }
  goFreePointer(log, err);
}

/* ---- Cancelling with Ctrl-C ------------------------------------------ */

/* goCancelRequest may come from any thread at any time: the request that
 * runs on the connection is aborted, and its call fails with an error that
 * carries [Error 530] (print_error tells). SIGINT is blocked in every thread
 * before the library starts any, and this thread takes it with sigwait; after
 * the first it is unblocked here, so that a second Ctrl-C ends the program. */
static struct {
  uint64_t log, con;
} cancel_target;

static void* cancel_on_interrupt(void* unused) {
  (void)unused;
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  int sig = 0;
  if (sigwait(&interrupt, &sig) != 0) return NULL;
  char* err = NULL;
  goCancelRequest(cancel_target.log, cancel_target.con, &err);
  goFreePointer(cancel_target.log, err); /* NULL is fine */
  pthread_sigmask(SIG_UNBLOCK, &interrupt, NULL);
  for (;;) pause();
}

/* ---- Growing byte buffers -------------------------------------------- */

struct bytes {
  unsigned char* p;
  size_t n, cap;
  int failed; /* out of memory */
};

static void put(struct bytes* b, const void* data, size_t n) {
  if (b->failed) return;
  if (b->n + n > b->cap) {
    size_t cap = b->cap ? b->cap * 2 : 256;
    while (cap < b->n + n) cap *= 2;
    unsigned char* p = realloc(b->p, cap);
    if (!p) {
      b->failed = 1;
      return;
    }
    b->p = p;
    b->cap = cap;
  }
  memcpy(b->p + b->n, data, n);
  b->n += n;
}

static void put_char(struct bytes* b, char c) { put(b, &c, 1); }

/* Wipes the bytes (they may hold a password) and frees them. */
static void wipe_and_free(struct bytes* b) {
  if (b->p) explicit_bzero(b->p, b->cap);
  free(b->p);
  memset(b, 0, sizeof *b);
}

/* ---- Connection parameters ------------------------------------------- */

/* Appends "key":"value" with the value written as a JSON string. */
static void put_json_member(struct bytes* b, const char* key, const char* value) {
  if (b->n > 1) put_char(b, ',');
  put_char(b, '"');
  put(b, key, strlen(key));
  put(b, "\":\"", 3);
  for (const unsigned char* s = (const unsigned char*)value; *s; s++) {
    if (*s == '"' || *s == '\\') {
      put_char(b, '\\');
      put_char(b, (char)*s);
    } else if (*s < 0x20) {
      char esc[7];
      snprintf(esc, sizeof esc, "\\u%04x", *s);
      put(b, esc, 6);
    } else {
      put_char(b, (char)*s);
    }
  }
  put_char(b, '"');
}

/* The connection parameters from the environment as one JSON text (freed
 * with free() after explicit_bzero), or NULL. OSTRELDA_PARAMS is merged in
 * with goCombineJSON, its keys winning. */
static char* params_from_environment(uint64_t log) {
  const char* host = getenv("OSTRELDA_HOST");
  if (!host || !*host) {
    fprintf(stderr, "OSTRELDA_HOST is not set\n");
    return NULL;
  }
  struct bytes b = {0};
  put_char(&b, '{');
  put_json_member(&b, "host", host);
  const char* user = getenv("OSTRELDA_USER");
  const char* password = getenv("OSTRELDA_PASSWORD");
  if (user) put_json_member(&b, "user", user);
  if (password) put_json_member(&b, "password", password);
  put(&b, "}", 2); /* with the terminating NUL */
  if (b.failed) {
    fprintf(stderr, "Out of memory\n");
    wipe_and_free(&b);
    return NULL;
  }
  const char* extra = getenv("OSTRELDA_PARAMS");
  if (!extra || !*extra) return (char*)b.p;

  char* err = NULL;
  char* combined = NULL;
  goCombineJSON((const char*)b.p, extra, &err, &combined);
  wipe_and_free(&b);
  if (err) {
    print_error(log, "Reading OSTRELDA_PARAMS", err);
    return NULL;
  }
  /* A copy of our own, so that every parameter text is freed the same way. */
  char* params = strdup(combined);
  explicit_bzero(combined, strlen(combined));
  goFreePointer(log, combined);
  if (!params) fprintf(stderr, "Out of memory\n");
  return params;
}

/* ---- Bind buffers (big-endian, as the go family reads them) ---------- */

static void put_be(struct bytes* b, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; i--) put_char(b, (char)(v >> (8 * i)));
}

static void bind_int(struct bytes* b, int32_t v) {
  put_char(b, 'I');
  put_be(b, (uint32_t)v, 4);
}

/* letter 'S' (text) or 'M' (a decimal number as text) */
static void bind_text(struct bytes* b, char letter, const char* s) {
  put_char(b, letter);
  put_be(b, strlen(s), 8);
  put(b, s, strlen(s));
}

static void bind_null(struct bytes* b) { put_char(b, 'N'); }
static void end_row(struct bytes* b) { put_char(b, 'Z'); }

/* ---- Reading row buffers --------------------------------------------- */

static uint64_t get_be(const unsigned char* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | p[i];
  return v;
}

/* Prints the item at p (at most n bytes) and returns its length, or 0 when
 * it runs past the buffer or its letter is unknown. */
static size_t print_item(const unsigned char* p, size_t n) {
  switch (p[0]) {
    case 'N': printf("NULL"); return 1;
    case 'T': printf("true"); return 1;
    case 'F': printf("false"); return 1;
    case 'I':
      if (n < 5) return 0;
      printf("%d", (int32_t)(uint32_t)get_be(p + 1, 4));
      return 5;
    case 'L':
      if (n < 9) return 0;
      printf("%lld", (long long)(int64_t)get_be(p + 1, 8));
      return 9;
    case 'D': {
      if (n < 9) return 0;
      uint64_t bits = get_be(p + 1, 8);
      double d;
      memcpy(&d, &bits, sizeof d);
      printf("%g", d);
      return 9;
    }
    case 'B': case 'M': case 'S': case 'U': case 'V': case 'W': case 'X': case 'Y': {
      if (n < 9) return 0;
      uint64_t len = get_be(p + 1, 8);
      if (len > n - 9) return 0;
      if (p[0] == 'B') {
        for (uint64_t i = 0; i < len; i++) printf("%02x", p[9 + i]);
      } else {
        printf(p[0] == 'S' ? "'%.*s'" : "%.*s", (int)len, (const char*)p + 9);
      }
      return 9 + len;
    }
    default: return 0;
  }
}

/* Prints the rows of a batch buffer (rows ended by 'Z', then one more 'Z');
 * returns how many, or -1 when the buffer is not well formed. */
static long print_batch(const unsigned char* p, size_t n) {
  long rows = 0;
  size_t i = 0;
  while (i < n && p[i] != 'Z') {
    printf("  ");
    for (int first = 1; i < n && p[i] != 'Z'; first = 0) {
      if (!first) printf(" | ");
      size_t len = print_item(p + i, n - i);
      if (len == 0) return -1;
      i += len;
    }
    printf("\n");
    if (i == n) return -1;
    i++; /* the row's 'Z' */
    rows++;
  }
  return i < n ? rows : -1;
}

/* ---- Requests -------------------------------------------------------- */

/* Sends one request with bind values (NULL for none: a buffer of only "Z")
 * and stores its rows handle in *rows. 1 on success. */
static int create_rows(uint64_t log, uint64_t con, const char* sql, const struct bytes* binds, uint64_t* rows) {
  char* err = NULL;
  goCreateRows(log, con, sql, binds ? binds->n : 1, binds ? (const void*)binds->p : "Z", &err, rows);
  if (err) {
    print_error(log, sql, err);
    return 0;
  }
  return 1;
}

/* Closes a rows handle. 1 on success. */
static int close_rows(uint64_t log, uint64_t rows) {
  char* err = NULL;
  goCloseRows(log, rows, &err);
  if (err) {
    print_error(log, "Closing the rows", err);
    return 0;
  }
  return 1;
}

/* Runs one request and closes its rows; the activity count (rows inserted,
 * selected, ...) goes to *count when count is not NULL. 1 on success. */
static int run(uint64_t log, uint64_t con, const char* sql, const struct bytes* binds, uint64_t* count) {
  uint64_t rows = 0;
  if (!create_rows(log, con, sql, binds, &rows)) return 0;
  int ok = 1;
  if (count) {
    char* err = NULL;
    int32_t meta_len = 0;
    char* meta = NULL;
    goResultMetaData(log, rows, &err, count, NULL, NULL, &meta_len, &meta);
    if (err) {
      print_error(log, "Reading the result", err);
      ok = 0;
    }
    goFreePointer(log, meta); /* NULL is fine */
  }
  return close_rows(log, rows) && ok;
}

/* Inserts five rows with one request: a batch of bind values. */
static int insert_batch(uint64_t log, uint64_t con) {
  static const struct { int32_t id; const char* name; const char* price; } items[] = {
      {1, "pen", "1.20"}, {2, "ink", "3.50"}, {3, "pad", NULL}, {4, "cap", "0.75"}, {5, "cup", "4.00"}};
  struct bytes b = {0};
  for (size_t i = 0; i < sizeof items / sizeof items[0]; i++) {
    bind_int(&b, items[i].id);
    bind_text(&b, 'S', items[i].name);
    if (items[i].price) {
      bind_text(&b, 'M', items[i].price);
    } else {
      bind_null(&b);
    }
    end_row(&b);
  }
  end_row(&b); /* the end of the buffer */
  uint64_t count = 0;
  int ok = !b.failed && run(log, con, "INSERT INTO quickstart_items VALUES (?, ?, ?)", &b, &count);
  free(b.p);
  if (ok) printf("Inserted %llu rows in one batch\n", (unsigned long long)count);
  return ok;
}

/* Reads a SELECT two rows at a time with jsgoFetchRow, the batch fetch
 * (big-endian rows, as goFetchRow gives them one by one). */
static int select_in_batches(uint64_t log, uint64_t con) {
  uint64_t rows = 0;
  if (!create_rows(log, con, "SELECT id, name, price FROM quickstart_items ORDER BY id", NULL, &rows)) return 0;
  printf("Selected, two rows per batch:\n");
  int ok = 1;
  for (int batch = 1;; batch++) {
    char* err = NULL;
    int64_t len = 0;
    char* values = NULL;
    jsgoFetchRow(log, rows, &err, &len, &values, 2);
    if (err) {
      print_error(log, "Fetching", err);
      ok = 0;
      break;
    }
    if (!values || len == 0) { /* the end of the data */
      goFreePointer(log, values);
      break;
    }
    printf(" batch %d:\n", batch);
    if (print_batch((const unsigned char*)values, (size_t)len) < 0) ok = 0;
    goFreePointer(log, values);
    if (!ok) break;
  }
  return close_rows(log, rows) && ok;
}

/* The number of rows in the table, or -1. */
static long count_rows(uint64_t log, uint64_t con) {
  uint64_t rows = 0;
  if (!create_rows(log, con, "SELECT COUNT(*) FROM quickstart_items", NULL, &rows)) return -1;
  char* err = NULL;
  long n = -1;
  int32_t len = 0;
  char* values = NULL;
  goFetchRow(log, rows, &err, &len, &values);
  if (err) {
    print_error(log, "Counting", err);
  } else if (values && len >= 5 && values[0] == 'I') {
    n = (int32_t)(uint32_t)get_be((const unsigned char*)values + 1, 4);
  } else if (values && len >= 9 && values[0] == 'L') {
    n = (long)(int64_t)get_be((const unsigned char*)values + 1, 8);
  }
  goFreePointer(log, values);
  return close_rows(log, rows) ? n : -1;
}

/* Auto-commit is on by default: the library commits every request by
 * itself. To run several requests as one transaction, switch it off; the
 * library then opens the transaction before the next request, and
 * {fn ostrelda_commit} or {fn ostrelda_rollback} ends it. */
static int roll_back_an_insert(uint64_t log, uint64_t con) {
  struct bytes b = {0};
  bind_int(&b, 6);
  bind_text(&b, 'S', "box");
  bind_text(&b, 'M', "9.99");
  end_row(&b);
  end_row(&b);
  int ok = !b.failed &&
           run(log, con, "{fn ostrelda_autocommit_off}INSERT INTO quickstart_items VALUES (?, ?, ?)", &b, NULL);
  free(b.p);
  long inside = ok ? count_rows(log, con) : -1;
  ok = run(log, con, "{fn ostrelda_rollback}", NULL, NULL) && ok;
  ok = run(log, con, "{fn ostrelda_autocommit_on}", NULL, NULL) && ok;
  long after = count_rows(log, con);
  printf("In the transaction: %ld rows; after the rollback: %ld rows\n", inside, after);
  return ok && inside == 6 && after == 5;
}

/* An error on purpose, to show how one reads. */
static int show_an_error(uint64_t log, uint64_t con) {
  char* err = NULL;
  uint64_t rows = 0;
  goCreateRows(log, con, "SELECT * FROM quickstart_missing", 1, "Z", &err, &rows);
  if (!err) {
    goCloseRows(log, rows, &err);
    if (err) goFreePointer(log, err);
    return 0;
  }
  long code = error_code(err);
  printf("An error on purpose: code %ld\n", code);
  print_error(log, "SELECT * FROM quickstart_missing", err);
  return code != 0;
}

int main(void) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, NULL); /* before the library starts a thread */

  char* params = params_from_environment(0);
  if (!params) return 1;

  char* err = NULL;
  uint64_t log = 0;
  goParseParams(params, &err, &log); /* checks them and gives the log mask */
  uint64_t con = 0;
  /* Connects and logs on. The version text is this program's own name and
   * version (a language package passes its own), not the library's. */
  if (!err) goCreateConnection(log, "quickstart 1.0.0-example", params, &err, &con);
  explicit_bzero(params, strlen(params));
  free(params);
  if (err) {
    print_error(log, "Connecting", err);
    return 1;
  }
  printf("Connected\n");
  cancel_target.log = log;
  cancel_target.con = con;
  pthread_t canceller;
  if (pthread_create(&canceller, NULL, cancel_on_interrupt, NULL) == 0) pthread_detach(canceller);

  int ok = run(log, con, "CREATE TABLE quickstart_items (id INTEGER, name VARCHAR(40), price DECIMAL(8,2))", NULL,
               NULL);
  if (ok) {
    ok = insert_batch(log, con) && ok;
    ok = select_in_batches(log, con) && ok;
    ok = roll_back_an_insert(log, con) && ok;
    ok = show_an_error(log, con) && ok;
    ok = run(log, con, "DROP TABLE quickstart_items", NULL, NULL) && ok;
  }

  goCloseConnection(log, con, &err); /* logs off */
  if (err) {
    print_error(log, "Closing the connection", err);
    ok = 0;
  }
  printf(ok ? "Done\n" : "Done, with failures\n");
  return ok ? 0 : 1;
}
