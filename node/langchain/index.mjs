// VantrelStore: a LangChain.js vector store whose vectors live in a Vantrel
// index file and whose documents (text, metadata, LangChain's string id) live
// in SQLite, both in one directory:
//
//   <directory>/vectors.vantrel    the index: Vantrel's integer id ("key") -> vector
//   <directory>/documents.sqlite   key -> string id, page content, metadata (JSON)
//
// Each write is two commits, ordered so that every committed vector always
// has its committed document row (rows are a superset of vectors):
//
//   add:    rows committed  ->  vectors added and flushed
//   delete: vectors deleted and flushed  ->  rows deleted
//   upsert (an id added again): new row committed -> old vector deleted and
//           new one added in one flush -> old row deleted
//
// So a replaced document gets a new key rather than the index's upsert under
// its old one: the index's upsert does the same inside (a new slot, the old
// one deleted), and a row rewritten in place would, across a crash or to a
// reader between the two commits, pair the new vector with the old text or
// the old vector with the new text.
//
// A crash between the two commits leaves rows without vectors, never a vector
// without its row. The writer drops such rows when it opens (reconcile), so
// an id whose add was cut short can be added again; a search never meets
// them, since it answers from the index's vectors, and a vector whose row is
// gone (a reader racing a delete) is left out of the answer.
//
// One writer per directory, system-wide (the index's lock); readers
// (`readOnly: true`) in any number of processes follow the writer's commits.
// The writing calls of one store run one after another, in call order.

import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import Database from 'better-sqlite3';
import { Document } from '@langchain/core/documents';
import { maximalMarginalRelevance } from '@langchain/core/utils/math';
import { SaveableVectorStore } from '@langchain/core/vectorstores';
import { Index } from 'vantrel';

import { filterClause } from './filter.mjs';

export const INDEX_FILE = 'vectors.vantrel';
export const DOCUMENTS_FILE = 'documents.sqlite';

const SCHEMA = `
  CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT;
  CREATE TABLE IF NOT EXISTS documents (
    key INTEGER PRIMARY KEY,
    id TEXT NOT NULL,
    page_content TEXT NOT NULL,
    metadata TEXT NOT NULL
  ) STRICT;
  CREATE INDEX IF NOT EXISTS documents_by_id ON documents (id);
`;
const METRICS = ['cosine', 'euclidean', 'inner'];
// Rows fetched per statement when keys are looked up in bulk.
const KEY_CHUNK = 500;

function storeError(message, help) {
  return new Error(`${message}\nhelp: ${help}`);
}

function floatsOf(vector, dimensions, what) {
  if (!Array.isArray(vector) && !ArrayBuffer.isView(vector)) {
    throw new TypeError(`${what} is not an array of numbers`);
  }
  if (vector.length !== dimensions) {
    throw storeError(`${what} has ${vector.length} numbers, but the store's vectors have ${dimensions}`,
      'embed with the model the store was created with');
  }
  return Float32Array.from(vector);
}

export class VantrelStore extends SaveableVectorStore {
  #directory;
  #options;
  #readOnly;
  #db;
  #index = null;
  #writes = Promise.resolve();
  #statements;

  _vectorstoreType() {
    return 'vantrel';
  }

