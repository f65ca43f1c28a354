// The Index class: every call on a writer and a reader, with typed arrays and
// plain arrays, 64-bit ids, the checks of its arguments and its options, and
// closing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import test from 'node:test';
import { pathToFileURL } from 'node:url';

import * as vantrel from 'vantrel';
import {
  DimensionMismatchError,
  FullError,
  Index,
  InvalidArgumentError,
  NO_ID,
  NotFoundError,
  OptionsMismatchError,
} from 'vantrel';

import { bruteForce, indexPath, randomVectors, row } from './support/fixtures.mjs';

// Four points on a line: the nearest of x are known.
const LINE = [
  [0, 0, 0, 0],
  [1, 0, 0, 0],
  [2, 0, 0, 0],
  [3, 0, 0, 0],
];

function lineIndex(t, options = {}) {
  const index = new Index(indexPath(t), { dimensions: 4, ...options });
  t.after(() => index.close());
  index.addBatch(LINE);
  return index;
}

test('a writer: adding, reading back, deleting, flushing and compacting', (t) => {
  const file = indexPath(t);
  const index = new Index(file, { dimensions: 4 });
  t.after(() => index.close());
  assert.deepEqual(
    [index.path, index.dimensions, index.metric, index.precision, index.readOnly, index.closed],
    [file, 4, 'euclidean', 'full', false, false],
  );
  assert.deepEqual([index.maxConnections, index.efConstruction, index.efSearch], [16, 200, 50]);
  assert.equal(index.size, 0);

  // One vector at a time, as a plain array and as typed arrays.
  assert.equal(index.add([0, 0, 0, 0]), 0n);
  assert.equal(index.add(new Float32Array([1, 0, 0, 0])), 1n);
  assert.equal(index.add(new Float64Array([2, 0, 0, 0])), 2n);
  assert.equal(index.add([3, 0, 0, 0], 30), 30n);
  assert.equal(index.add([4, 0, 0, 0], 40n), 40n);
  // Batches: rows, one flat Float32Array, with ids of each form.
  assert.deepEqual(index.addBatch([[5, 0, 0, 0], new Float32Array([6, 0, 0, 0])]), new BigUint64Array([41n, 42n]));
  assert.deepEqual(index.addBatch(new Float32Array([7, 0, 0, 0, 8, 0, 0, 0]), [70, 80n]), new BigUint64Array([70n, 80n]));
  assert.deepEqual(index.addBatch([[9, 0, 0, 0]], new BigUint64Array([90n])), new BigUint64Array([90n]));
  assert.deepEqual(index.addBatch([]), new BigUint64Array(0));
  assert.deepEqual(index.addBatch(new Float32Array(0)), new BigUint64Array(0));

  assert.equal(index.size, 10);
  assert.deepEqual(index.ids(), new BigUint64Array([0n, 1n, 2n, 30n, 40n, 41n, 42n, 70n, 80n, 90n]));
  assert.deepEqual(index.get(80), new Float32Array([8, 0, 0, 0]));
  assert.equal(index.get(81), undefined);
  assert.deepEqual([index.has(30), index.has(31n), index.has(NO_ID)], [true, false, false]);

  const { ids, distances } = index.search([6.9, 0, 0, 0], 3);
  assert.ok(ids instanceof BigUint64Array && distances instanceof Float32Array);
  assert.deepEqual(ids, new BigUint64Array([70n, 42n, 80n]));
  assert.deepEqual(Array.from(distances, (d) => d.toFixed(4)), ['0.1000', '0.9000', '1.1000']);

  assert.equal(index.delete(70), true);
  assert.equal(index.delete(70n), false);
  assert.equal(index.delete(12345), false);
  assert.deepEqual([index.size, index.deletedCount, index.has(70)], [9, 1, false]);
  assert.deepEqual(index.search([6.9, 0, 0, 0], 1).ids, new BigUint64Array([42n]));

  index.flush();
  index.compact();
  assert.deepEqual([index.size, index.deletedCount], [9, 0]);
  assert.deepEqual(index.get(90n), new Float32Array([9, 0, 0, 0]));
  index.warm();
  index.useHugePages();
});

