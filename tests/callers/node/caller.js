// A caller of the JavaScript ("jsgo") family, written as a thin Node.js
// package would write it with koffi: one session against a running gateway.
//
// Usage: node caller.js LIBRARY PARAMS_JSON
// Connects, creates the table, inserts row 0 with literal SQL, row 1 with
// one row of bind values and rows 2 and 3 as a batch, selects them back with
// jsgoFetchRow batches, reads the column metadata, cancels a held request
// from a timer callback while the request runs on koffi's worker thread, and
// closes. Exits non-zero at the first difference. Each step is named on a
// "step: NAME" line before it starts, so a failure shows where it stopped.
'use strict';
const assert = require('node:assert/strict');
const koffi = require('koffi');

const [libPath, params] = process.argv.slice(2);
const lib = koffi.load(libPath);
const fn = (decl) => lib.func(decl);
const api = {
  parseParams: fn('void jsgoParseParams(const char *p, _Out_ void **err, _Out_ uint64_t *log)'),
  createConnection: fn('void jsgoCreateConnection(uint64_t log, const char *ver, const char *p, ' +
                       '_Out_ void **err, _Out_ uint64_t *conn)'),
  closeConnection: fn('void jsgoCloseConnection(uint64_t log, uint64_t conn, _Out_ void **err)'),
  cancelRequest: fn('void jsgoCancelRequest(uint64_t log, uint64_t conn, _Out_ void **err)'),
  createRows: fn('void jsgoCreateRows(uint64_t log, uint64_t conn, const char *sql, uint64_t n, ' +
                 'const void *binds, _Out_ void **err, _Out_ uint64_t *rows)'),
  resultMetaData: fn('void jsgoResultMetaData(uint64_t log, uint64_t rows, _Out_ void **err, ' +
                     '_Out_ uint64_t *count, _Out_ int32_t *n, _Out_ void **meta)'),
  fetchRow: fn('void jsgoFetchRow(uint64_t log, uint64_t rows, _Out_ void **err, _Out_ int64_t *n, ' +
               '_Out_ void **values, int64_t desired)'),
  nextResult: fn('void jsgoNextResult(uint64_t log, uint64_t rows, _Out_ void **err, _Out_ uint8_t *avail)'),
  closeRows: fn('void jsgoCloseRows(uint64_t log, uint64_t rows, _Out_ void **err)'),
  freePointer: fn('void jsgoFreePointer(uint64_t log, void *p)'),
};

const TABLE = 'CREATE TABLE callers (k INTEGER NOT NULL, b VARBYTE(10), d FLOAT, i INTEGER, l BIGINT, ' +
  'm DECIMAL(10,2), n VARCHAR(5), s VARCHAR(20), u DATE, v TIME(0), w TIME(0) WITH TIME ZONE, x TIMESTAMP(0), ' +
  'y TIMESTAMP(0) WITH TIME ZONE)';
const COLUMNS = [['k', 'INTEGER'], ['b', 'VARBYTE'], ['d', 'FLOAT'], ['i', 'INTEGER'], ['l', 'BIGINT'],
  ['m', 'DECIMAL'], ['n', 'VARCHAR'], ['s', 'VARCHAR'], ['u', 'DATE'], ['v', 'TIME'],
  ['w', 'TIME WITH TIME ZONE'], ['x', 'TIMESTAMP'], ['y', 'TIMESTAMP WITH TIME ZONE']];
const LITERAL_ROW0 = "INSERT INTO callers VALUES (0, x'01ff00', -2.25, -7, 1099511627776, 12.34, NULL, " +
  "'h\u00e9llo 0', '2024-02-29', '13:14:15', '13:14:15+05:30', '2024-01-02 03:04:05', '2024-01-02 03:04:05-08:00')";

