# A caller of the R ("rgo") family, written as a thin R package would write
# it with dyn.load and .C: one session against a running gateway.
#
# Usage: Rscript caller.R LIBRARY GLUE_LIBRARY PARAMS_JSON
# Connects, creates the table, inserts row 0 with literal SQL, row 1 with one
# row of bind values and rows 2 and 3 as a batch, selects them back with
# rgoFetchRows batches, reads the column metadata, cancels a held request
# from a thread of the glue library (cancel_glue.c) and closes. Stops at the
# first difference.
#
# .C hands every argument over as a pointer, as the R family expects: an
# unsigned 64-bit number travels as raw(8) (little-endian), an int32 as
# integer(1), a text as a character string, a byte buffer as a raw vector.

args <- commandArgs(trailingOnly = TRUE)
libPath <- normalizePath(args[1])
dyn.load(libPath)
dyn.load(normalizePath(args[2]))
params <- args[3]

u64 <- function(x) {
  out <- raw(8)
  for (i in 1:8) {
    out[i] <- as.raw(x %% 256)
    x <- x %/% 256
  }
  out
}
num <- function(r) sum(as.numeric(r) * 256^(seq_along(r) - 1))  # little-endian, non-negative
LOG <- u64(0)

# Texts and buffers the library hands out are copied out and freed.
takeText <- function(n, ptr) {
  if (n == 0) return(NULL)
  text <- .C("rgoFreeCharPointer", LOG, as.integer(n), ptr, dest = strrep(" ", n - 1))$dest
  Encoding(text) <- "UTF-8"
  text
}
takeBytes <- function(n, ptr) .C("rgoFreeRawPointer", LOG, as.integer(n), ptr, dest = raw(n))$dest
errorOf <- function(res) takeText(res$nErr, res$pErr)
check <- function(res) {
  err <- errorOf(res)
  if (!is.null(err)) stop(err, call. = FALSE)
  res
}
expect <- function(got, want, what) {
  if (!identical(got, want)) {
    stop(what, ": got ", paste(deparse(got), collapse = ""), ", want ", paste(deparse(want), collapse = ""),
         call. = FALSE)
  }
}

TABLE <- paste("CREATE TABLE callers (k INTEGER NOT NULL, b VARBYTE(10), d FLOAT, i INTEGER, l BIGINT,",
               "m DECIMAL(10,2), n VARCHAR(5), s VARCHAR(20), u DATE, v TIME(0), w TIME(0) WITH TIME ZONE,",
               "x TIMESTAMP(0), y TIMESTAMP(0) WITH TIME ZONE)")
COLUMNS <- list(c("k", "INTEGER"), c("b", "VARBYTE"), c("d", "FLOAT"), c("i", "INTEGER"), c("l", "BIGINT"),
                c("m", "DECIMAL"), c("n", "VARCHAR"), c("s", "VARCHAR"), c("u", "DATE"), c("v", "TIME"),
                c("w", "TIME WITH TIME ZONE"), c("x", "TIMESTAMP"), c("y", "TIMESTAMP WITH TIME ZONE"))
LITERAL_ROW0 <- paste0("INSERT INTO callers VALUES (0, x'01ff00', -2.25, -7, 1099511627776, 12.34, NULL, ",
                       "'h\u00e9llo 0', '2024-02-29', '13:14:15', '13:14:15+05:30', '2024-01-02 03:04:05', ",
                       "'2024-01-02 03:04:05-08:00')")

# (letter, value) of every column of row k, as bound and as fetched; the R
# family carries 64-bit integers as decimal text.
rowValues <- function(k) {
  list(list("I", as.integer(k)), list("B", as.raw(c(1, 255, 0))), list("D", -2.25), list("I", as.integer(k - 7)),
       list("L", format(1099511627776 + k, scientific = FALSE)), list("M", "12.34"), list("N", NULL),
       list("S", paste0("h\u00e9llo ", k)), list("U", "2024-02-29"), list("V", "13:14:15"),
       list("W", "13:14:15+05:30"), list("X", "2024-01-02 03:04:05"), list("Y", "2024-01-02 03:04:05-08:00"))
}

# --- the byte formats: rows little-endian, column metadata big-endian ---------
encodeValue <- function(v) {
  letter <- v[[1]]
  head <- charToRaw(letter)
  switch(letter,
    N = head,
    I = c(head, writeBin(v[[2]], raw(), size = 4, endian = "little")),
    D = c(head, writeBin(v[[2]], raw(), size = 8, endian = "little")),
    {
      data <- if (is.raw(v[[2]])) v[[2]] else charToRaw(enc2utf8(v[[2]]))
      c(head, u64(length(data)), data)
    })
}
encodeRows <- function(rows) {
  c(unlist(lapply(rows, function(row) c(unlist(lapply(row, encodeValue)), charToRaw("Z")))), charToRaw("Z"))
}

reader <- function(buf, little) {
  i <- 1
  take <- function(n) {
    if (i + n - 1 > length(buf)) stop("value runs past the buffer at ", i, call. = FALSE)
    out <- buf[seq_len(n) + i - 1]
    i <<- i + n
    out
  }
  endian <- if (little) "little" else "big"
  length8 <- function(r) num(if (little) r else rev(r))
  list(
    peek = function() rawToChar(buf[i]),
    done = function() i > length(buf),
    value = function() {
      letter <- rawToChar(take(1))
      switch(letter,
        N = , Z = list(letter, NULL),
        T = list(letter, TRUE), F = list(letter, FALSE),
        I = list(letter, readBin(take(4), "integer", size = 4, endian = endian)),
        D = list(letter, readBin(take(8), "double", size = 8, endian = endian)),
        L = if (!little) list(letter, length8(take(8))) else {
          list(letter, rawToChar(take(length8(take(8)))))
        },
        {
          data <- take(length8(take(8)))
          if (letter == "B") list(letter, data) else {
            text <- rawToChar(data)
            Encoding(text) <- "UTF-8"
            list(letter, text)
          }
        })
    })
}

