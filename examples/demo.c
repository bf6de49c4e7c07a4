/* A small client of libostrelda: logs on, prints the session number, creates
 * a table, inserts a row, selects it back and prints it, drops the table and
 * logs off, through the exported functions of the general family.
 *
 *   demo < params.json        connection parameters as JSON on standard input
 *   demo '{"host": ...}'      or as the first argument
 *
 * Reading the parameters from standard input keeps the password out of the
 * process list. Exit status: 0 when the logon, the requests and the logoff
 * succeeded, 1 on an error, 2 on bad usage.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ostrelda.h"

#define MAX_PARAMS_BYTES (64 * 1024)

static char* read_all(FILE* f) {
  size_t cap = 4096, len = 0;
  char* buf = malloc(cap);
  if (!buf) return NULL;
  for (;;) {
    if (len + 1 == cap) {
      if (cap >= MAX_PARAMS_BYTES) {
        free(buf);
        return NULL;
      }
      char* p = realloc(buf, cap * 2);
      if (!p) {
        free(buf);
        return NULL;
      }
      buf = p;
      cap *= 2;
    }
    size_t n = fread(buf + len, 1, cap - 1 - len, f);
    if (n == 0) break;
    len += n;
  }
  buf[len] = '\0';
  return buf;
}

/* Prints an error text handed out by the library (first line: the rest is the
 * call chain) and frees it. */
static void report(uint64_t log, const char* what, char* err) {
  const char* nl = strchr(err, '\n');
  int n = nl ? (int)(nl - err) : (int)strlen(err);
  fprintf(stderr, "%s: %.*s\n", what, n, err);
  goFreePointer(log, err);
}

static uint64_t be64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

/* Prints one item of a row buffer (big-endian tagged items) and returns its
 * length, or 0 when it is not one this example knows or runs past the buffer. */
static int32_t print_item(const unsigned char* p, int32_t count) {
  if (count < 1) return 0;
  switch (p[0]) {
    case 'N':
      printf("NULL");
      return 1;
    case 'I':
      if (count < 5) return 0;
      printf("%d", (int32_t)((uint32_t)p[1] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 8 | p[4]));
      return 5;
    case 'L':
      if (count < 9) return 0;
      printf("%lld", (long long)(int64_t)be64(p + 1));
      return 9;
    case 'M':
    case 'S': {
      if (count < 9) return 0;
      uint64_t len = be64(p + 1);
      if (len > (uint64_t)count - 9) return 0;
      printf(p[0] == 'S' ? "'%.*s'" : "%.*s", (int)len, (const char*)p + 9);
      return (int32_t)(9 + len);
    }
    default:
      return 0;
  }
}

/* Prints the values of a row buffer, separated by ", "; 1 when all were known. */
static int print_row(const unsigned char* row, int32_t count) {
  int32_t i = 0;
  for (int first = 1; i < count && row[i] != 'Z'; first = 0) {
    if (!first) printf(", ");
    int32_t n = print_item(row + i, count - i);
    if (n == 0) return 0;
    i += n;
  }
  printf("\n");
  return i < count;
}

/* Runs one request without bind values and reports its error; the rows
 * handle is stored in *rows (when rows is not NULL) or closed at once. */
static int run_request(uint64_t log, uint64_t con, const char* sql, uint64_t* rows) {
  char* err = NULL;
  uint64_t handle = 0;
  goCreateRows(log, con, sql, 1, "Z", &err, &handle); /* "Z": no bind values */
  if (err) {
    report(log, sql, err);
    return 0;
  }
  if (rows) {
    *rows = handle;
    return 1;
  }
  goCloseRows(log, handle, &err);
  if (err) {
    report(log, "closing the rows failed", err);
    return 0;
  }
  return 1;
}

