'use strict';
// Vantrel for Node.js: the Index class over the native addon. This file
// checks and converts the caller's arguments (plain arrays to Float32Array,
// number ids to bigint, options to the C interface's numbers); the addon
// calls the C interface with them. index.d.ts documents the API.

const fs = require('node:fs');
const path = require('node:path');
const { fileURLToPath } = require('node:url');
const { addonPath, BUILT } = require('./addon-path.js');
const errors = require('./errors.js');

const { VantrelError, InvalidArgumentError, DimensionMismatchError, OptionsMismatchError } = errors;

const native = loadAddon();
native.setErrorFactory(errors.errorOf);

function loadAddon() {
  const file = addonPath();
  if (file === undefined) {
    throw new Error(
      `The native part of vantrel is missing: no prebuilt addon fits ${process.platform}-${process.arch}, and none was built at ${BUILT}\n` +
        `help: run npm run build in ${path.dirname(__dirname)}, with Vantrel installed where CMake or pkg-config finds it`,
    );
  }
  try {
    return require(file);
  } catch (error) {
    throw new Error(
      `The native part of vantrel (${file}) does not load on this system: ${error.message.split('\n')[0]}\n` +
        'help: run npm rebuild vantrel, which builds it here where the prebuilt one does not fit (with CMake and a C++ compiler)',
      { cause: error },
    );
  }
}

/** The id no vector has: pads searchBatch's rows in the C interface, never stored. */
const NO_ID = 0xffff_ffff_ffff_ffffn;
const UINT32_MAX = 0xffff_ffff;
const MAX_SAFE_ID = BigInt(Number.MAX_SAFE_INTEGER);
const METRICS = ['euclidean', 'cosine', 'inner'];
const PRECISIONS = ['full', 'half', 'quantized'];
const OPEN_OPTIONS = [
  'dimensions', 'metric', 'precision', 'maxConnections', 'efConstruction', 'efSearch', 'readOnly', 'lockWait',
  'compactAbove',
];
const SEARCH_OPTIONS = ['allowed', 'excluded', 'ef', 'threads'];

// ---- Argument conversions ---------------------------------------------------

function describe(value) {
  if (value === null || value === undefined) return String(value);
  if (Array.isArray(value)) return 'an array';
  if (typeof value === 'object') {
    const name = value.constructor?.name;
    if (!name || name === 'Object') return 'an object';
    return `${/^[AEIO]/.test(name) ? 'an' : 'a'} ${name}`;
  }
  return `a ${typeof value}`;
}

// Typed arrays of floats; integer arrays are refused, as the Python module
// refuses integer arrays: they are more likely ids or tokens than a vector.
function isNumberView(value) {
  return value instanceof Float32Array || value instanceof Float64Array;
}

// A typed array whose buffer was transferred or detached reads as empty.
function checkAttached(value, name) {
  if (value.length !== 0 || value.buffer.byteLength !== 0) return;
  try {
    new Uint8Array(value.buffer);
  } catch {
    throw new TypeError(`${name}'s buffer is detached (transferred to another thread or structuredClone), so it holds no numbers\nhelp: pass the array before transferring its buffer, or a copy`);
  }
}

// Plain arrays are checked element by element: Float32Array.from would turn
// '1' into 1 and undefined into NaN without a word.
function checkNumbers(array, name) {
  for (let i = 0; i < array.length; i++) {
    if (typeof array[i] !== 'number') throw new TypeError(`${name}[${i}] is ${describe(array[i])}, but has to be a number`);
  }
}

// Memory another thread may write while the library reads it: the library
// checks a vector, then reads it again to store it, so what it stores has to
// be a copy no other thread can reach.
function isShared(view) {
  return typeof SharedArrayBuffer === 'function' && view.buffer instanceof SharedArrayBuffer;
}

// One vector or query: a Float32Array as it is (copied when shared), other
// arrays of numbers copied.
function floatsOf(value, name) {
  if (ArrayBuffer.isView(value) && !(value instanceof DataView)) checkAttached(value, name);
  if (value instanceof Float32Array) return isShared(value) ? value.slice() : value;
  if (isNumberView(value)) return Float32Array.from(value);
  if (Array.isArray(value)) {
    checkNumbers(value, name);
    return Float32Array.from(value);
  }
  throw new TypeError(`${name} is ${describe(value)}, but has to be a Float32Array, a Float64Array or an array of numbers`);
}

