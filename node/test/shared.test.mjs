// Inputs in shared memory: another thread may write them while a call runs,
// so what the library checks has to be what it stores.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import test from 'node:test';
import { Worker } from 'node:worker_threads';

import { Index, InvalidArgumentError } from 'vantrel';

import { indexPath } from './support/fixtures.mjs';

const DIMENSIONS = 64;
const ROWS = 8;

test('a vector in a SharedArrayBuffer written by another thread never stores NaN', async (t) => {
  for (const metric of ['euclidean', 'cosine']) {
    const index = new Index(indexPath(t), { dimensions: DIMENSIONS, metric, efConstruction: 16 });
    t.after(() => index.close());
    const shared = new SharedArrayBuffer(4 * DIMENSIONS * ROWS);
    const stop = new SharedArrayBuffer(4);
    const worker = new Worker(new URL('./support/scribbler.mjs', import.meta.url), { workerData: { buffer: shared, stop, flash: 100, gap: 1000 } });
    await once(worker, 'message');
    const vector = new Float32Array(shared, 0, DIMENSIONS);
    const rows = new Float32Array(shared);
    let refused = 0;
    for (let i = 0; i < 1000; i++) {
      try {
        if (i % 2 === 0) index.add(vector);
        else index.addBatch(rows);
      } catch (error) {
        if (!(error instanceof InvalidArgumentError)) throw error;
        refused++;
      }
    }
    Atomics.store(new Int32Array(stop), 0, 1);
    await once(worker, 'exit');
    const damaged = Array.from(index.ids()).filter((id) => index.get(id).some((x) => !Number.isFinite(x)));
    assert.deepEqual(damaged, [], `${metric}: ${damaged.length} stored vectors hold NaN (${refused} adds refused)`);
  }
});