// (letter, value) of every column of row k, as bound and as fetched.
function rowValues(k) {
  return [['I', k], ['B', Buffer.from([1, 0xff, 0])], ['D', -2.25], ['I', k - 7], ['L', 1099511627776n + BigInt(k)],
    ['M', '12.34'], ['N', null], ['S', `h\u00e9llo ${k}`], ['U', '2024-02-29'], ['V', '13:14:15'],
    ['W', '13:14:15+05:30'], ['X', '2024-01-02 03:04:05'], ['Y', '2024-01-02 03:04:05-08:00']];
}

// --- the byte formats (big-endian) ------------------------------------------
function encodeValue([letter, value]) {
  const head = Buffer.from(letter);
  if (letter === 'N') return head;
  const fixed = Buffer.alloc(8);
  if (letter === 'I') return Buffer.concat([head, fixed.subarray(0, fixed.writeInt32BE(value))]);
  if (letter === 'L') return fixed.writeBigInt64BE(value), Buffer.concat([head, fixed]);
  if (letter === 'D') return fixed.writeDoubleBE(value), Buffer.concat([head, fixed]);
  const data = Buffer.isBuffer(value) ? value : Buffer.from(value, 'utf8');
  fixed.writeBigUInt64BE(BigInt(data.length));
  return Buffer.concat([head, fixed, data]);
}

function encodeRows(rows) {
  const parts = [];
  for (const row of rows) parts.push(...row.map(encodeValue), Buffer.from('Z'));
  parts.push(Buffer.from('Z'));
  return Buffer.concat(parts);
}

class Reader {
  constructor(buf) { this.buf = buf; this.i = 0; }
  take(n) {
    assert.ok(this.i + n <= this.buf.length, `value runs past the buffer at ${this.i}`);
    this.i += n;
    return this.buf.subarray(this.i - n, this.i);
  }
  peek() { return String.fromCharCode(this.buf[this.i]); }
  value() {
    const letter = this.take(1).toString('latin1');
    if (letter === 'N' || letter === 'Z') return [letter, null];
    if (letter === 'T' || letter === 'F') return [letter, letter === 'T'];
    if (letter === 'I') return [letter, this.take(4).readInt32BE()];
    if (letter === 'L') return [letter, this.take(8).readBigInt64BE()];
    if (letter === 'D') return [letter, this.take(8).readDoubleBE()];
    const data = Buffer.from(this.take(Number(this.take(8).readBigUInt64BE())));
    return [letter, letter === 'B' ? data : data.toString('utf8')];
  }
}

// The rows of a batch: each row ends in Z, the batch in one more Z.
function decodeRows(buf) {
  const r = new Reader(buf);
  const rows = [];
  while (r.peek() !== 'Z') {
    const row = [];
    for (let v = r.value(); v[0] !== 'Z'; v = r.value()) row.push(v);
    rows.push(row);
  }
  r.take(1);
  assert.equal(r.i, buf.length, 'bytes after the batch');
  return rows;
}

// (name, type name) of every column; each column is seven values.
function decodeMetadata(buf) {
  const r = new Reader(buf);
  const cols = [];
  while (r.peek() !== 'Z') {
    const col = Array.from({ length: 7 }, () => r.value());
    cols.push([col[0][1], col[1][1]]);
  }
  return cols;
}

// --- the calls -----------------------------------------------------------------
let log = 0;

function step(name) {
  console.log(`step: ${name}`);
}

// Copies what the library handed out and frees it.
function take(ptr, n) {
  if (!ptr) return null;
  const out = n === undefined ? koffi.decode(ptr, 'char', -1) : Buffer.from(new Uint8Array(koffi.view(ptr, n)));
  api.freePointer(log, ptr);
  return out;
}

function check(err) {
  const text = take(err[0]);
  if (text !== null) throw new Error(text);
}

function createRows(conn, sql, binds = Buffer.from('Z')) {
  const err = [null];
  const rows = [0];
  api.createRows(log, conn, sql, binds.length, binds, err, rows);
  return [take(err[0]), rows[0]];
}

function metadata(rows) {
  const err = [null]; const count = [0]; const n = [0]; const meta = [null];
  api.resultMetaData(log, rows, err, count, n, meta);
  check(err);
  return [Number(count[0]), decodeMetadata(take(meta[0], n[0]))];
}

