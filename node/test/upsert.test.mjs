// Upserts (ids in use replaced, the others added) and deletions of several
// ids, sync and async, and what they refuse.
import assert from 'node:assert/strict';
import test from 'node:test';

import { DimensionMismatchError, Index, InvalidArgumentError, NO_ID } from 'vantrel';

import { indexPath } from './support/fixtures.mjs';

function lineIndex(t) {
  const file = indexPath(t);
  const index = new Index(file, { dimensions: 4 });
  t.after(() => index.close());
  index.addBatch([[1, 0, 0, 0], [2, 0, 0, 0], [3, 0, 0, 0]], [1, 2, 3]);
  return { file, index };
}

test('upsert replaces the vectors of ids in use and adds the others', async (t) => {
  const { file, index } = lineIndex(t);
  // 2 moves to 50 and 9 is new: the old point 2 answers no more.
  assert.deepEqual(index.upsert([[50, 0, 0, 0], [90, 0, 0, 0]], [2, 9n]), new BigUint64Array([2n, 9n]));
  assert.deepEqual(index.upsert([30, 0, 0, 0], 3), new BigUint64Array([3n]));
  assert.deepEqual([index.size, index.deletedCount], [4, 2]);
  assert.deepEqual(index.get(2), new Float32Array([50, 0, 0, 0]));
  assert.deepEqual(index.search([2, 0, 0, 0], 2).ids, new BigUint64Array([1n, 3n]));

  // The async call works on copies: the caller may reuse its arrays at once.
  const vectors = new Float32Array([10, 0, 0, 0, 11, 0, 0, 0]);
  const ids = new BigUint64Array([1n, 11n]);
  const pending = index.upsertAsync(vectors, ids);
  vectors.fill(-1);
  ids.fill(7n);
  assert.deepEqual(await pending, new BigUint64Array([1n, 11n]));
  assert.deepEqual(index.get(1), new Float32Array([10, 0, 0, 0]));
  assert.deepEqual(index.get(11), new Float32Array([11, 0, 0, 0]));
  assert.equal(index.has(7), false);
  assert.deepEqual([index.size, index.deletedCount], [5, 3]);
  assert.deepEqual(index.upsert([], []), new BigUint64Array(0));

  index.flush();
  const reader = new Index(file, { readOnly: true });
  t.after(() => reader.close());
  assert.deepEqual([reader.size, reader.deletedCount], [5, 3]);
  assert.deepEqual(reader.get(3), new Float32Array([30, 0, 0, 0]));
});

test('delete of a list of ids says how many of them were present', (t) => {
  const { index } = lineIndex(t);
  assert.equal(index.delete([1, 3n, 3, 77]), 2);
  assert.equal(index.delete(new BigUint64Array([2n])), 1);
  assert.equal(index.delete([]), 0);
  assert.equal(index.delete(2), false);
  assert.deepEqual([index.size, index.deletedCount], [0, 3]);
  index.flush();
});

test('refused upserts and deletions change nothing', async (t) => {
  const { file, index } = lineIndex(t);
  const refusals = [
    [() => index.upsert([[5, 0, 0, 0]]), TypeError, /^ids is missing\nhelp: /],
    [() => index.upsert([[5, 0, 0, 0], [6, 0, 0, 0]], [1]), InvalidArgumentError, /^ids holds 1 ids for 2 vectors/],
    [() => index.upsert([[5, 0, 0, 0], [6, 0, 0, 0]], [1, 1]), InvalidArgumentError, /^Id 1 is given twice in the batch/],
    [() => index.upsert([[5, 0, 0]], [1]), DimensionMismatchError, /^Vector 0 of the batch has 3 components/],
    [() => index.upsert([[5, 0, 0, 0]], [NO_ID]), InvalidArgumentError, /is reserved/],
    [() => index.upsert([[NaN, 0, 0, 0]], [1]), InvalidArgumentError, /./],
    [() => index.upsert([[5, 0, 0, 0]], [-1]), InvalidArgumentError, /^ids\[0\] is -1, which is no id/],
    [() => index.delete([1, NO_ID]), InvalidArgumentError, /is reserved/],
    [() => index.delete([1, 'x']), TypeError, /^ids\[1\] is/],
    [() => index.delete('x'), TypeError, /^id is/],
  ];
  for (const [call, type, message] of refusals) assert.throws(call, (error) => error instanceof type && message.test(error.message));
  await assert.rejects(index.upsertAsync([[5, 0, 0, 0], [6, 0, 0, 0]], [2, 2]), InvalidArgumentError);
  assert.deepEqual([index.size, index.deletedCount], [3, 0]);
  assert.deepEqual(index.get(1), new Float32Array([1, 0, 0, 0]));

  index.flush();
  const reader = new Index(file, { readOnly: true });
  t.after(() => reader.close());
  assert.throws(() => reader.upsert([[5, 0, 0, 0]], [1]), { code: 'VANTREL_READ_ONLY' });
  assert.throws(() => reader.delete([1]), { code: 'VANTREL_READ_ONLY' });
});

test('compactAbove bounds the replaced vectors a flush leaves', (t) => {
  // 3 of 7 slots deleted after the upsert: above 0.4, so the flush compacts;
  // at 1 it never does.
  for (const [compactAbove, deleted] of [[0.4, 0], [1, 3]]) {
    const index = new Index(indexPath(t) + compactAbove, { dimensions: 4, compactAbove });
    index.addBatch([[1, 0, 0, 0], [2, 0, 0, 0], [3, 0, 0, 0], [4, 0, 0, 0]], [1, 2, 3, 4]);
    index.flush();
    index.upsert([[5, 0, 0, 0], [6, 0, 0, 0], [7, 0, 0, 0]], [1, 2, 3]);
    index.flush();
    assert.deepEqual([index.size, index.deletedCount], [4, deleted], `compactAbove ${compactAbove}`);
    index.close();
  }
});
