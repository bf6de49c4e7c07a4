/* A batch insert in which some rows fail, and how to learn what happened to
 * each row. The request fails with error 528, naming the rows the failure
 * covers; the error of each row is read with a request of its own:
 * {fn ostrelda_nativesql}{fn ostrelda_get_errors} followed by the batch's
 * request text, which answers one row of one text, one line per row.
 *
 *   batch_errors < params.json     the connection parameters as JSON on
 *                                  standard input (keeps the password out
 *                                  of the process list)
 *
 * It creates the table batch_items with the key 1 in it, inserts a batch of
 * five rows in auto-commit mode, of which rows 2 and 4 repeat that key,
 * prints the batch's error, each row's line as row number, error code and
 * message, and the keys in the table afterwards, and drops the table.
 * Which rows went in is the database's answer: with statement independence
 * each row fails alone and the others are committed; without it the
 * database stops at the first failure, and every other row of that batch
 * is listed with error 529 (not executed).
 * Exit status: 0 when every step ran as described, 1 otherwise.
 *
 * Build against an installed library:
 *   cc -o batch_errors batch_errors.c $(pkg-config --cflags --libs ostrelda)
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ostrelda.h"

#define INSERT "INSERT INTO batch_items VALUES (?, ?)"

static uint64_t log_mask = 0;

/* Prints the first line of an error text (the rest is its call chain and
 * causes), frees it and returns 0. */
static int failed(const char* what, char* err) {
  printf("%s failed: %.*s\n", what, (int)strcspn(err, "\n"), err);
  goFreePointer(log_mask, err);
  return 0;
}

/* Runs a request without bind values and closes its rows. 1 on success. */
static int run(uint64_t con, const char* sql) {
  char* err = NULL;
  uint64_t rows = 0;
  goCreateRows(log_mask, con, sql, 1, "Z", &err, &rows);
  if (!err) goCloseRows(log_mask, rows, &err);
  return err ? failed(sql, err) : 1;
}

static uint64_t read_be(const char* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | (unsigned char)p[i];
  return v;
}

/* Appends one bind value, I (a 32-bit integer) or S (a text), big-endian. */
static size_t put_int(char* p, int32_t v) {
  p[0] = 'I';
  for (int i = 0; i < 4; i++) p[1 + i] = (char)((uint32_t)v >> (24 - 8 * i));
  return 5;
}

static size_t put_text(char* p, const char* s) {
  size_t n = strlen(s);
  p[0] = 'S';
  for (int i = 0; i < 8; i++) p[1 + i] = (char)((uint64_t)n >> (56 - 8 * i));
  memcpy(p + 9, s, n);
  return 9 + n;
}

/* One line of the per-row errors, e.g.
 *   [Version batch_errors 1.0.0-example] [Session 1000] [Ostrelda Database] [Error 2801] Batch request failed
 *   to execute 2 of 5 batched statements. Batched statement 2 failed to execute because of Ostrelda Database
 *   error 2801, Duplicate unique prime key error in batch_items.id.
 * printed as row number, error code and the message. */
static void print_row_error(const char* line, int len) {
  char text[2048];
  snprintf(text, sizeof text, "%.*s", len, line);
  unsigned long row = 0;
  long code = 0;
  const char* at = strstr(text, "Batched statement ");
  const char* message = strstr(text, " error ");
  if (!at || sscanf(at, "Batched statement %lu", &row) != 1 || !message ||
      sscanf(message, " error %ld", &code) != 1 || !(message = strstr(message, ", "))) {
    printf("  %s\n", text); /* a line of another form: as it is */
    return;
  }
  printf("  row %lu: error %ld: %s\n", row, code, message + 2);
}

