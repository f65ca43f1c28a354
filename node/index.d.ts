/// <reference lib="esnext.disposable" />
/**
 * Vantrel: an embedded vector index in one memory-mapped file.
 *
 * Open an index with `new Index(path, { dimensions })` (a writer, creating the
 * file when absent) or `new Index(path, { dimensions, readOnly: true })` (a
 * reader following the writer's commits, in this process or another), add
 * vectors and search them for their nearest neighbours. Failures throw (or
 * reject with) subclasses of {@link VantrelError}.
 */

/** `'euclidean'` distance, `'cosine'`: 1 - cosine similarity, or `'inner'`: 1 - the inner product (vectors kept as given, as hnswlib's `ip`). */
export type Metric = 'euclidean' | 'cosine' | 'inner';

/**
 * How vectors are kept in the file: 32-bit floats (`'full'`), 16-bit (`'half'`), or 32-bit floats and an 8-bit
 * code per vector (`'quantized'`: searches walk the codes and re-rank their answers exactly).
 */
export type Precision = 'full' | 'half' | 'quantized';

/** An id: a `bigint` from 0 to 2^64 - 2, or a `number` that is a safe integer. */
export type Id = bigint | number;

/**
 * One vector or query: a `Float32Array` (used as it is, copied when it lies
 * in a `SharedArrayBuffer`), a `Float64Array` or an array of numbers (copied).
 */
export type Vector = Float32Array | Float64Array | ReadonlyArray<number>;

/**
 * Several vectors or queries: a `Float32Array` (or `Float64Array`) holding
 * them back to back, or an array of them.
 */
export type Vectors = Float32Array | Float64Array | ReadonlyArray<Vector>;

/** A list of ids: a `BigUint64Array` (used as it is) or an array of ids. */
export type IdList = BigUint64Array | ReadonlyArray<Id>;

export interface IndexOptions {
  /** The length of the vectors, 1 to 4096: needed to create an index; an existing one's when left out, which must agree when given. */
  dimensions?: number;
  /** A new index's metric (default `'euclidean'`); an existing one's when left out, which must agree when given. */
  metric?: Metric;
  /** A new index's precision (default `'full'`); an existing one's when left out, which must agree when given. */
  precision?: Precision;
  /** Neighbours per node on the upper layers (2 to 32,767), fixed when the index is created (default 16); an existing one's when left out. */
  maxConnections?: number;
  /** The beam width of insertion, for this open only. Default 200. */
  efConstruction?: number;
  /** The beam width of search, for this open only. Default 50. */
  efSearch?: number;
  /** Open a reader: it takes no lock, only searches, and follows the writer's commits. Default false. */
  readOnly?: boolean;
  /**
   * A writer's wait, in milliseconds, for another writer to let the index go
   * (a writer process that died may hold its lock for some tens of
   * milliseconds after it is reaped); then a `LockedError`. Default 0: fail
   * at once. A reader takes no lock and ignores it.
   */
  lockWait?: number;
  /**
   * A writer's bound on the replaced and deleted vectors its file keeps: a
   * flush that leaves more than this fraction of the slots deleted compacts
   * the index after its commit. Above 0 and at most 1 (never); default 0.5.
   */
  compactAbove?: number;
}

export interface SearchOptions {
  /** Return only vectors with these ids (none when the list is empty). */
  allowed?: IdList;
  /** Leave out vectors with these ids; with `allowed`, the allowed ids that are not excluded. */
  excluded?: IdList;
  /**
   * The beam width of this search (at least 1): wider finds more of the true
   * neighbours and takes longer. Default: the open's `efSearch`. The width is
   * never less than `k`.
   */
  ef?: number;
  /**
   * The threads a batch search (`searchBatch`, `searchBatchAsync`) runs its
   * queries on: 1 one after another, default 0 one per processor this
   * process may use. The answers are the same on any number. A single
   * search ignores it.
   */
  threads?: number;
}

/** The nearest vectors found, in ascending distance; at most k, fewer when fewer qualify. */
export class SearchResult {
  private constructor();
  readonly ids: BigUint64Array;
  /** Euclidean distance, 1 - cosine similarity, or 1 - the inner product (below 0 where it exceeds 1). */
  readonly distances: Float32Array;
  /** The ids as numbers; throws a `RangeError` when one is above 2^53 - 1. */
  idNumbers(): number[];
  /** For `JSON.stringify`: ids as numbers when every one is a safe integer, else as decimal strings. */
  toJSON(): { ids: number[] | string[]; distances: number[] };
}