// Several vectors or queries, back to back in one Float32Array: a typed array
// of them back to back, or an array of them, each one a vector.
function rowsOf(value, name, dimensions, noun, nouns) {
  if (value instanceof Float32Array || isNumberView(value)) {
    const floats = floatsOf(value, name);
    if (floats.length % dimensions !== 0) {
      throw new DimensionMismatchError(
        `A batch of ${floats.length} floats is not a whole number of ${nouns} of ${dimensions}\n` +
          `help: pass the ${nouns} back to back, ${dimensions} floats each`,
      );
    }
    return floats;
  }
  if (!Array.isArray(value)) {
    throw new TypeError(`${name} is ${describe(value)}, but has to be an array of ${nouns} or a Float32Array of them back to back`);
  }
  const floats = new Float32Array(value.length * dimensions);
  value.forEach((row, i) => {
    if (Array.isArray(row)) {
      checkNumbers(row, `${name}[${i}]`);
    } else if (isNumberView(row)) {
      checkAttached(row, `${name}[${i}]`);
    } else {
      throw new TypeError(`${name}[${i}] is ${describe(row)}, but has to be a ${noun}: a Float32Array, a Float64Array or an array of numbers`);
    }
    if (row.length !== dimensions) {
      const Noun = noun[0].toUpperCase() + noun.slice(1);
      throw new DimensionMismatchError(
        `${Noun} ${i} of the batch has ${row.length} components, but this index holds vectors of ${dimensions}\n` +
          `help: make the ${noun} with the same model as the index's vectors`,
      );
    }
    floats.set(row, i * dimensions);
  });
  return floats;
}

// An id: a bigint from 0 to 2^64 - 1, or a number that is a safe integer.
// (2^64 - 1 itself is passed on for the library to refuse.)
function idOf(value, name) {
  if (typeof value === 'bigint') {
    if (value < 0n || value > NO_ID) {
      throw new InvalidArgumentError(`${name} is ${value}, which is outside the 64 bits of ids\nhelp: pass an id from 0 to ${NO_ID - 1n}`);
    }
    return value;
  }
  if (typeof value === 'number') {
    if (!Number.isInteger(value) || value < 0) {
      throw new InvalidArgumentError(
        `${name} is ${value}, which is no id\nhelp: pass a whole number from 0 to ${NO_ID - 1n}; above ${Number.MAX_SAFE_INTEGER} as a bigint`,
      );
    }
    if (!Number.isSafeInteger(value)) {
      throw new InvalidArgumentError(
        `${name} is ${BigInt(value)}, which is above 2^53 - 1, where numbers skip integers, so it may not be the id meant\n` +
          `help: pass ids above ${Number.MAX_SAFE_INTEGER} as bigint, such as ${BigInt(Number.MAX_SAFE_INTEGER) + 2n}n`,
      );
    }
    return BigInt(value);
  }
  throw new TypeError(`${name} is ${describe(value)}, but has to be a bigint or a number`);
}

// A list of ids: a BigUint64Array as it is (copied when shared), else an array (or typed array)
// of bigints and numbers.
function idsOf(value, name) {
  if (value instanceof BigUint64Array) return isShared(value) ? value.slice() : value;
  if (!Array.isArray(value) && !ArrayBuffer.isView(value)) {
    throw new TypeError(`${name} is ${describe(value)}, but has to be a BigUint64Array or an array of bigints or numbers`);
  }
  const ids = new BigUint64Array(value.length);
  for (let i = 0; i < value.length; i++) ids[i] = idOf(value[i], `${name}[${i}]`);
  return ids;
}

// A whole number the C interface takes as uint32_t; the library judges its range.
function countOf(value, name, fallback, help) {
  if (value === undefined) return fallback;
  if (typeof value !== 'number') throw new TypeError(`${name} is ${describe(value)}, but has to be a number`);
  if (!Number.isInteger(value) || value < 0 || value > UINT32_MAX) {
    throw new InvalidArgumentError(`${name} is ${value}, which is no whole number from 0 to ${UINT32_MAX}\nhelp: ${help}`);
  }
  return value;
}