/* Reads and prints the per-row errors of the last batch of INSERT. 1 on success. */
static int print_row_errors(uint64_t con) {
  char* err = NULL;
  uint64_t rows = 0;
  goCreateRows(log_mask, con, "{fn ostrelda_nativesql}{fn ostrelda_get_errors}" INSERT, 1, "Z", &err, &rows);
  if (err) return failed("Reading the per-row errors", err);
  int32_t n = 0;
  char* row = NULL;
  goFetchRow(log_mask, rows, &err, &n, &row);
  int ok = !err && row && n >= 10 && row[0] == 'S' && read_be(row + 1, 8) == (uint64_t)n - 10;
  if (ok) {
    printf("Per-row errors:\n");
    const char* p = row + 9;
    const char* end = row + n - 1; /* before the row's Z */
    while (p < end) {
      const char* nl = memchr(p, '\n', (size_t)(end - p));
      int len = (int)((nl ? nl : end) - p);
      print_row_error(p, len);
      p += len + 1;
    }
  }
  goFreePointer(log_mask, row);
  if (err) return failed("Fetching the per-row errors", err);
  goCloseRows(log_mask, rows, &err);
  if (err) return failed("Closing the rows", err);
  return ok;
}

static int print_keys(uint64_t con) {
  char* err = NULL;
  uint64_t rows = 0;
  goCreateRows(log_mask, con, "SELECT id FROM batch_items ORDER BY id", 1, "Z", &err, &rows);
  if (err) return failed("Reading the keys", err);
  printf("Keys in the table:");
  for (;;) {
    int32_t n = 0;
    char* row = NULL;
    goFetchRow(log_mask, rows, &err, &n, &row);
    if (err || !row) break;
    if (n == 6 && row[0] == 'I') printf(" %d", (int32_t)read_be(row + 1, 4));
    goFreePointer(log_mask, row);
  }
  printf("\n");
  if (!err) goCloseRows(log_mask, rows, &err);
  return err ? failed("Fetching the keys", err) : 1;
}

int main(void) {
  static char params[65536];
  size_t len = fread(params, 1, sizeof params - 1, stdin);
  params[len] = '\0';

  char* err = NULL;
  uint64_t con = 0;
  goParseParams(params, &err, &log_mask);
  /* The version text is this program's own, not the library's. */
  if (!err) goCreateConnection(log_mask, "batch_errors 1.0.0-example", params, &err, &con);
  memset(params, 0, sizeof params); /* it held the password */
  if (err) return !failed("Connecting", err);
  printf("Connected\n");

  int ok = run(con, "CREATE TABLE batch_items (id INTEGER NOT NULL UNIQUE, name VARCHAR(20))") &&
           run(con, "INSERT INTO batch_items VALUES (1, 'first')");
  if (ok) {
    /* Five rows, each its values and Z, then Z: rows 2 and 4 repeat the key 1. */
    static const int32_t keys[] = {2, 1, 3, 1, 4};
    static const char* names[] = {"cap", "pen", "cup", "ink", "pad"};
    char batch[256];
    size_t n = 0;
    for (int i = 0; i < 5; i++) {
      n += put_int(batch + n, keys[i]);
      n += put_text(batch + n, names[i]);
      batch[n++] = 'Z';
    }
    batch[n++] = 'Z';
    uint64_t rows = 0;
    goCreateRows(log_mask, con, INSERT, n, batch, &err, &rows);
    if (!err) {
      printf("The batch went in whole\n");
      goCloseRows(log_mask, rows, &err);
      ok = err ? failed("Closing the rows", err) : 0;
    } else {
      /* The rows handle a failed request stored is never valid: nothing to close. */
      ok = strstr(err, "[Error 528]") != NULL;
      failed("The batch", err);
      err = NULL;
      ok = print_row_errors(con) && ok;
    }
    ok = print_keys(con) && ok;
    ok = run(con, "DROP TABLE batch_items") && ok;
  }

  goCloseConnection(log_mask, con, &err);
  if (err) ok = failed("Closing the connection", err);
  printf(ok ? "Done\n" : "Done, with failures\n");
  return ok ? 0 : 1;
}
