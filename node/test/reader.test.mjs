// A reader in a child process follows a writer in this one: it sees each
// commit (flush, deletion, compaction) and nothing that is not committed.
import assert from 'node:assert/strict';
import { fork } from 'node:child_process';
import { once } from 'node:events';
import test from 'node:test';

import { Index } from 'vantrel';

import { indexPath, randomVectors, row } from './support/fixtures.mjs';

const DIMENSIONS = 8;

test('a reader in a child process follows the writer', async (t) => {
  const file = indexPath(t);
  const writer = new Index(file, { dimensions: DIMENSIONS });
  t.after(() => writer.close());
  const vectors = randomVectors(300, DIMENSIONS, 41);
  writer.addBatch(vectors.subarray(0, 100 * DIMENSIONS));
  writer.flush();

  const child = fork(new URL('./support/reader-child.mjs', import.meta.url), [file, String(DIMENSIONS)]);
  t.after(() => child.connected && child.disconnect());
  const [ready] = await once(child, 'message');
  assert.equal(ready, 'ready');
  const ask = async (i, ids) => {
    child.send({ query: Array.from(row(vectors, DIMENSIONS, i)), ids: ids.map(String) });
    return (await once(child, 'message'))[0];
  };

  let seen = await ask(5, [5, 150]);
  assert.deepEqual([seen.size, seen.deletedCount, seen.has, seen.nearest, seen.distance], [100, 0, [true, false], '5', 0]);
  assert.equal(seen.add, 'ReadOnlyError VANTREL_READ_ONLY');
  assert.equal(seen.writer, 'LockedError VANTREL_LOCKED');

  // Added but not flushed: not there for the reader.
  writer.addBatch(vectors.subarray(100 * DIMENSIONS, 200 * DIMENSIONS));
  seen = await ask(150, [150]);
  assert.deepEqual([seen.size, seen.has], [100, [false]]);
  assert.notEqual(seen.nearest, '150');

  await writer.flushAsync();
  seen = await ask(150, [150]);
  assert.deepEqual([seen.size, seen.has, seen.nearest], [200, [true], '150']);

  for (let id = 0; id < 50; id++) writer.delete(id);
  writer.flush();
  seen = await ask(10, [10, 60]);
  assert.deepEqual([seen.size, seen.deletedCount, seen.has], [150, 50, [false, true]]);
  assert.notEqual(seen.nearest, '10');

  // The compaction renames a new file over the old one; the reader moves to it.
  writer.addBatch(vectors.subarray(200 * DIMENSIONS), [...Array(100).keys()].map((i) => 2n ** 63n + BigInt(i)));
  await writer.compactAsync();
  seen = await ask(250, [60, 2n ** 63n + 50n]);
  assert.deepEqual([seen.size, seen.deletedCount, seen.has, seen.nearest], [250, 0, [true, true], String(2n ** 63n + 50n)]);

  child.disconnect();
  const [code] = await once(child, 'exit');
  assert.equal(code, 0);
});