  /**
   * Opens (a writer creates) the store in `config.directory`. The index is
   * created with the first vectors added, unless `dimensions` is given.
   */
  constructor(embeddings, config) {
    super(embeddings, config);
    if (config === null || typeof config !== 'object' || typeof config.directory !== 'string' || !config.directory) {
      throw new TypeError('VantrelStore needs { directory }: the directory that holds the store');
    }
    const { directory, readOnly = false, metric, dimensions } = config;
    if (metric !== undefined && !METRICS.includes(metric)) {
      throw new TypeError(`metric is ${JSON.stringify(metric)}, but has to be 'cosine', 'euclidean' or 'inner'`);
    }
    this.#directory = path.resolve(directory);
    this.#readOnly = Boolean(readOnly);
    this.#options = {
      efSearch: config.efSearch, efConstruction: config.efConstruction, maxConnections: config.maxConnections,
    };
    const documentsPath = path.join(this.#directory, DOCUMENTS_FILE);
    if (this.#readOnly) {
      if (!fs.existsSync(documentsPath)) {
        throw storeError(`There is no Vantrel store in ${this.#directory} (no ${DOCUMENTS_FILE})`,
          'open a reader on a directory a writer has created');
      }
      this.#db = new Database(documentsPath, { readonly: true, fileMustExist: true });
    } else {
      fs.mkdirSync(this.#directory, { recursive: true });
      this.#db = new Database(documentsPath);
      // WAL lets readers in other processes read while this writer commits;
      // FULL syncs the log at every commit, so a commit survives a power cut.
      this.#db.pragma('journal_mode = WAL');
      this.#db.pragma('synchronous = FULL');
      this.#db.exec(SCHEMA);
    }
    this.#prepareStatements();
    try {
      const stored = this.#settings();
      if (stored.dimensions !== undefined) {
        if (dimensions !== undefined && dimensions !== stored.dimensions) {
          throw storeError(`The store in ${this.#directory} has vectors of ${stored.dimensions} numbers, not ${dimensions}`,
            'open it with its own dimensions, or leave dimensions out');
        }
        if (metric !== undefined && metric !== stored.metric) {
          throw storeError(`The store in ${this.#directory} uses the ${stored.metric} metric, not ${metric}`,
            'open it with its own metric, or leave metric out');
        }
        this.#openIndex(stored.dimensions, stored.metric);
      } else if (this.#readOnly) {
        throw storeError(`The store in ${this.#directory} holds no vectors yet`,
          'open the reader after the writer has added its first documents');
      } else if (dimensions !== undefined) {
        this.#createIndex(dimensions, metric ?? 'cosine');
      } else {
        this.#pendingMetric = metric ?? 'cosine';
      }
    } catch (error) {
      this.close();
      throw error;
    }
  }

  #pendingMetric = 'cosine';

  /** The directory of the store. */
  get directory() {
    return this.#directory;
  }

  /** Whether this store is a reader. */
  get readOnly() {
    return this.#readOnly;
  }

  /** The number of documents that have their vectors. */
  get size() {
    return this.#index === null ? 0 : this.#index.size;
  }

  #prepareStatements() {
    const db = this.#db;
    this.#statements = {
      setting: db.prepare('SELECT value FROM settings WHERE name = ?').pluck(),
      byKeys: db.prepare(`SELECT key, id, page_content, metadata FROM documents
                          WHERE key IN (SELECT value FROM json_each(?))`),
      keysOfIds: db.prepare(`SELECT key FROM documents WHERE id IN (SELECT value FROM json_each(?))`).pluck(),
      allRows: db.prepare('SELECT key, id, page_content, metadata FROM documents ORDER BY key'),
    };
    if (!this.#readOnly) {
      Object.assign(this.#statements, {
        setSetting: db.prepare('INSERT OR REPLACE INTO settings (name, value) VALUES (?, ?)'),
        insert: db.prepare('INSERT INTO documents (key, id, page_content, metadata) VALUES (?, ?, ?, ?)'),
        deleteKey: db.prepare('DELETE FROM documents WHERE key = ?'),
        allKeys: db.prepare('SELECT key FROM documents').pluck(),
      });
    }
  }

  #settings() {
    const dimensions = this.#statements.setting.get('dimensions');
    return {
      dimensions: dimensions === undefined ? undefined : Number(dimensions),
      metric: this.#statements.setting.get('metric'),
    };
  }

  #indexOptions(dimensions, metric) {
    const options = { dimensions, metric, readOnly: this.#readOnly };
    for (const [name, value] of Object.entries(this.#options)) if (value !== undefined) options[name] = value;
    return options;
  }

  // The settings are committed before the index file is created: a crash in
  // between leaves settings whose index the next open creates.
  #createIndex(dimensions, metric) {
    if (!Number.isInteger(dimensions) || dimensions < 1) {
      throw new TypeError(`dimensions is ${dimensions}, but has to be a positive integer`);
    }
    this.#db.transaction(() => {
      this.#statements.setSetting.run('dimensions', String(dimensions));
      this.#statements.setSetting.run('metric', metric);
      this.#statements.setSetting.run('next_key', '0');
    })();
    this.#openIndex(dimensions, metric);
  }

  #openIndex(dimensions, metric) {
    this.#index = new Index(path.join(this.#directory, INDEX_FILE), this.#indexOptions(dimensions, metric));
    if (!this.#readOnly) this.#reconcile();
  }

  /**
   * Makes the two stores agree after a crash between their commits: drops the
   * rows whose vectors never committed (an add cut short, or the old row of
   * an upsert, or a delete's rows) and, should a vector have no row (a
   * documents file damaged from outside), the vector.
   */
  #reconcile() {
    const vectorKeys = new Set();
    for (const key of this.#index.ids()) vectorKeys.add(Number(key));
    const rowKeys = this.#statements.allKeys.all();
    const orphanRows = rowKeys.filter((key) => !vectorKeys.has(key));
    if (orphanRows.length) {
      this.#db.transaction(() => {
        for (const key of orphanRows) this.#statements.deleteKey.run(key);
      })();
    }
    if (rowKeys.length - orphanRows.length !== vectorKeys.size) {
      const rows = new Set(rowKeys);
      if (this.#index.delete([...vectorKeys].filter((key) => !rows.has(key))) > 0) this.#index.flush();
    }
  }

  #checkWritable() {
    if (this.#readOnly) {
      throw storeError(`This store of ${this.#directory} is a reader`, 'write through the writer, opened without readOnly');
    }
    if (!this.#db.open) throw storeError('The store is closed', 'open it again');
  }

  // Runs `work` after every writing call made before it, whatever their outcome.
  #serialized(work) {
    const run = this.#writes.then(work);
    this.#writes = run.catch(() => {});
    return run;
  }

  #takeKeys(count) {
    const first = Number(this.#statements.setting.get('next_key'));
    this.#statements.setSetting.run('next_key', String(first + count));
    return Array.from({ length: count }, (_, i) => first + i);
  }

  /**
   * Adds documents with their vectors; returns their ids: `options.ids`, else
   * each document's `id`, else new UUIDs. A document whose id is already in
   * the store replaces it. Durable, and visible to readers, when it resolves.
   */
  async addVectors(vectors, documents, options = {}) {
    this.#checkWritable();
    if (!Array.isArray(vectors) || !Array.isArray(documents) || vectors.length !== documents.length) {
      throw new TypeError('addVectors needs as many vectors as documents, in two arrays');
    }
    const ids = documents.map((doc, i) => options?.ids?.[i] ?? doc.id ?? randomUUID());
    if (options?.ids !== undefined && options.ids.length !== documents.length) {
      throw new TypeError(`addVectors got ${options.ids.length} ids for ${documents.length} documents`);
    }
    if (new Set(ids).size !== ids.length) {
      throw storeError('The same id is given to two documents of one call', 'give each document its own id');
    }
    for (const id of ids) {
      if (typeof id !== 'string' || id === '') throw new TypeError(`The id ${JSON.stringify(id)} is not a non-empty string`);
    }
    if (documents.length === 0) return [];
    return this.#serialized(async () => {
      this.#checkWritable();
      if (this.#index === null) this.#createIndex(vectors[0]?.length, this.#pendingMetric);
      const floats = new Float32Array(vectors.length * this.#index.dimensions);
      vectors.forEach((vector, i) => floats.set(floatsOf(vector, this.#index.dimensions, `vectors[${i}]`),
        i * this.#index.dimensions));
      const rows = documents.map((doc, i) => [ids[i], doc.pageContent, JSON.stringify(doc.metadata ?? {})]);
      for (const [i, [, content]] of rows.entries()) {
        if (typeof content !== 'string') throw new TypeError(`documents[${i}].pageContent is not a string`);
      }

      let keys;
      let replaced;
      this.#db.transaction(() => {
        replaced = this.#statements.keysOfIds.all(JSON.stringify(ids));
        keys = this.#takeKeys(rows.length);
        rows.forEach((row, i) => this.#statements.insert.run(keys[i], ...row));
      })();
      try {
        await this.#index.addBatchAsync(floats, keys);
      } catch (error) {
        // The batch is all or nothing: none of it is in the index, so its rows go again.
        this.#dropRows(keys);
        throw error;
      }
      if (replaced.length) this.#index.delete(replaced);
      // Should the commit fail, the rows stay: a later commit may still
      // write these vectors, and the next open drops the rows it did not.
      await this.#index.flushAsync();
      this.#dropRows(replaced);
      return ids;
    });
  }

  #dropRows(keys) {
    if (keys.length === 0) return;
    this.#db.transaction(() => {
      for (const key of keys) this.#statements.deleteKey.run(key);
    })();
  }

  /** Embeds the documents' texts and adds them (see addVectors). */
  async addDocuments(documents, options) {
    const vectors = await this.embeddings.embedDocuments(documents.map((doc) => doc.pageContent));
    return this.addVectors(vectors, documents, options);
  }

  /** Deletes the documents of these ids (ids not in the store are ignored). */
  async delete(params) {
    this.#checkWritable();
    const ids = params?.ids;
    if (!Array.isArray(ids)) throw new TypeError('delete needs { ids }: an array of the ids of the documents to delete');
    return this.#serialized(async () => {
      this.#checkWritable();
      const keys = this.#statements.keysOfIds.all(JSON.stringify(ids));
      if (keys.length === 0 || this.#index === null) return;
      this.#index.delete(keys);
      await this.#index.flushAsync();
      this.#dropRows(keys);
    });
  }

  /** The keys of the documents a filter lets through. */
  #allowedKeys(filter) {
    if (typeof filter === 'function') {
      const keys = [];
      for (const row of this.#statements.allRows.iterate()) if (filter(this.#documentOf(row))) keys.push(row.key);
      return keys;
    }
    const { where, params } = filterClause(filter);
    return this.#db.prepare(`SELECT key FROM documents WHERE ${where}`).pluck().all(params);
  }

  #documentOf(row) {
    return new Document({ pageContent: row.page_content, metadata: JSON.parse(row.metadata), id: row.id });
  }

  #rowsOf(keys) {
    const rows = new Map();
    for (let i = 0; i < keys.length; i += KEY_CHUNK) {
      for (const row of this.#statements.byKeys.all(JSON.stringify(keys.slice(i, i + KEY_CHUNK)))) rows.set(row.key, row);
    }
    return rows;
  }

  // The k nearest vectors that have their rows, with each one's key and distance.
  async #nearest(query, k, filter) {
    if (!Number.isInteger(k) || k < 1) throw new TypeError(`k is ${k}, but has to be a positive integer`);
    if (this.#index === null) return [];
    const floats = floatsOf(query, this.#index.dimensions, 'The query');
    const options = {};
    if (filter !== undefined && filter !== null) {
      const allowed = this.#allowedKeys(filter);
      if (allowed.length === 0) return [];
      options.allowed = allowed;
    }
    // A vector may lose its row between the search and the lookup (a reader
    // racing a delete): such results are left out, and the search widened.
    for (let width = k; ; width *= 2) {
      const { ids, distances } = await this.#index.searchAsync(floats, width, options);
      const keys = Array.from(ids, Number);
      const rows = this.#rowsOf(keys);
      const found = [];
      keys.forEach((key, i) => {
        const row = rows.get(key);
        if (row !== undefined && found.length < k) found.push({ key, row, distance: distances[i] });
      });
      if (found.length === k || ids.length < width) return found;
    }
  }

  /**
   * The k documents nearest to `query` with their distances (cosine: 1 -
   * cosine similarity; euclidean: the distance; inner: 1 - the inner
   * product), nearest first.
   */
  async similaritySearchVectorWithScore(query, k, filter) {
    const found = await this.#nearest(query, k, filter);
    return found.map(({ row, distance }) => [this.#documentOf(row), distance]);
  }

  /**
   * Maximal marginal relevance: `fetchK` (default 20) nearest documents,
   * then `k` of them chosen for similarity to the query and diversity among
   * themselves (`lambda` 1: similarity only, 0: diversity only).
   */
  async maxMarginalRelevanceSearch(query, options) {
    const { k = 4, fetchK = 20, lambda = 0.5, filter } = options ?? {};
    const embedding = await this.embeddings.embedQuery(query);
    const found = await this.#nearest(embedding, Math.max(fetchK, k), filter);
    const vectors = found.map(({ key }) => Array.from(this.#index.get(key) ?? []));
    const present = found.filter((_, i) => vectors[i].length > 0);
    const chosen = maximalMarginalRelevance(embedding, vectors.filter((vector) => vector.length > 0), lambda, k);
    return chosen.map((i) => this.#documentOf(present[i].row));
  }

  /** Waits for the writing calls made so far. */
  async flush() {
    await this.#serialized(() => {});
  }

  /**
   * The store is durable after every writing call: saving to its own
   * directory only waits for them; to another directory, it writes a copy
   * there (the index file and a backup of the documents).
   */
  async save(directory) {
    const target = path.resolve(directory);
    await this.flush();
    if (target === this.#directory) return;
    if (fs.existsSync(path.join(target, DOCUMENTS_FILE)) || fs.existsSync(path.join(target, INDEX_FILE))) {
      throw storeError(`${target} already holds a Vantrel store`, 'save into a new or empty directory');
    }
    fs.mkdirSync(target, { recursive: true });
    await this.#serialized(async () => {
      if (this.#index !== null) fs.copyFileSync(path.join(this.#directory, INDEX_FILE), path.join(target, INDEX_FILE));
      await this.#db.backup(path.join(target, DOCUMENTS_FILE));
    });
  }

  /** Closes the index and the documents; waits for nothing, so await flush() first. */
  close() {
    if (this.#index !== null && !this.#index.closed) this.#index.close();
    if (this.#db?.open) this.#db.close();
  }

  [Symbol.dispose]() {
    this.close();
  }

  /** Opens the store saved in `directory` (see the constructor's options). */
  static async load(directory, embeddings, options = {}) {
    return new this(embeddings, { ...options, directory });
  }

  /** Opens an existing store: `config.directory` as for the constructor. */
  static async fromExistingIndex(embeddings, config) {
    return new this(embeddings, config);
  }

  /** A new or existing store with these texts added (metadatas: one object each, or one for all). */
  static async fromTexts(texts, metadatas, embeddings, config) {
    const documents = texts.map((text, i) => new Document({
      pageContent: text,
      metadata: Array.isArray(metadatas) ? metadatas[i] ?? {} : metadatas ?? {},
    }));
    return this.fromDocuments(documents, embeddings, config);
  }

  /** A new or existing store with these documents added. */
  static async fromDocuments(documents, embeddings, config) {
    const store = new this(embeddings, config);
    try {
      await store.addDocuments(documents);
    } catch (error) {
      store.close();
      throw error;
    }
    return store;
  }
}