/* Creates a table, inserts a row, selects it back and prints it. */
static int table_round_trip(uint64_t log, uint64_t con) {
  if (!run_request(log, con, "CREATE TABLE demo_items (id INTEGER, name VARCHAR(40))", NULL)) return 0;
  printf("Created table demo_items\n");
  int ok = run_request(log, con, "INSERT INTO demo_items VALUES (1, 'first item')", NULL);
  if (ok) printf("Inserted one row\n");
  uint64_t rows = 0;
  if (ok) ok = run_request(log, con, "SELECT id, name FROM demo_items", &rows);
  if (ok) {
    char* err = NULL;
    int32_t count = 0;
    char* values = NULL;
    goFetchRow(log, rows, &err, &count, &values);
    if (err) {
      report(log, "fetching the row failed", err);
      ok = 0;
    } else if (!values) {
      printf("The select returned no row\n");
      ok = 0;
    } else {
      printf("Selected: ");
      if (!print_row((const unsigned char*)values, count)) {
        printf(" (a value of a kind this example does not print)\n");
        ok = 0;
      }
    }
    if (values) goFreePointer(log, values);
    err = NULL;
    goCloseRows(log, rows, &err);
    if (err) {
      report(log, "closing the rows failed", err);
      ok = 0;
    }
  }
  if (run_request(log, con, "DROP TABLE demo_items", NULL)) {
    printf("Dropped table demo_items\n");
  } else {
    ok = 0;
  }
  return ok;
}

/* Asks the driver for the session number with a request. */
static void print_session_number(uint64_t log, uint64_t con) {
  char* err = NULL;
  uint64_t rows = 0;
  printf("Session number: ");
  fflush(stdout);
  goCreateRows(log, con, "SELECT {fn ostrelda_session_number}", 1, "Z", &err, &rows); /* "Z": no bind values */
  if (err) {
    /* Every driver error names its session: "[Session N]". */
    unsigned long long session = 0;
    const char* p = strstr(err, "[Session ");
    if (p && sscanf(p, "[Session %llu]", &session) == 1 && session != 0) {
      printf("%llu (from the driver's answer)\n", session);
    } else {
      printf("not available\n");
    }
    report(log, "  the session-number request failed", err);
    return;
  }
  int32_t count = 0;
  char* values = NULL;
  goFetchRow(log, rows, &err, &count, &values);
  if (err) {
    printf("not available\n");
    report(log, "  fetching the session number failed", err);
  } else if (!values || !print_row((const unsigned char*)values, count)) {
    printf("not available (the request returned no number)\n");
  }
  if (values) goFreePointer(log, values);
  err = NULL;
  goCloseRows(log, rows, &err);
  if (err) report(log, "  closing the rows failed", err);
}

int main(int argc, char** argv) {
  char* params = NULL;
  if (argc == 2 && strcmp(argv[1], "-") != 0) {
    params = strdup(argv[1]);
  } else if (argc <= 2) {
    params = read_all(stdin);
  } else {
    fprintf(stderr, "usage: %s [PARAMS_JSON|-]   (default: the parameters on standard input)\n", argv[0]);
    return 2;
  }
  if (!params || !*params) {
    fprintf(stderr, "no connection parameters given\n");
    free(params);
    return 2;
  }

  char* err = NULL;
  uint64_t log = 0;
  goParseParams(params, &err, &log);
  if (err) {
    report(log, "The connection parameters are not valid", err);
    free(params);
    return 1;
  }

  uint64_t con = 0;
  err = NULL;
  goCreateConnection(log, "demo-1.0", params, &err, &con);
  /* The text may hold a password: wipe it before it is freed. */
  memset(params, 0, strlen(params));
  free(params);
  if (err) {
    report(log, "Logon failed", err);
    return 1;
  }
  printf("Logged on (connection handle %llu)\n", (unsigned long long)con);

  print_session_number(log, con);
  const int ok = table_round_trip(log, con);

  err = NULL;
  goCloseConnection(log, con, &err);
  if (err) {
    report(log, "Logoff failed", err);
    return 1;
  }
  printf("Logged off\n");
  return ok ? 0 : 1;
}