test('searches: fewer results than k, filters, batches with their rows cut short', (t) => {
  const index = lineIndex(t);
  const few = index.search([0.2, 0, 0, 0], 10);
  assert.deepEqual(few.ids, new BigUint64Array([0n, 1n, 2n, 3n]));
  assert.deepEqual(index.search(new Float32Array([0, 0, 0, 0])).ids.length, 4, 'k is 10 when not given');

  assert.deepEqual(index.search([0, 0, 0, 0], 2, { allowed: [2, 3n] }).ids, new BigUint64Array([2n, 3n]));
  assert.deepEqual(index.search([0, 0, 0, 0], 2, { allowed: new BigUint64Array(0) }).ids, new BigUint64Array(0));
  assert.deepEqual(index.search([0, 0, 0, 0], 2, { excluded: [0, 1] }).ids, new BigUint64Array([2n, 3n]));
  assert.deepEqual(index.search([0, 0, 0, 0], 2, { excluded: [] }).ids, new BigUint64Array([0n, 1n]));
  assert.deepEqual(index.search([0, 0, 0, 0], 2, {}).ids, new BigUint64Array([0n, 1n]));
  // Both: the allowed ids that are not excluded.
  assert.deepEqual(index.search([0, 0, 0, 0], 4, { allowed: [1, 2, 3n], excluded: [2] }).ids, new BigUint64Array([1n, 3n]));
  assert.deepEqual(index.search([0, 0, 0, 0], 4, { allowed: [2], excluded: [2] }).ids, new BigUint64Array(0));
  assert.throws(() => index.search([0, 0, 0, 0], 2, { allow: [1] }), TypeError);

  // Three forms of the same two queries; rows of 4 results for k = 6.
  const queries = [[0.1, 0, 0, 0], [2.9, 0, 0, 0]];
  for (const form of [queries, new Float32Array(queries.flat()), queries.map((q) => Float64Array.from(q))]) {
    const rows = index.searchBatch(form, 6);
    assert.equal(rows.length, 2);
    assert.deepEqual(rows[0].ids, new BigUint64Array([0n, 1n, 2n, 3n]));
    assert.deepEqual(rows[1].ids, new BigUint64Array([3n, 2n, 1n, 0n]));
    assert.equal(rows[1].distances.length, 4);
    assert.ok(rows[1].distances.every((d, i, all) => i === 0 || all[i - 1] <= d));
  }
  assert.deepEqual(index.searchBatch([], 3), []);
});

test('ids are 64-bit: bigints up to 2^64 - 2, safe-integer numbers, nothing else', (t) => {
  const index = new Index(indexPath(t), { dimensions: 4 });
  t.after(() => index.close());
  const top = 2n ** 64n - 2n;
  assert.equal(index.add([1, 2, 3, 4], top), top);
  assert.equal(index.add([1, 2, 3, 5], Number.MAX_SAFE_INTEGER), BigInt(Number.MAX_SAFE_INTEGER));
  assert.deepEqual(index.ids(), new BigUint64Array([top, BigInt(Number.MAX_SAFE_INTEGER)]));
  assert.deepEqual(index.search([1, 2, 3, 4], 1).ids, new BigUint64Array([top]));
  assert.deepEqual(index.get(top), new Float32Array([1, 2, 3, 4]));
  assert.equal(index.has(top), true);

  assert.throws(() => index.add([0, 0, 0, 0], NO_ID), {
    name: 'InvalidArgumentError',
    message: /^Id 18446744073709551615 is reserved/,
  });
  // The next id would be 2^64 - 1.
  assert.throws(() => index.add([0, 0, 0, 0]), FullError);

  const refused = [
    [2 ** 53, InvalidArgumentError, /^id is 9007199254740992, which is above 2\^53 - 1.*\nhelp: pass ids above 9007199254740991 as bigint/],
    [-1, InvalidArgumentError, /^id is -1, which is no id\n/],
    [1.5, InvalidArgumentError, /^id is 1.5, which is no id\n/],
    [NaN, InvalidArgumentError, /^id is NaN, which is no id\n/],
    [-1n, InvalidArgumentError, /^id is -1, which is outside the 64 bits of ids\nhelp: pass an id from 0 to 18446744073709551614$/],
    [2n ** 64n, InvalidArgumentError, /^id is 18446744073709551616, which is outside the 64 bits/],
    ['3', TypeError, /^id is a string, but has to be a bigint or a number$/],
    [null, TypeError, /^id is null/],
  ];
  for (const [id, error, message] of refused) {
    for (const call of [() => index.add([0, 0, 0, 0], id), () => index.get(id), () => index.has(id), () => index.delete(id)]) {
      assert.throws(call, (e) => e instanceof error && message.test(e.message), `id ${String(id)}`);
    }
  }
  assert.throws(() => index.addBatch([[0, 0, 0, 0], [1, 1, 1, 1]], [5, 2 ** 60]), {
    message: /^ids\[1\] is 1152921504606846976, which is above 2\^53 - 1/,
  });
  assert.throws(() => index.search([0, 0, 0, 0], 1, { allowed: [1, 'two'] }), { name: 'TypeError', message: /^allowed\[1\] is a string/ });
  assert.equal(index.size, 2, 'nothing was added by the refused calls');
});