// A beam width of the open: a whole number from 1.
function widthOf(value, name, fallback, help) {
  const width = countOf(value, name, fallback, help);
  if (width === 0) throw new InvalidArgumentError(`${name} is 0, but has to be at least 1\nhelp: ${help}`);
  return width;
}

const K_HELP = 'pass how many results to return, such as 10';

// 'a' or 'b'; 'a', 'b' or 'c'.
function alternatives(names) {
  const quoted = names.map((n) => `'${n}'`);
  return `${quoted.slice(0, -1).join(', ')} or ${quoted.at(-1)}`;
}

function settingOf(value, name, names) {
  if (value === undefined) return undefined;
  if (typeof value !== 'string') {
    throw new TypeError(`${name} is ${describe(value)}, but has to be a string: ${alternatives(names)}`);
  }
  const code = names.indexOf(value);
  if (code < 0) throw new InvalidArgumentError(`${name} is '${value}', which is no ${name}\nhelp: pass ${alternatives(names)}`);
  return code;
}

function checkKeys(options, name, known) {
  if (options === null || typeof options !== 'object') {
    throw new TypeError(`${name} is ${describe(options)}, but has to be an object`);
  }
  for (const key of Object.keys(options)) {
    if (options[key] !== undefined && !known.includes(key)) {
      throw new TypeError(`${key} is no option of ${name}; they are ${known.join(', ')}`);
    }
  }
}

function pathOf(value) {
  if (typeof value === 'string') return value;
  if (value instanceof URL) return fileURLToPath(value);
  throw new TypeError(`path is ${describe(value)}, but has to be a string or a file: URL`);
}

// A search's beam width, filters and threads, as the addon takes them:
// [ef or 0, allowed ids or undefined, excluded ids or undefined, threads].
// Allowed and excluded together keep the allowed ids that are not excluded.
function searchOptionsOf(options, efSearch) {
  if (options === undefined) return [0, undefined, undefined, 0];
  checkKeys(options, 'the search options', SEARCH_OPTIONS);
  const { allowed, excluded, ef, threads } = options;
  if (ef === 0) {
    throw new InvalidArgumentError(
      'ef is 0, but has to be at least 1\nhelp: pass the search\'s beam width, such as 50 (wider finds more true ' +
        `neighbours and takes longer), or none for the index's efSearch of ${efSearch}`,
    );
  }
  const width = countOf(ef, 'ef', 0, 'pass the search\'s beam width, such as 50 or 200');
  const workers = countOf(threads, 'threads', 0,
    'pass how many threads a batch search may use, or leave it out for one per processor');
  return [
    width,
    allowed === undefined ? undefined : idsOf(allowed, 'allowed'),
    excluded === undefined ? undefined : idsOf(excluded, 'excluded'),
    workers,
  ];
}

// The nearest vectors one query found, in ascending distance.
class SearchResult {
  constructor(ids, distances) {
    this.ids = ids;
    this.distances = distances;
  }

  // The ids as numbers; a RangeError when one is above 2^53 - 1.
  idNumbers() {
    const numbers = new Array(this.ids.length);
    for (let i = 0; i < numbers.length; i++) {
      const id = this.ids[i];
      if (id > MAX_SAFE_ID) {
        throw new RangeError(`Id ${id} is above 2^53 - 1, where numbers skip integers\nhelp: keep the ids as bigints`);
      }
      numbers[i] = Number(id);
    }
    return numbers;
  }

  // Ids as numbers when every one is a safe integer, else as decimal strings.
  toJSON() {
    const safe = this.ids.every((id) => id <= MAX_SAFE_ID);
    return {
      ids: Array.from(this.ids, safe ? Number : String),
      distances: Array.from(this.distances),
    };
  }
}