/**
 * One open index file: a writer (the only one, system-wide: others get
 * {@link LockedError}) or a reader.
 *
 * The async calls run on the libuv thread pool and leave the event loop free;
 * they copy their arguments first, so arrays may be reused at once. Sync and
 * async calls may interleave freely: searches run in parallel with each other,
 * writing calls one at a time. The order in which async writing calls take
 * effect is the order they reach the index, not always the order of the
 * calls: await one before starting the next where the order matters.
 *
 * Changes are durable only after {@link flush} or {@link compact}.
 */
export class Index implements Disposable, AsyncDisposable {
  /** Opens (a writer creates) the index at `path`. Settings left out are the existing file's. */
  constructor(path: string | URL, options?: IndexOptions);

  readonly path: string;
  readonly dimensions: number;
  readonly metric: Metric;
  readonly precision: Precision;
  readonly maxConnections: number;
  readonly efConstruction: number;
  readonly efSearch: number;
  readonly readOnly: boolean;
  /** Whether {@link close} has been called. */
  readonly closed: boolean;
  /**
   * The number of live vectors, each id once however often it was upserted.
   * A reader first follows the writer to its latest commit.
   */
  readonly size: number;
  /** The number of deleted and replaced (upserted over) vectors still in the file, until a compaction. */
  readonly deletedCount: number;

  /**
   * Releases the index: its file, lock and memory. Nothing is flushed: a
   * writer with changes since its last flush drops them and warns once (a
   * `VantrelWarning`, code `'VANTREL_UNFLUSHED'`). Waits for the async calls
   * already running: a batch search stops before its next piece of 4096
   * queries and rejects, other calls run to their end. Those not yet started reject. Calling it again
   * does nothing; every other call then throws.
   */
  close(): void;
  /** {@link close}, waiting off the event loop. The index counts as closed at once. */
  closeAsync(): Promise<void>;
  /**
   * For `using`: flushes a writer, then closes it. The end of the block cannot
   * tell a clean exit from a throw, so changes made before a throw are flushed
   * too.
   */
  [Symbol.dispose](): void;
  /** For `await using`: {@link flushAsync} on a writer, then {@link closeAsync}. */
  [Symbol.asyncDispose](): Promise<void>;

  /** Stores a vector under `id`, or under the next free id; returns the id. */
  add(vector: Vector, id?: Id): bigint;
  /** Stores the vectors under `ids` (one each, distinct, unused), or under new consecutive ids. All or nothing. */
  addBatch(vectors: Vectors, ids?: IdList): BigUint64Array;
  addBatchAsync(vectors: Vectors, ids?: IdList): Promise<BigUint64Array>;
  /**
   * Stores the vectors under `ids` (one each, distinct): an id in use gets
   * the new vector in place of its old one, which no longer answers and
   * counts in {@link deletedCount} until a compaction; the others are added.
   * All or nothing. One id with one vector is a batch of one. Returns the ids.
   */
  upsert(vectors: Vectors | Vector, ids: IdList | Id): BigUint64Array;
  upsertAsync(vectors: Vectors | Vector, ids: IdList | Id): Promise<BigUint64Array>;
  /** Deletes the vector of `id`: true if it was there. */
  delete(id: Id): boolean;
  /** Deletes the vectors of `ids`: how many of them were there (ids given twice count once). */
  delete(ids: IdList): number;
  /** Makes every change durable (a commit). */
  flush(): void;
  flushAsync(): Promise<void>;
  /** Flushes, then rewrites the file without its deleted vectors; ids stay. Readers follow. */
  compact(): void;
  compactAsync(): Promise<void>;

