// The async calls: their answers, async and sync calls racing on one index,
// the event loop left free during a long batch search, copies of their
// arguments, and closing while they run.
import assert from 'node:assert/strict';
import { performance } from 'node:perf_hooks';
import test from 'node:test';

import { Index } from 'vantrel';

import { indexPath, randomVectors, row } from './support/fixtures.mjs';

const DIMENSIONS = 16;

function filledIndex(t, count, seed = 3) {
  const file = indexPath(t);
  const index = new Index(file, { dimensions: DIMENSIONS });
  t.after(() => index.close());
  const vectors = randomVectors(count, DIMENSIONS, seed);
  index.addBatch(vectors);
  index.flush();
  return { index, vectors, file };
}

test('async calls answer as the sync ones do', async (t) => {
  const { index, vectors, file } = filledIndex(t, 500);
  const queries = randomVectors(20, DIMENSIONS, 9);
  const query = row(queries, DIMENSIONS, 0);
  assert.deepEqual(await index.searchAsync(query, 7), index.search(query, 7));
  assert.deepEqual(await index.searchAsync(query, 7, { excluded: [1, 2, 3] }), index.search(query, 7, { excluded: [1, 2, 3] }));
  assert.deepEqual(await index.searchAsync(query, 7, { allowed: [4, 5] }), index.search(query, 7, { allowed: [4, 5] }));
  assert.deepEqual(await index.searchBatchAsync(queries, 5), index.searchBatch(queries, 5));
  assert.deepEqual(await index.searchBatchAsync([], 5), []);

  assert.deepEqual(await index.addBatchAsync(randomVectors(3, DIMENSIONS, 4)), new BigUint64Array([500n, 501n, 502n]));
  assert.deepEqual(await index.addBatchAsync([row(vectors, DIMENSIONS, 0)], [9000]), new BigUint64Array([9000n]));
  assert.deepEqual(await index.addBatchAsync(new Float32Array(0)), new BigUint64Array(0));
  index.delete(7);

  // A reader sees the async commits.
  const reader = new Index(file, { dimensions: DIMENSIONS, readOnly: true });
  t.after(() => reader.close());
  assert.equal(reader.size, 500);
  assert.equal(await index.flushAsync(), undefined);
  assert.deepEqual([reader.size, reader.deletedCount], [503, 1]);
  assert.equal(await index.compactAsync(), undefined);
  assert.deepEqual([reader.size, reader.deletedCount, reader.has(9000n)], [503, 0, true]);
});

test('async calls racing sync ones on one index', async (t) => {
  const { index, vectors } = filledIndex(t, 1000);
  const known = new Set(Array.from({ length: 1000 }, (_, i) => BigInt(i)));
  const added = new Map(); // id -> its vector
  const pending = [];
  const searches = [];
  for (let round = 0; round < 12; round++) {
    // An async batch with ids of its own, so its ids are known before it lands.
    const batch = randomVectors(150, DIMENSIONS, 100 + round);
    const ids = Array.from({ length: 150 }, (_, i) => BigInt(10_000 + round * 1000 + i));
    ids.forEach((id, i) => added.set(id, row(batch, DIMENSIONS, i)));
    pending.push(index.addBatchAsync(batch, ids));
    pending.push(index.searchBatchAsync(randomVectors(40, DIMENSIONS, 200 + round), 5).then((rows) => searches.push(...rows)));
    searches.push(await index.searchAsync(row(vectors, DIMENSIONS, round), 5));
    if (round % 4 === 3) pending.push(round === 11 ? index.compactAsync() : index.flushAsync());
    // Sync calls in between, on the JavaScript thread.
    const id = index.add(randomVectors(1, DIMENSIONS, 300 + round));
    added.set(id, index.get(id));
    searches.push(index.search(row(vectors, DIMENSIONS, 500 + round), 5));
    assert.equal(index.delete(BigInt(round)), true);
    known.delete(BigInt(round));
    assert.ok(index.size >= 1000 - round);
  }
  await Promise.all(pending);

  for (const id of added.keys()) known.add(id);
  assert.equal(index.size, known.size);
  assert.deepEqual(new Set(index.ids()), known);
  for (const { ids, distances } of searches) {
    assert.ok(ids.length === 5 && distances.every((d, i) => i === 0 || distances[i - 1] <= d));
    // Searches may have seen ids deleted after them, never ids that never were.
    assert.ok(ids.every((id) => id < 1000n || added.has(id)));
  }
  // Each vector added by a racing call is stored whole under its id.
  for (const [id, vector] of added) assert.deepEqual(index.get(id), vector, `id ${id}`);
  let found = 0;
  for (const [id, vector] of added) if (index.search(vector, 1).ids[0] === id) found++;
  assert.ok(found >= added.size * 0.98, `${found} of ${added.size} added vectors are their own nearest`);
});

test('the event loop keeps running during a long searchBatchAsync', async (t) => {
  const { index } = filledIndex(t, 4000);
  // Enough queries for about half a second of searching, measured here.
  const probe = randomVectors(100, DIMENSIONS, 11);
  let started = performance.now();
  index.searchBatch(probe, 10);
  const perQuery = (performance.now() - started) / 100;
  const count = Math.min(200_000, Math.max(500, Math.ceil(500 / perQuery)));
  const queries = randomVectors(count, DIMENSIONS, 12);

  let ticks = 0;
  const timer = setInterval(() => ticks++, 5);
  started = performance.now();
  const rows = await index.searchBatchAsync(queries, 10);
  const elapsed = performance.now() - started;
  clearInterval(timer);
  assert.equal(rows.length, count);
  // A search on the JavaScript thread would let no tick in at all; how many
  // come in depends on the machine's load, so one is enough.
  assert.ok(ticks >= 1, `${ticks} ticks of a 5 ms timer in ${elapsed.toFixed(0)} ms of searching`);
});

test('async calls copy their arguments: the caller may reuse its arrays at once', async (t) => {
  const { index } = filledIndex(t, 10);
  const batch = randomVectors(5_000, DIMENSIONS, 21);
  const original = batch.slice();
  const ids = new BigUint64Array(5_000).map((_, i) => BigInt(100 + i));
  const adding = index.addBatchAsync(batch, ids);
  batch.fill(7);
  ids.fill(5n);
  assert.deepEqual(await adding, new BigUint64Array(5_000).map((_, i) => BigInt(100 + i)));
  assert.deepEqual(index.get(100), original.subarray(0, DIMENSIONS));
  assert.deepEqual(index.get(5_099), original.subarray(original.length - DIMENSIONS));
  assert.equal(index.has(5), true);
  assert.equal(index.size, 5_010);
});

test('close waits for async calls that run; calls not started reject', async (t) => {
  const { index, file } = filledIndex(t, 2000);
  const queries = randomVectors(3000, DIMENSIONS, 31);
  const calls = Array.from({ length: 8 }, () => index.searchBatchAsync(queries, 10));
  index.close();
  const settled = await Promise.allSettled(calls);
  for (const outcome of settled) {
    if (outcome.status === 'fulfilled') {
      assert.equal(outcome.value.length, 3000);
    } else {
      assert.equal(outcome.reason.message, 'The index is closed\nhelp: open it again with new Index(path, options)');
    }
  }
  // The writer's lock is gone: the file opens as a writer again.
  const again = new Index(file, { dimensions: DIMENSIONS });
  again.close();
});
