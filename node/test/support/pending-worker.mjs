// Run as `node pending-worker.mjs <kind> <directory>`: a worker thread opens
// an index in <directory>, starts async calls of one kind and tells the main
// thread, which terminates the worker while they are pending, then prints
// "survived". The worker's environment is torn down with the calls' results
// still to be delivered.
import path from 'node:path';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

import { Index } from 'vantrel';

import { randomVectors } from './fixtures.mjs';

const DIMENSIONS = 32;

if (isMainThread) {
  const [kind, directory] = process.argv.slice(2);
  const worker = new Worker(new URL(import.meta.url), { workerData: { kind, directory } });
  worker.on('error', (error) => {
    console.error(error);
    process.exit(1);
  });
  worker.once('message', async () => {
    await worker.terminate();
    console.log('survived');
  });
} else {
  const { kind, directory } = workerData;
  const index = new Index(path.join(directory, `${kind}.vantrel`), { dimensions: DIMENSIONS, efConstruction: 40 });
  const vectors = randomVectors(1000, DIMENSIONS, 5);
  index.addBatch(vectors);
  const queries = randomVectors(20_000, DIMENSIONS, 6);
  const start = {
    search: () => Array.from({ length: 2000 }, (_, i) => index.searchAsync(queries.subarray(i * DIMENSIONS, (i + 1) * DIMENSIONS), 10)),
    searchBatch: () => Array.from({ length: 2 }, () => index.searchBatchAsync(queries, 10)),
    addBatch: () => Array.from({ length: 2 }, () => index.addBatchAsync(vectors)),
    flush: () => Array.from({ length: 20 }, () => index.flushAsync()),
    compact: () => Array.from({ length: 2 }, () => index.compactAsync()),
    close: () => [index.searchBatchAsync(queries, 10), index.closeAsync()],
  }[kind];
  for (const pending of start()) pending.catch(() => {});
  parentPort.postMessage('started');
}