// Batches of three rows until the end of the result set.
function fetchAll(rows) {
  const out = [];
  for (;;) {
    const err = [null]; const n = [-7]; const values = [null];
    api.fetchRow(log, rows, err, n, values, 3);
    check(err);
    if (!values[0] || Number(n[0]) === 0) return out;
    out.push(...decodeRows(take(values[0], Number(n[0]))));
  }
}

function closeRows(rows) {
  const err = [null];
  api.closeRows(log, rows, err);
  check(err);
}

function run(conn, sql, binds) {
  const [err, rows] = createRows(conn, sql, binds);
  if (err) throw new Error(`${sql}: ${err}`);
  const [count] = metadata(rows);
  fetchAll(rows);
  const avail = [0];
  const e = [null];
  api.nextResult(log, rows, e, avail);
  check(e);
  assert.equal(String.fromCharCode(avail[0]), 'N');
  closeRows(rows);
  return count;
}

// Runs an insert with bind values; false when the build answers that it has none.
function bindPart(conn, sql, rows) {
  const [err, handle] = createRows(conn, sql, encodeRows(rows));
  if (err) throw new Error(`${sql}: ${err}`);
  const [count] = metadata(handle);
  closeRows(handle);
  assert.equal(count, rows.length, 'activity count of the insert with bind values');
}

async function main() {
  const err = [null]; const logOut = [0]; const connOut = [0];
  step('parse the parameters');
  api.parseParams(params, err, logOut);
  check(err);
  log = logOut[0];
  step('connect');
  api.createConnection(log, '1.0.0-test', params, err, connOut);
  check(err);
  const conn = connOut[0];

  step('create the table');
  assert.equal(run(conn, TABLE), 0);
  step('insert row 0 with literals');
  assert.equal(run(conn, LITERAL_ROW0), 1);
  const insert = `INSERT INTO callers VALUES (${COLUMNS.map(() => '?').join(', ')})`;
  step('insert row 1 with bind values');
  bindPart(conn, insert, [rowValues(1)]);
  step('insert rows 2 and 3 as a batch');
  bindPart(conn, insert, [rowValues(2), rowValues(3)]);
  const keys = [0, 1, 2, 3];

  step('select the rows back');
  const [selErr, rows] = createRows(conn, 'SELECT * FROM callers ORDER BY k');
  assert.equal(selErr, null);
  const [count, columns] = metadata(rows);
  assert.equal(count, keys.length);
  assert.deepEqual(columns, COLUMNS);
  assert.deepEqual(fetchAll(rows), keys.map(rowValues));
  closeRows(rows);

  // A request whose answer the gateway holds back runs on koffi's worker
  // thread; a timer on the main thread cancels it. A cancel ends only the
  // request in flight, so it is repeated until the request has returned; the
  // held answer would end it without an error.
  step('cancel the held request');
  let canceller = null;
  let cancels = 0;
  const held = await new Promise((resolve, reject) => {
    const e = [null]; const h = [0];
    api.createRows.async(log, conn, 'SELECT k AS hold_me FROM callers', 1, Buffer.from('Z'), e, h, (failure) => {
      clearInterval(canceller);
      if (failure) reject(failure); else resolve([take(e[0]), h[0]]);
    });
    canceller = setInterval(() => {
      const ce = [null];
      api.cancelRequest(log, conn, ce);
      cancels += 1;
      check(ce);
    }, 200);
  });
  if (held[0] === null) {
    closeRows(held[1]);
    throw new Error(`the held request was not cancelled (${cancels} cancels made)`);
  }
  console.log(`cancelled after ${cancels} cancels:`, held[0].split('\n')[0]);
  step('update after the cancel');
  assert.equal(run(conn, 'UPDATE callers SET n = NULL WHERE k = 0'), 1); // the session goes on
  step('close');

  api.closeConnection(log, conn, err);
  check(err);
  console.log('stored keys:', keys.join(' '));
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