test('vectors and batches: their checks, and nothing added when a batch is refused', (t) => {
  const index = lineIndex(t);
  const detached = new Float32Array(4);
  structuredClone(detached.buffer, { transfer: [detached.buffer] });
  const cases = [
    [() => index.add([1, 2, '3', 4]), TypeError, /^vector\[2\] is a string, but has to be a number$/],
    [() => index.add('1234'), TypeError, /^vector is a string, but has to be a Float32Array, a Float64Array or an array of numbers$/],
    [() => index.add(new Int32Array(4)), TypeError, /^vector is an Int32Array, but has to be a Float32Array/],
    [() => index.addBatch([new Uint8Array(4)]), TypeError, /^vectors\[0\] is a Uint8Array, but has to be a vector/],
    [() => index.add(detached), TypeError, /^vector's buffer is detached/],
    [() => index.addBatch([detached]), TypeError, /^vectors\[0\]'s buffer is detached/],
    [() => index.search(detached), TypeError, /^query's buffer is detached/],
    [() => index.add(new BigInt64Array(4)), TypeError, /^vector is a BigInt64Array/],
    [() => index.add([1, 2, 3]), DimensionMismatchError, /^The vector has 3 components, but this index holds vectors of 4\nhelp: /],
    [() => index.add([1, NaN, 3, 4]), InvalidArgumentError, /^The vector has NaN at component 1, but every component has to be a finite number\n/],
    [() => index.addBatch(new Float32Array(6)), DimensionMismatchError,
      /^A batch of 6 floats is not a whole number of vectors of 4\nhelp: pass the vectors back to back, 4 floats each$/],
    [() => index.addBatch([[1, 2, 3, 4], [1, 2, 3]]), DimensionMismatchError,
      /^Vector 1 of the batch has 3 components, but this index holds vectors of 4\nhelp: /],
    [() => index.addBatch([[1, 2, 3, 4], 5]), TypeError, /^vectors\[1\] is a number, but has to be a vector/],
    [() => index.addBatch([[1, 2, 3, 4], [1, 2, 3, undefined]]), TypeError, /^vectors\[1\]\[3\] is undefined/],
    [() => index.addBatch([[5, 5, 5, 5], [6, 6, 6, Infinity]]), InvalidArgumentError, /^Vector 1 of the batch has inf/],
    [() => index.addBatch([[5, 5, 5, 5], [6, 6, 6, 6]], [7]), InvalidArgumentError, /^ids holds 1 ids for 2 vectors\n/],
    [() => index.addBatch([[5, 5, 5, 5], [6, 6, 6, 6]], [7, 7]), InvalidArgumentError, /^Id 7 is given twice in the batch/],
    [() => index.addBatch([[5, 5, 5, 5], [6, 6, 6, 6]], [7, 3]), vantrel.IdInUseError, /^Id 3 is already in use\n/],
    [() => index.addBatch({ length: 4 }), TypeError, /^vectors is an object, but has to be an array of vectors/],
    [() => index.search([1, 2, 3]), DimensionMismatchError, /^The query has 3 components/],
    [() => index.searchBatch([[1, 2, 3, 4], [1, 2, NaN, 4]]), InvalidArgumentError, /^Query 1 of the batch has NaN at component 2/],
    [() => index.searchBatch([[1, 2, 3, 4], [1, 2, 3]]), DimensionMismatchError, /^Query 1 of the batch has 3 components/],
    [() => index.searchBatch(new Float32Array(5)), DimensionMismatchError, /^A batch of 5 floats is not a whole number of queries of 4\n/],
  ];
  for (const [call, error, message] of cases) {
    assert.throws(call, (e) => e instanceof error && message.test(e.message), message.source);
  }
  assert.equal(index.size, 4);
});

test('k: 0 and what is no whole number are refused', (t) => {
  const index = lineIndex(t);
  assert.throws(() => index.search([0, 0, 0, 0], 0), { name: 'InvalidArgumentError', message: /^k is 0\b/ });
  assert.throws(() => index.searchBatch([[0, 0, 0, 0]], 0), { name: 'InvalidArgumentError', message: /^k is 0\b/ });
  for (const k of [-1, 2.5, NaN, 2 ** 32]) {
    assert.throws(() => index.search([0, 0, 0, 0], k), { name: 'InvalidArgumentError', message: new RegExp(`^k is ${k}, which is no whole number`) });
  }
  assert.throws(() => index.search([0, 0, 0, 0], '3'), TypeError);
  assert.equal(index.search([0, 0, 0, 0], 100_000).ids.length, 4);
  // A huge k asks for no more room than the index has vectors.
  assert.equal(index.search([0, 0, 0, 0], 2 ** 32 - 1).ids.length, 4);
  assert.equal(index.searchBatch([[0, 0, 0, 0], [1, 0, 0, 0]], 2 ** 32 - 1)[1].ids.length, 4);
});

test('opening: options are checked, and a refused open leaves no file', async (t) => {
  const file = indexPath(t);
  const cases = [
    [{}, TypeError, /^dimensions is missing, and there is no index at /],
    [{ readOnly: true }, NotFoundError, /^There is no index at /],
    [{ dimensions: 0 }, InvalidArgumentError, /^dimensions is 0, but has to be between 1 and 4096\n/],
    [{ dimensions: 5000 }, InvalidArgumentError, /^dimensions is 5000, but has to be between 1 and 4096\n/],
    [{ dimensions: -4 }, InvalidArgumentError, /^dimensions is -4, which is no whole number/],
    [{ dimensions: '4' }, TypeError, /^dimensions is a string/],
    [{ dimensions: 4, metric: 'manhattan' }, InvalidArgumentError, /^metric is 'manhattan', which is no metric\nhelp: pass 'euclidean', 'cosine' or 'inner'$/],
    [{ dimensions: 4, metric: 1 }, TypeError, /^metric is a number, but has to be a string/],
    [{ dimensions: 4, precision: 'double' }, InvalidArgumentError, /^precision is 'double', which is no precision\nhelp: pass 'full', 'half' or 'quantized'$/],
    [{ dimensions: 4, precision: 2 }, TypeError, /^precision is a number, but has to be a string: 'full', 'half' or 'quantized'$/],
    [{ dimensions: 4, maxConnections: 1 }, InvalidArgumentError, /^max_connections is 1, but has to be between 2 and 32,767\n/],
    [{ dimensions: 4, maxConnections: 70000 }, InvalidArgumentError, /^max_connections is 70000/],
    [{ dimensions: 4, maxConnections: 2 ** 32 }, InvalidArgumentError, /^maxConnections is 4294967296, which is no whole number/],
    [{ dimensions: 4, efSearch: 1.5 }, InvalidArgumentError, /^efSearch is 1.5, which is no whole number/],
    [{ dimensions: 4, maxConnections: 0 }, InvalidArgumentError, /^max_connections is 0, but has to be between 2 and 32,767\n/],
    [{ dimensions: 4, efSearch: 0 }, InvalidArgumentError, /^efSearch is 0, but has to be at least 1\n/],
    [{ dimensions: 4, lockWait: 2 ** 32 }, InvalidArgumentError, /^lockWait is 4294967296, which is no whole number/],
    [{ dimensions: 4, readOnly: 'yes' }, TypeError, /^readOnly is a string, but has to be a boolean$/],
    [{ dimensions: 4, compactAbove: 0 }, InvalidArgumentError, /^compactAbove is 0, but has to be above 0 and at most 1\n/],
    [{ dimensions: 4, compactAbove: 1.5 }, InvalidArgumentError, /^compactAbove is 1.5, but has to be above 0/],
    [{ dimensions: 4, compactAbove: NaN }, InvalidArgumentError, /^compactAbove is NaN, but has to be above 0/],
    [{ dimensions: 4, compactAbove: '0.5' }, InvalidArgumentError, /^compactAbove is a string, but has to be above 0/],
    [{ dimensions: 4, dims: 4 }, TypeError, /^dims is no option of Index; they are dimensions, metric, /],
    [{ dimensions: 4, readOnly: true }, NotFoundError, /^There is no index at /],
  ];
  for (const [options, error, message] of cases) {
    assert.throws(() => new Index(file, options), (e) => e instanceof error && message.test(e.message), JSON.stringify(options));
    assert.equal(fs.existsSync(file), false, JSON.stringify(options));
  }
  assert.throws(() => new Index(file), { name: 'TypeError', message: /^dimensions is missing, and there is no index at .* to take them from\n/ });
  assert.throws(() => new Index(file, null), { name: 'TypeError', message: /^Index is null, but has to be an object$/ });
  assert.throws(() => new Index(42, { dimensions: 4 }), { name: 'TypeError', message: /^path is a number/ });

  // A file: URL names the same file as its path.
  const index = new Index(pathToFileURL(file), { dimensions: 4, maxConnections: 8, efConstruction: 40, efSearch: 20 });
  assert.deepEqual([index.path, index.maxConnections, index.efConstruction, index.efSearch], [file, 8, 40, 20]);
  index.close();
  assert.throws(() => new Index(file, { dimensions: 4, maxConnections: 16 }),
    { name: 'OptionsMismatchError', message: /^This index was created with max_connections 8/ });
});

test('an existing index opens without its settings: they are the file\'s, and ones given must agree', (t) => {
  const file = indexPath(t);
  const created = new Index(file, { dimensions: 6, metric: 'cosine', precision: 'half', maxConnections: 8 });
  created.add([1, 2, 3, 4, 5, 6]);
  created.flush();
  created.close();
  const settings = (index) => [index.dimensions, index.metric, index.precision, index.maxConnections, index.readOnly, index.size];
  for (const readOnly of [false, true]) {
    const index = new Index(file, readOnly ? { readOnly } : undefined);
    assert.deepEqual(settings(index), [6, 'cosine', 'half', 8, readOnly, 1]);
    index.close();
  }
  const refused = [
    [{ dimensions: 5 }, DimensionMismatchError, /holds vectors of 6 dimensions, not 5\n/],
    [{ metric: 'euclidean' }, OptionsMismatchError, /./],
    [{ precision: 'full', readOnly: true }, OptionsMismatchError, /keeps its vectors in half precision, not full\n/],
    [{ maxConnections: 16, readOnly: true }, OptionsMismatchError, /^This index was created with max_connections 8/],
  ];
  for (const [options, error, message] of refused) {
    assert.throws(() => new Index(file, options), (e) => e instanceof error && message.test(e.message), JSON.stringify(options));
  }
  // A file that is no index: the library says so.
  const garbage = `${file}.garbage`;
  fs.writeFileSync(garbage, Buffer.alloc(200_000, 7));
  assert.throws(() => new Index(garbage), { name: 'NotAnIndexError' });
  assert.throws(() => new Index(garbage, { readOnly: true }), { name: 'NotAnIndexError' });
});

test('each precision answers exactly on a small case, and its file keeps it', (t) => {
  const dimensions = 16;
  const vectors = randomVectors(300, dimensions, 5);
  const queries = randomVectors(20, dimensions, 6);
  for (const [precision, other] of [['full', 'half'], ['half', 'quantized'], ['quantized', 'full']]) {
    const file = indexPath(t);
    const writer = new Index(file, { dimensions, precision });
    writer.addBatch(vectors);
    assert.equal(writer.precision, precision);
    // Against the vectors as the index keeps them (half precision rounds them).
    const stored = new Float32Array(vectors.length);
    for (let i = 0; i < 300; i++) stored.set(writer.get(i), i * dimensions);
    const expected = [];
    for (let q = 0; q < 20; q++) {
      const query = row(queries, dimensions, q);
      expected.push(bruteForce(stored, dimensions, query, 10));
      assert.deepEqual(writer.search(query, 10, { ef: 300 }).idNumbers(), expected[q], `${precision}, query ${q}`);
    }
    writer.flush();
    writer.close();

    const reader = new Index(file, { readOnly: true });
    assert.deepEqual([reader.precision, reader.size], [precision, 300]);
    assert.deepEqual(reader.searchBatch(queries, 10, { ef: 300 }).map((r) => r.idNumbers()), expected);
    reader.close();
    for (const readOnly of [false, true]) {
      assert.throws(() => new Index(file, { precision: other, readOnly }), (e) => e instanceof OptionsMismatchError &&
        new RegExp(`keeps its vectors in ${precision} precision, .*not ${other}\n`).test(e.message), `${precision}, ${readOnly}`);
    }
  }
});

test('a reader takes the file\'s metric and precision; ones given have to agree', (t) => {
  const file = indexPath(t);
  const writer = new Index(file, { dimensions: 4, metric: 'cosine', precision: 'half' });
  t.after(() => writer.close());
  writer.add([3, 4, 0, 0]);
  writer.flush();

  const reader = new Index(file, { dimensions: 4, readOnly: true });
  t.after(() => reader.close());
  assert.deepEqual([reader.metric, reader.precision, reader.readOnly, reader.size], ['cosine', 'half', true, 1]);
  // Stored unit length under cosine, in half precision.
  assert.ok(Math.abs(reader.get(0)[0] - 0.6) < 1e-3 && Math.abs(reader.get(0)[1] - 0.8) < 1e-3);
  assert.ok(reader.search([4, -3, 0, 0], 1).distances[0] > 0.99, 'orthogonal: 1 - cosine is 1');

  assert.throws(() => new Index(file, { dimensions: 4, readOnly: true, metric: 'euclidean' }), {
    name: 'OptionsMismatchError',
    message: `The index at ${file} was created with cosine distance, not euclidean\nhelp: open it with metric: 'cosine', or leave metric out: a reader takes the file's`,
  });
  assert.throws(() => new Index(file, { dimensions: 4, readOnly: true, precision: 'full' }), {
    name: 'OptionsMismatchError',
    message: /^The index at .* keeps its vectors in half precision, not full\n/,
  });
  const agreeing = new Index(file, { dimensions: 4, readOnly: true, metric: 'cosine', precision: 'half' });
  agreeing.close();
});

test('closing: every later call is refused, the lock is released, close and dispose may repeat', async (t) => {
  const file = indexPath(t);
  const index = new Index(file, { dimensions: 4 });
  index.add([1, 2, 3, 4]);
  index.flush();
  index.close();
  assert.equal(index.closed, true);
  const closed = { name: 'InvalidArgumentError', code: 'VANTREL_INVALID_ARGUMENT', message: 'The index is closed\nhelp: open it again with new Index(path, options)' };
  for (const call of [() => index.size, () => index.deletedCount, () => index.add([1, 2, 3, 4]), () => index.search([1, 2, 3, 4]),
    () => index.get(0), () => index.has(0), () => index.ids(), () => index.delete(0), () => index.flush(), () => index.compact(),
    () => index.searchBatch([[1, 2, 3, 4]]), () => index.addBatch([[1, 2, 3, 4]]), () => index.warm()]) {
    assert.throws(call, closed);
  }
  await assert.rejects(index.searchAsync([1, 2, 3, 4]), closed);
  await assert.rejects(index.flushAsync(), closed);
  assert.equal(index.dimensions, 4, 'settings stay readable');
  index.close();

  const again = new Index(file, { dimensions: 4 });
  assert.equal(again.size, 1);
  again.close();
  // Symbol.dispose (for `using`) closes too, where the runtime has it.
  if (typeof Symbol.dispose === 'symbol') {
    const disposed = new Index(file, { dimensions: 4 });
    disposed[Symbol.dispose]();
    assert.equal(disposed.closed, true);
    disposed[Symbol.dispose]();
  }
});

test('CommonJS and ES modules give the same objects', () => {
  const required = createRequire(import.meta.url)('vantrel');
  assert.equal(required.Index, Index);
  assert.deepEqual(Object.keys(required).sort(), Object.keys(vantrel).filter((k) => k !== 'default').sort());
  assert.equal(vantrel.version, '0.8.0');
  assert.equal(NO_ID, 2n ** 64n - 1n);
});

test('a larger index finds each of its vectors first, in both metrics', (t) => {
  const dimensions = 24;
  const vectors = randomVectors(2000, dimensions, 5);
  for (const metric of ['euclidean', 'cosine']) {
    const index = new Index(indexPath(t, `${metric}.vantrel`), { dimensions, metric });
    t.after(() => index.close());
    const ids = index.addBatch(vectors);
    let hits = 0;
    for (let i = 0; i < 2000; i += 7) {
      const { ids: found, distances } = index.search(row(vectors, dimensions, i), 1);
      if (found[0] === ids[i] && distances[0] < 1e-5) hits++;
    }
    assert.ok(hits >= 280, `${metric}: ${hits} of 286 found themselves`);
  }
});

test('the inner metric answers the exact top k by 1 - the product of the vectors as given', async (t) => {
  const dimensions = 12;
  const count = 300;
  // Lengths from 0.1 to 3, so that products pass 1 and distances go below 0.
  const vectors = randomVectors(count, dimensions, 11);
  for (let i = 0; i < count; i++) {
    const length = 0.1 + 2.9 * ((i * 37) % 101) / 100;
    for (let d = 0; d < dimensions; d++) vectors[i * dimensions + d] *= length;
  }
  const queries = randomVectors(10, dimensions, 12);
  const file = indexPath(t, 'inner.vantrel');
  for (const precision of ['full', 'half', 'quantized']) {
    fs.rmSync(file, { force: true });
    const index = new Index(file, { dimensions, metric: 'inner', precision });
    index.addBatch(vectors);
    assert.equal(index.metric, 'inner');
    const kept = (i) => index.get(BigInt(i));
    if (precision !== 'half') assert.deepEqual(Array.from(kept(3)), Array.from(row(vectors, dimensions, 3)));
    for (let q = 0; q < 10; q++) {
      const query = row(queries, dimensions, q);
      const exact = [];
      for (let i = 0; i < count; i++) {
        const v = kept(i);
        let dot = 0;
        for (let d = 0; d < dimensions; d++) dot += query[d] * v[d];
        exact.push([1 - dot, BigInt(i)]);
      }
      exact.sort((a, b) => a[0] - b[0]);
      for (const found of [index.search(query, 10, { ef: count }), await index.searchAsync(query, 10, { ef: count })]) {
        assert.deepEqual(Array.from(found.ids), exact.slice(0, 10).map((e) => e[1]), `${precision} query ${q}`);
        for (let r = 0; r < 10; r++) assert.ok(Math.abs(found.distances[r] - exact[r][0]) < 1e-4 * (1 + Math.abs(exact[r][0])));
      }
    }
    index.flush();
    index.close();
    const reader = new Index(file, { readOnly: true });
    assert.deepEqual([reader.metric, reader.size], ['inner', count]);
    reader.close();
    assert.throws(() => new Index(file, { metric: 'euclidean' }), {
      name: 'OptionsMismatchError',
      message: /was created with inner distance, so it has to be opened with inner distance too, not euclidean\n/,
    });
  }
});

test('ef per search: a wider search finds more of the true neighbours, in every search call', async (t) => {
  const dimensions = 16;
  const vectors = randomVectors(2000, dimensions, 11);
  const index = new Index(indexPath(t), { dimensions, efConstruction: 20, maxConnections: 4 });
  t.after(() => index.close());
  index.addBatch(vectors);
  const queries = randomVectors(50, dimensions, 12);
  const truth = [];
  for (let q = 0; q < 50; q++) {
    const query = row(queries, dimensions, q);
    const distances = Array.from({ length: 2000 }, (_, i) => [row(vectors, dimensions, i).reduce((sum, x, j) => sum + (x - query[j]) ** 2, 0), i]);
    truth.push(new Set(distances.sort((a, b) => a[0] - b[0]).slice(0, 10).map(([, i]) => BigInt(i))));
  }
  const recall = (rows) => rows.reduce((sum, { ids }, q) => sum + Array.from(ids).filter((id) => truth[q].has(id)).length, 0) / 500;
  const narrow = recall(index.searchBatch(queries, 10, { ef: 10 }));
  const wide = recall(index.searchBatch(queries, 10, { ef: 400 }));
  assert.ok(wide >= 0.9 && wide > narrow + 0.2, `recall ${narrow} with ef 10, ${wide} with ef 400`);

  const query = row(queries, dimensions, 0);
  const expected = index.search(query, 10, { ef: 10 });
  assert.deepEqual(await index.searchAsync(query, 10, { ef: 10 }), expected);
  assert.deepEqual((await index.searchBatchAsync([query], 10, { ef: 10 }))[0], expected);
  assert.deepEqual(index.searchBatch([query], 10, { ef: 10 })[0], expected);
  // The default is the open's efSearch.
  const opened = new Index(index.path, { dimensions, readOnly: true, maxConnections: 4, efSearch: 10 });
  t.after(() => opened.close());
  index.flush();
  assert.deepEqual(opened.search(query, 10), expected);
  assert.deepEqual(index.search(query, 10, { ef: 400, excluded: [expected.ids[0]] }).ids.includes(expected.ids[0]), false);
  assert.throws(() => index.search(query, 10, { ef: 0 }), { name: 'InvalidArgumentError', message: /^ef is 0, but has to be at least 1\n/ });
  assert.throws(() => index.search(query, 10, { ef: 1.5 }), { name: 'InvalidArgumentError', message: /^ef is 1.5, which is no whole number/ });
  assert.throws(() => index.search(query, 10, { ef: '50' }), TypeError);
  // A huge ef asks for no more room than the index has vectors.
  assert.equal(index.search(query, 3, { ef: 2 ** 32 - 1 }).ids.length, 3);
});

test('a batch search answers the same on any number of threads, sync and async, on writers and readers', async (t) => {
  const dimensions = 16;
  const vectors = randomVectors(3000, dimensions, 21);
  const writer = new Index(indexPath(t), { dimensions, maxConnections: 8 });
  t.after(() => writer.close());
  writer.addBatch(vectors);
  writer.flush();
  const reader = new Index(writer.path, { readOnly: true });
  t.after(() => reader.close());
  const queries = randomVectors(300, dimensions, 22);
  const excluded = Array.from({ length: 300 }, (_, i) => i * 5);
  for (const index of [writer, reader]) {
    for (const filter of [{}, { excluded }, { allowed: Array.from({ length: 1000 }, (_, i) => i), excluded }]) {
      const single = Array.from({ length: 300 }, (_, q) => index.search(row(queries, dimensions, q), 10, { ef: 40, ...filter }));
      for (const threads of [1, 0, 4, 300]) {
        const options = { ef: 40, threads, ...filter };
        assert.deepEqual(index.searchBatch(queries, 10, options), single, `threads ${threads}`);
        assert.deepEqual(await index.searchBatchAsync(queries, 10, options), single, `async, threads ${threads}`);
      }
    }
  }
  assert.throws(() => writer.searchBatch(queries, 10, { threads: 1.5 }), { name: 'InvalidArgumentError', message: /^threads is 1.5/ });
  // A failing query is named by its place in the whole batch.
  const broken = Float32Array.from(queries);
  broken[250 * dimensions + 3] = NaN;
  assert.throws(() => writer.searchBatch(broken, 10, { threads: 4 }), { name: 'InvalidArgumentError', message: /^Query 250 of the batch has NaN at component 3/ });
  // Also beyond the first of the pieces a long batch is searched in.
  const long = new Float32Array(5000 * dimensions);
  for (let q = 0; q < 5000; q++) long.set(row(queries, dimensions, q % 300), q * dimensions);
  long[4500 * dimensions + 1] = Infinity;
  assert.throws(() => writer.searchBatch(long, 3), { name: 'InvalidArgumentError', message: /^Query 4500 of the batch has inf at component 1/ });
  long[4500 * dimensions + 1] = 0;
  assert.equal(writer.searchBatch(long, 3).length, 5000);
});

test('results: JSON and plain numbers for ids', (t) => {
  const index = lineIndex(t);
  const result = index.search([0, 0, 0, 0], 2);
  assert.equal(JSON.stringify(result), '{"ids":[0,1],"distances":[0,1]}');
  assert.deepEqual(result.idNumbers(), [0, 1]);
  const [row0] = index.searchBatch([[3, 0, 0, 0]], 1);
  assert.equal(JSON.stringify(row0), '{"ids":[3],"distances":[0]}');
  index.add([9, 0, 0, 0], 2n ** 60n);
  const large = index.search([9, 0, 0, 0], 2);
  assert.equal(JSON.stringify(large), '{"ids":["1152921504606846976","3"],"distances":[0,6]}');
  assert.throws(() => large.idNumbers(), { name: 'RangeError', message: /^Id 1152921504606846976 is above 2\^53 - 1/ });
});