decodeRows <- function(buf) {
  r <- reader(buf, little = TRUE)
  rows <- list()
  while (r$peek() != "Z") {
    row <- list()
    repeat {
      v <- r$value()
      if (v[[1]] == "Z") break
      row[[length(row) + 1]] <- v
    }
    rows[[length(rows) + 1]] <- row
  }
  r$value()
  if (!r$done()) stop("bytes after the batch", call. = FALSE)
  rows
}

# (name, type name) of every column; each column is seven values.
decodeMetadata <- function(buf) {
  r <- reader(buf, little = FALSE)
  cols <- list()
  while (r$peek() != "Z") {
    col <- lapply(1:7, function(j) r$value())
    cols[[length(cols) + 1]] <- c(col[[1]][[2]], col[[2]][[2]])
  }
  cols
}

# --- the calls ------------------------------------------------------------------
res <- check(.C("rgoParseParams", params, nErr = integer(1), pErr = raw(8), log = raw(8), immediate = integer(1)))
LOG <- res$log
conn <- check(.C("rgoCreateConnection", LOG, "1.0.0-test", params, nErr = integer(1), pErr = raw(8),
                 conn = raw(8)))$conn

createRows <- function(sql, binds = charToRaw("Z")) {
  res <- .C("rgoCreateRows", LOG, conn, sql, u64(length(binds)), binds, nErr = integer(1), pErr = raw(8),
            rows = raw(8))
  list(err = errorOf(res), rows = res$rows)
}
metadata <- function(rows) {
  res <- check(.C("rgoResultMetaData", LOG, rows, nErr = integer(1), pErr = raw(8), count = raw(8),
                  n = integer(1), meta = raw(8)))
  list(count = num(res$count), columns = decodeMetadata(takeBytes(res$n, res$meta)))
}
# Batches of two rows (the desired count is 8 bytes big-endian) to the end of the result set.
fetchAll <- function(rows) {
  out <- list()
  repeat {
    res <- check(.C("rgoFetchRows", LOG, rows, nErr = integer(1), pErr = raw(8), rowCount = raw(8),
                    as.raw(c(0, 0, 0, 0, 0, 0, 0, 2)), byteCount = raw(8), values = raw(8)))
    if (num(res$values) == 0) return(out)
    got <- decodeRows(takeBytes(num(res$byteCount), res$values))
    expect(as.numeric(length(got)), num(res$rowCount), "row count of a batch")
    out <- c(out, got)
  }
}
closeRows <- function(rows) invisible(check(.C("rgoCloseRows", LOG, rows, nErr = integer(1), pErr = raw(8))))
run <- function(sql) {
  r <- createRows(sql)
  if (!is.null(r$err)) stop(sql, ": ", r$err, call. = FALSE)
  count <- metadata(r$rows)$count
  fetchAll(r$rows)
  avail <- check(.C("rgoNextResult", LOG, r$rows, nErr = integer(1), pErr = raw(8), avail = "?"))$avail
  expect(avail, "N", "next result")
  closeRows(r$rows)
  count
}
# Runs an insert with bind values; FALSE when the build answers that it has none.
bindPart <- function(sql, rows) {
  r <- createRows(sql, encodeRows(rows))
  if (!is.null(r$err)) stop(sql, ": ", r$err, call. = FALSE)
  count <- metadata(r$rows)$count
  closeRows(r$rows)
  expect(count, as.numeric(length(rows)), "activity count of the insert with bind values")
}

expect(run(TABLE), 0, "create table")
expect(run(LITERAL_ROW0), 1, "literal insert")
insert <- paste0("INSERT INTO callers VALUES (", paste(rep("?", length(COLUMNS)), collapse = ", "), ")")
bindPart(insert, list(rowValues(1)))
# A batch of two rows.
bindPart(insert, list(rowValues(2), rowValues(3)))
keys <- c(0, 1, 2, 3)

sel <- createRows("SELECT * FROM callers ORDER BY k")
expect(sel$err, NULL, "select")
meta <- metadata(sel$rows)
expect(meta$count, as.numeric(length(keys)), "activity count of the select")
expect(meta$columns, COLUMNS, "column metadata")
expect(fetchAll(sel$rows), lapply(keys, rowValues), "rows selected back")
closeRows(sel$rows)

# A request whose answer the gateway holds back, cancelled from the glue's
# thread until it has returned; the held answer would end it without an error.
status <- .C("ostreldaCancelEvery", libPath, LOG, conn, 200L, status = integer(1))$status
expect(status, 0L, "cancel thread started")
held <- createRows("SELECT k AS hold_me FROM callers")
expect(.C("ostreldaCancelJoin", failed = integer(1))$failed, 0L, "goCancelRequest answered an error")
if (is.null(held$err)) {
  closeRows(held$rows)
  stop("the held request was not cancelled", call. = FALSE)
}
cat("cancelled:", strsplit(held$err, "\n")[[1]][1], "\n")
expect(run("UPDATE callers SET n = NULL WHERE k = 0"), 1, "update after the cancel")  # the session goes on

invisible(check(.C("rgoCloseConnection", LOG, conn, nErr = integer(1), pErr = raw(8))))
cat("stored keys:", keys, "\n")
