/**
 * vantrel-langchain: a LangChain.js vector store whose vectors live in a
 * Vantrel index file and whose documents live in SQLite, in one directory.
 * Every write is durable when its promise resolves; readers in other
 * processes (`readOnly: true`) follow the writer's commits.
 */
import type { DocumentInterface } from '@langchain/core/documents';
import type { EmbeddingsInterface } from '@langchain/core/embeddings';
import { SaveableVectorStore, type MaxMarginalRelevanceSearchOptions } from '@langchain/core/vectorstores';
import type { Callbacks } from '@langchain/core/callbacks/manager';

/** The index file in the store's directory. */
export const INDEX_FILE: 'vectors.vantrel';
/** The documents' SQLite database in the store's directory. */
export const DOCUMENTS_FILE: 'documents.sqlite';

/** A metadata value a filter compares with (of the same JSON type). */
export type FilterValue = string | number | boolean | null;
/**
 * Operators on one field, all of which must hold. A field holding an array
 * matches when one of its elements does; $ne and $nin, the negations of $eq
 * and $in, also match documents without the field.
 */
export interface FieldOperators {
  $eq?: FilterValue;
  $ne?: FilterValue;
  /** Numbers compare with numbers, strings with strings (by code point). */
  $gt?: number | string;
  $gte?: number | string;
  $lt?: number | string;
  $lte?: number | string;
  $in?: FilterValue[];
  $nin?: FilterValue[];
}
/** Top-level metadata fields, each a value to equal or operators, all of which must hold; $and and $or combine filters. */
export type MetadataFilter = {
  $and?: MetadataFilter[];
  $or?: MetadataFilter[];
  [field: string]: FilterValue | FieldOperators | MetadataFilter[] | undefined;
};
/** A metadata filter, or a function called on each document. */
export type VantrelFilter = MetadataFilter | ((doc: DocumentInterface) => boolean);

export interface VantrelStoreConfig {
  /** The directory that holds the store; a writer creates it. */
  directory: string;
  /** Open a reader: it only searches, and follows the writer's commits. Default false. */
  readOnly?: boolean;
  /** A new store's metric: `'cosine'` (the default), `'euclidean'` or `'inner'` (1 - the inner product); an existing one must have it. */
  metric?: 'cosine' | 'euclidean' | 'inner';
  /** Create the index at once with vectors of this length (otherwise with the first vectors added). */
  dimensions?: number;
  /** Vantrel's beam width of search, for this open only. Default 50. */
  efSearch?: number;
  /** Vantrel's beam width of insertion, for this open only. Default 200. */
  efConstruction?: number;
  /** Neighbours per node on the upper layers, fixed when the index is created. Default 16. */
  maxConnections?: number;
}

export interface AddOptions {
  /** One id per document; an id already in the store replaces its document. */
  ids?: string[];
}

export class VantrelStore extends SaveableVectorStore implements Disposable {
  FilterType: VantrelFilter;

  /** Opens (a writer creates) the store in `config.directory`. */
  constructor(embeddings: EmbeddingsInterface, config: VantrelStoreConfig);

  readonly directory: string;
  readonly readOnly: boolean;
  /** The number of documents that have their vectors. */
  readonly size: number;

  _vectorstoreType(): string;
  /** Adds the documents with their vectors; resolves with their ids once durable. */
  addVectors(vectors: number[][], documents: DocumentInterface[], options?: AddOptions): Promise<string[]>;
  addDocuments(documents: DocumentInterface[], options?: AddOptions): Promise<string[]>;
  /** Deletes the documents of these ids; ids not in the store are ignored. */
  delete(params: { ids: string[] }): Promise<void>;
  /** Nearest first, with distances (cosine: 1 - cosine similarity; euclidean: the distance). */
  similaritySearchVectorWithScore(query: number[], k: number, filter?: VantrelFilter): Promise<[DocumentInterface, number][]>;
  maxMarginalRelevanceSearch(query: string, options: MaxMarginalRelevanceSearchOptions<VantrelFilter>,
    callbacks?: Callbacks): Promise<DocumentInterface[]>;
  /** Waits for the writing calls made so far. */
  flush(): Promise<void>;
  /** Waits for the writes in progress; another directory gets a copy of the store. */
  save(directory: string): Promise<void>;
  /** Closes the index and the documents. */
  close(): void;
  [Symbol.dispose](): void;

  static load(directory: string, embeddings: EmbeddingsInterface,
    options?: Omit<VantrelStoreConfig, 'directory'>): Promise<VantrelStore>;
  static fromExistingIndex(embeddings: EmbeddingsInterface, config: VantrelStoreConfig): Promise<VantrelStore>;
  static fromTexts(texts: string[], metadatas: object[] | object, embeddings: EmbeddingsInterface,
    config: VantrelStoreConfig): Promise<VantrelStore>;
  static fromDocuments(documents: DocumentInterface[], embeddings: EmbeddingsInterface,
    config: VantrelStoreConfig): Promise<VantrelStore>;
}