  /** The at most `k` (default 10) vectors nearest to `query`. */
  search(query: Vector, k?: number, options?: SearchOptions): SearchResult;
  searchAsync(query: Vector, k?: number, options?: SearchOptions): Promise<SearchResult>;
  /**
   * One {@link SearchResult} per query, searched one after another; a close
   * stops the batch between two rows.
   */
  searchBatch(queries: Vectors, k?: number, options?: SearchOptions): SearchResult[];
  searchBatchAsync(queries: Vectors, k?: number, options?: SearchOptions): Promise<SearchResult[]>;
  /** The stored vector of `id` (unit length under cosine), or undefined. */
  get(id: Id): Float32Array | undefined;
  /** Whether a live vector has `id`. */
  has(id: Id): boolean;
  /** The live ids, in insertion order. */
  ids(): BigUint64Array;
  /** Starts reading the file's pages into memory on a background thread. */
  warm(): void;
  /** Asks the kernel for transparent huge pages over the vectors. */
  useHugePages(): void;
}

/** 2^64 - 1: the id no vector has. */
export const NO_ID: bigint;
/** The library's version, such as "0.8.0". */
export const version: string;

export type ErrorKind =
  | 'InvalidArgument'
  | 'DimensionMismatch'
  | 'OptionsMismatch'
  | 'NotFound'
  | 'NotAnIndex'
  | 'IdInUse'
  | 'Locked'
  | 'ReadOnly'
  | 'Corrupt'
  | 'Full'
  | 'Io'
  | 'Other';

export type ErrorCode =
  | 'VANTREL_INVALID_ARGUMENT'
  | 'VANTREL_DIMENSION_MISMATCH'
  | 'VANTREL_OPTIONS_MISMATCH'
  | 'VANTREL_NOT_FOUND'
  | 'VANTREL_NOT_AN_INDEX'
  | 'VANTREL_ID_IN_USE'
  | 'VANTREL_LOCKED'
  | 'VANTREL_READ_ONLY'
  | 'VANTREL_CORRUPT'
  | 'VANTREL_FULL'
  | 'VANTREL_IO'
  | 'VANTREL_OTHER'
  | 'VANTREL_PANIC';

/**
 * Every error of vantrel. `message` is the library's: a sentence saying what
 * went wrong, then a line "help: ..." saying what to do.
 */
export class VantrelError extends Error {
  /** The kind's name. */
  readonly kind: ErrorKind;
  /** A code to match on, such as `'VANTREL_LOCKED'`. */
  readonly code: ErrorCode;
  /** The C interface's number, 1 to 12. */
  readonly errno: number;
  static readonly kind: ErrorKind;
  static readonly code: ErrorCode;
  static readonly errno: number;
}
/** An argument is out of range or malformed ('VANTREL_INVALID_ARGUMENT', errno 1); also a closed index, and an id given twice in one batch. */
export class InvalidArgumentError extends VantrelError {}
/** A vector or query has another length than the index's dimensions ('VANTREL_DIMENSION_MISMATCH', errno 2). */
export class DimensionMismatchError extends VantrelError {}
/** The index was created with another metric, precision or maxConnections ('VANTREL_OPTIONS_MISMATCH', errno 3). */
export class OptionsMismatchError extends VantrelError {}
/** There is no index at the path; a reader opens only an existing one ('VANTREL_NOT_FOUND', errno 4). */
export class NotFoundError extends VantrelError {}
/** The file exists but is no index file ('VANTREL_NOT_AN_INDEX', errno 5). */
export class NotAnIndexError extends VantrelError {}
/** An id to be inserted is already present ('VANTREL_ID_IN_USE', errno 6). */
export class IdInUseError extends VantrelError {}
/** Another writer holds the index ('VANTREL_LOCKED', errno 7). */
export class LockedError extends VantrelError {}
/** A write was attempted on a reader ('VANTREL_READ_ONLY', errno 8). */
export class ReadOnlyError extends VantrelError {}
/** The file's contents contradict themselves ('VANTREL_CORRUPT', errno 9). */
export class CorruptError extends VantrelError {}
/** A limit of the file or of the id space is reached ('VANTREL_FULL', errno 10). */
export class FullError extends VantrelError {}
/** The operating system reported an I/O failure ('VANTREL_IO', errno 11). */
export class IoError extends VantrelError {}
/** Any other failure ('VANTREL_OTHER', errno 12). */
export class OtherError extends VantrelError {}
/**
 * An internal fault: a bug in vantrel ('VANTREL_PANIC', errno 12). An index that was being
 * changed when it happened refuses every later call; close it and open it again.
 */
export class PanicError extends OtherError {}