// The rows of a batch search, each cut short before its padding.
function rowsOfResults({ ids, distances }, count, k) {
  const rows = new Array(count);
  for (let q = 0; q < count; q++) {
    const start = q * k;
    const found = ids.subarray(start, start + k).indexOf(NO_ID);
    const end = found < 0 ? start + k : start + found;
    rows[q] = new SearchResult(ids.subarray(start, end), distances.subarray(start, end));
  }
  return rows;
}

// ---- Warnings and stacks ----------------------------------------------------

function warnUnflushed(state, how) {
  process.emitWarning(
    `The index at ${state.path} was ${how} with changes not flushed; they are lost\n` +
      'help: call flush() (or flushAsync()) before close(), or close it with using, which flushes',
    { type: 'VantrelWarning', code: 'VANTREL_UNFLUSHED' },
  );
}

// A writer collected while open: its changes since the last flush are gone.
const collected = new FinalizationRegistry((state) => {
  open.delete(state.held);
  if (!state.closed && state.changes > state.flushed) warnUnflushed(state, 'collected');
});

// The open indexes of this thread, closed when the process exits: the exit
// waits for the thread pool's calls under way, and a close stops a batch
// search before its next piece of rows. (A worker thread's end closes them
// in the addon.)
const open = new Set();
process.once('exit', () => {
  for (const held of open) held.deref()?.close();
});

// Where an async call was made, so its rejection shows the caller's stack
// and not only the addon's callback.
function callSite(method) {
  const site = {};
  Error.captureStackTrace(site, method);
  return site;
}

async function traced(promise, site) {
  try {
    return await promise;
  } catch (error) {
    if (error instanceof VantrelError) {
      const frames = site.stack.slice(site.stack.indexOf('\n'));
      error.stack = `${error.name}: ${error.message}${frames}`;
    }
    throw error;
  }
}

// ---- The settings an existing index keeps ----------------------------------

// The file begins with two copies of its header, 64 KiB apart; a commit
// writes the older one. The settings below are fixed when the index is
// created, so any whole copy has them. These are only defaults for the open:
// the library reads the file itself and judges every setting again.
const HEADER_COPY_SIZE = 0x10000;
const HEADER_MAGIC = Buffer.from('VANTREL\0', 'latin1');
const HEADER_VERSIONS = [3, 4, 5];

// { dimensions, maxConnections, metric, precision } of the file at `file`,
// or undefined when there is none or it holds no header this can read (the
// library's open then says what is wrong with it).
function fileSettingsOf(file) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
  } catch {
    return undefined;
  }
  try {
    let newest;
    for (const at of [0, HEADER_COPY_SIZE]) {
      const bytes = Buffer.alloc(0x38);
      if (fs.readSync(fd, bytes, 0, bytes.length, at) !== bytes.length) continue;
      if (!bytes.subarray(0, 8).equals(HEADER_MAGIC) || !HEADER_VERSIONS.includes(bytes.readUInt32LE(0x08))) continue;
      const sequence = bytes.readBigUInt64LE(0x18);
      if (newest !== undefined && newest.sequence >= sequence) continue;
      newest = {
        sequence,
        dimensions: bytes.readUInt32LE(0x24),
        maxConnections: bytes.readUInt16LE(0x28),
        metric: bytes.readUInt8(0x2d),
        precision: bytes.readUInt8(0x34),
      };
    }
    return newest;
  } catch {
    return undefined;
  } finally {
    fs.closeSync(fd);
  }
}

// ---- Index ------------------------------------------------------------------

class Index {
  #native;
  #path;
  #dimensions;
  #metric;
  #precision;
  #maxConnections;
  #efConstruction;
  #efSearch;
  #readOnly;
  // Counts of changes made and flushed (a writer's), read by the warnings.
  #state;

  // Settings left out are the existing file's; ones given must agree with it.
  constructor(path, options = {}) {
    this.#path = pathOf(path);
    checkKeys(options, 'Index', OPEN_OPTIONS);
    let dimensions = countOf(options.dimensions, 'dimensions', undefined,
      'pass the length of the vectors the index will hold, such as 384, 768 or 1536');
    const metric = settingOf(options.metric, 'metric', METRICS);
    const precision = settingOf(options.precision, 'precision', PRECISIONS);
    let maxConnections = countOf(options.maxConnections, 'maxConnections', undefined,
      '16 suits most indexes; 32 gives higher recall for more memory');
    // Settings left out are passed as 0, which the library takes from the
    // file; only the maxConnections this reports is read here.
    if (dimensions === undefined && options.readOnly !== true && !fs.existsSync(this.#path)) {
      throw new TypeError(
        `dimensions is missing, and there is no index at ${this.#path} to take them from\n` +
          'help: pass the length of the vectors a new index will hold, such as { dimensions: 384 }',
      );
    }
    // The C interface reads 0 as "the file's", so a 0 given is refused here.
    if (dimensions === 0) {
      throw new InvalidArgumentError('dimensions is 0, but has to be between 1 and 4096\n' +
        'help: pass the length of the vectors the index will hold, such as 384, 768 or 1536');
    }
    if (maxConnections === 0) {
      throw new InvalidArgumentError('max_connections is 0, but has to be between 2 and 32,767\n' +
        'help: 16 suits most indexes; 32 gives higher recall for more memory');
    }
    const givenConnections = maxConnections;
    if (maxConnections === undefined) maxConnections = fileSettingsOf(this.#path)?.maxConnections;
    this.#maxConnections = maxConnections ?? 16;
    this.#efConstruction = widthOf(options.efConstruction, 'efConstruction', 200,
      '200 suits most indexes; larger builds a better graph, slower');
    this.#efSearch = widthOf(options.efSearch, 'efSearch', 50,
      '50 suits most indexes; larger finds more of the true neighbours, slower');
    if (options.readOnly !== undefined && typeof options.readOnly !== 'boolean') {
      throw new TypeError(`readOnly is ${describe(options.readOnly)}, but has to be a boolean`);
    }
    this.#readOnly = options.readOnly === true;
    const lockWait = countOf(options.lockWait, 'lockWait', 0,
      'pass how many milliseconds a writer may wait for another writer to let the index go, such as 5000');
    const compactAbove = options.compactAbove ?? 0.5;
    if (typeof compactAbove !== 'number' || !(compactAbove > 0 && compactAbove <= 1)) {
      throw new InvalidArgumentError(`compactAbove is ${typeof compactAbove === 'number' ? compactAbove : describe(compactAbove)}, but has to be above 0 and at ` +
        'most 1\nhelp: pass the fraction of deleted slots past which a flush compacts the index, such as 0.5; ' +
        '1 never compacts');
    }

    // A reader holds the file's metric and precision; ones given are
    // compared below.
    const fromFile = this.#readOnly;
    this.#native = new native.NativeIndex(this.#path, dimensions ?? 0, givenConnections ?? 0, this.#efConstruction,
      this.#efSearch, fromFile ? 0 : metric ?? 0, fromFile ? 0 : precision ?? 0, this.#readOnly, lockWait, compactAbove);
    this.#dimensions = this.#native.dimensions();
    this.#metric = METRICS[this.#native.metric()];
    this.#precision = PRECISIONS[this.#native.precision()];
    // Metric and precision left out are the file's; ones given must agree
    // (a writer is told so in the library's words for a writer).
    const takes = this.#readOnly ? ': a reader takes the file\'s' : ' to take the file\'s';
    if (metric !== undefined && METRICS[metric] !== this.#metric) {
      this.#native.close();
      const must = this.#readOnly ? '' : `, so it has to be opened with ${this.#metric} distance too`;
      throw new OptionsMismatchError(
        `The index at ${this.#path} was created with ${this.#metric} distance${must}, not ${METRICS[metric]}\n` +
          `help: open it with metric: '${this.#metric}', or leave metric out${takes}`,
      );
    }
    if (precision !== undefined && PRECISIONS[precision] !== this.#precision) {
      this.#native.close();
      const must = this.#readOnly ? '' : `, so it has to be opened with ${this.#precision} precision too`;
      throw new OptionsMismatchError(
        `The index at ${this.#path} keeps its vectors in ${this.#precision} precision${must}, not ` +
          `${PRECISIONS[precision]}\nhelp: open it with precision: '${this.#precision}', or leave precision out${takes}`,
      );
    }
    this.#state = { path: this.#path, changes: 0, flushed: 0, closed: false };
    this.#state.held = new WeakRef(this.#native);
    open.add(this.#state.held);
    if (!this.#readOnly) collected.register(this, this.#state, this.#state);
  }

  get path() { return this.#path; }
  get dimensions() { return this.#dimensions; }
  get metric() { return this.#metric; }
  get precision() { return this.#precision; }
  get maxConnections() { return this.#maxConnections; }
  get efConstruction() { return this.#efConstruction; }
  get efSearch() { return this.#efSearch; }
  get readOnly() { return this.#readOnly; }
  get closed() { return this.#native.closed(); }
  get size() { return this.#native.size(); }
  get deletedCount() { return this.#native.deletedCount(); }

  // Waits for the async calls under way (a batch search stops at its next
  // row), then releases the file. Changes not flushed are dropped, with a
  // warning.
  close() {
    this.#closing();
    this.#native.close();
  }

  // As close(), with the waiting done off the event loop. Later calls are
  // refused at once.
  async closeAsync() {
    this.#closing();
    return this.#native.closeAsync();
  }

  #closing() {
    const state = this.#state;
    if (state.closed) return;
    state.closed = true;
    open.delete(state.held);
    collected.unregister(state);
    if (state.changes > state.flushed && !this.#native.closed()) warnUnflushed(state, 'closed');
  }

  #changed(count = 1) {
    this.#state.changes += count;
  }

  // A flush that succeeds covers the changes made before it was called.
  #flushed(changes) {
    this.#state.flushed = Math.max(this.#state.flushed, changes);
  }

  // ---- Writing ----

  add(vector, id) {
    const floats = floatsOf(vector, 'vector');
    if (id === undefined) {
      const added = this.#native.add(floats);
      this.#changed();
      return added;
    }
    const given = idOf(id, 'id');
    this.#native.addWithId(floats, given);
    this.#changed();
    return given;
  }

  addBatch(vectors, ids) {
    const added = this.#native.addBatch(...this.#batch(vectors, ids));
    this.#changed(added.length);
    return added;
  }

  async addBatchAsync(vectors, ids) {
    const site = callSite(this.addBatchAsync);
    const added = await traced(this.#native.addBatchAsync(...this.#batch(vectors, ids)), site);
    this.#changed(added.length);
    return added;
  }

  #batch(vectors, ids) {
    const floats = rowsOf(vectors, 'vectors', this.#dimensions, 'vector', 'vectors');
    if (ids === undefined) return [floats, this.#dimensions, undefined];
    const given = idsOf(ids, 'ids');
    const count = floats.length / this.#dimensions;
    if (given.length !== count) {
      throw new InvalidArgumentError(`ids holds ${given.length} ids for ${count} vectors\nhelp: pass one id per vector, or none`);
    }
    return [floats, this.#dimensions, given];
  }

  // Ids in use get the new vectors in place of their old ones (which then
  // count in deletedCount until a compaction); the others are added. All or
  // none. One id stands for a batch of one vector.
  upsert(vectors, ids) {
    const stored = this.#native.upsert(...this.#upsertBatch(vectors, ids));
    this.#changed(stored.length);
    return stored;
  }

  async upsertAsync(vectors, ids) {
    const site = callSite(this.upsertAsync);
    const stored = await traced(this.#native.upsertAsync(...this.#upsertBatch(vectors, ids)), site);
    this.#changed(stored.length);
    return stored;
  }

  #upsertBatch(vectors, ids) {
    if (ids === undefined) {
      throw new TypeError('ids is missing\nhelp: pass the id of each vector: those in use are replaced, the others added');
    }
    if (typeof ids !== 'bigint' && typeof ids !== 'number') return this.#batch(vectors, ids);
    // One id: `vectors` may be that one vector as a plain array of numbers.
    const one = Array.isArray(vectors) && typeof vectors[0] === 'number' ? [vectors] : vectors;
    return this.#batch(one, [ids]);
  }

  // One id: whether it was present. A list of ids: how many of them were.
  delete(ids) {
    if (Array.isArray(ids) || ArrayBuffer.isView(ids)) {
      const deleted = this.#native.deleteBatch(idsOf(ids, 'ids'));
      if (deleted > 0) this.#changed(deleted);
      return deleted;
    }
    const deleted = this.#native.delete(idOf(ids, 'id'));
    if (deleted) this.#changed();
    return deleted;
  }

  flush() {
    const changes = this.#state.changes;
    this.#native.flush();
    this.#flushed(changes);
  }

  async flushAsync() {
    const changes = this.#state.changes;
    await traced(this.#native.flushAsync(), callSite(this.flushAsync));
    this.#flushed(changes);
  }

  compact() {
    const changes = this.#state.changes;
    this.#native.compact();
    this.#flushed(changes);
  }

  async compactAsync() {
    const changes = this.#state.changes;
    await traced(this.#native.compactAsync(), callSite(this.compactAsync));
    this.#flushed(changes);
  }

  // ---- Reading ----

  // [k, ef, allowed, excluded, threads] of a search. k is never more than
  // the vectors the index holds (no search finds more), so a huge k
  // allocates nothing huge (small ones skip the count).
  #shapeOf(k, options) {
    const settings = searchOptionsOf(options, this.#efSearch);
    let count = countOf(k, 'k', 10, K_HELP);
    if (count === 0) throw new InvalidArgumentError('k is 0\nhelp: pass how many results to return, at least 1');
    if (count > 1024) count = Math.min(count, Math.max(1, this.size + this.deletedCount));
    return [count, ...settings];
  }

  search(query, k = 10, options = undefined) {
    const shape = this.#shapeOf(k, options);
    const floats = floatsOf(query, 'query');
    return resultOf(this.#native.search(floats, floats.length, ...shape));
  }

  async searchAsync(query, k = 10, options = undefined) {
    const site = callSite(this.searchAsync);
    const shape = this.#shapeOf(k, options);
    const floats = floatsOf(query, 'query');
    return resultOf(await traced(this.#native.searchAsync(floats, floats.length, ...shape), site));
  }

  searchBatch(queries, k = 10, options = undefined) {
    const shape = this.#shapeOf(k, options);
    const floats = rowsOf(queries, 'queries', this.#dimensions, 'query', 'queries');
    const found = this.#native.searchBatch(floats, this.#dimensions, ...shape);
    return rowsOfResults(found, floats.length / this.#dimensions, shape[0]);
  }

  async searchBatchAsync(queries, k = 10, options = undefined) {
    const site = callSite(this.searchBatchAsync);
    const shape = this.#shapeOf(k, options);
    const floats = rowsOf(queries, 'queries', this.#dimensions, 'query', 'queries');
    const found = await traced(this.#native.searchBatchAsync(floats, this.#dimensions, ...shape), site);
    return rowsOfResults(found, floats.length / this.#dimensions, shape[0]);
  }

  get(id) {
    return this.#native.get(idOf(id, 'id'));
  }

  has(id) {
    return this.#native.has(idOf(id, 'id'));
  }

  ids() {
    return this.#native.ids();
  }

  warm() {
    this.#native.warm();
  }

  useHugePages() {
    this.#native.useHugePages();
  }
}

function resultOf({ ids, distances }) {
  return new SearchResult(ids, distances);
}

// using and await using: a writer flushes, then closes (the block's end
// cannot tell a clean exit from a throw, so what was added before a throw is
// kept too); a closed index is left as it is.
function defineDisposer(symbol, dispose) {
  if (typeof symbol === 'symbol') {
    Object.defineProperty(Index.prototype, symbol, { value: dispose, writable: true, configurable: true });
  }
}
defineDisposer(Symbol.dispose, function dispose() {
  if (this.closed) return;
  try {
    if (!this.readOnly) this.flush();
  } finally {
    this.close();
  }
});
defineDisposer(Symbol.asyncDispose, async function asyncDispose() {
  if (this.closed) return;
  try {
    if (!this.readOnly) await this.flushAsync();
  } finally {
    await this.closeAsync();
  }
});

const { errorOf, ...errorClasses } = errors;

module.exports = {
  Index,
  SearchResult,
  NO_ID,
  version: native.version(),
  ...errorClasses,
};
