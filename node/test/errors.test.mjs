// Errors: a class per kind with its code, an error of every kind the library
// can be made to report (its exact message), and errors of async calls.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import test from 'node:test';

import * as vantrel from 'vantrel';
import { Index } from 'vantrel';

import { indexPath, randomVectors, temporaryDirectory } from './support/fixtures.mjs';

const { errorOf } = createRequire(import.meta.url)('../lib/errors.js');

const KINDS = [
  'InvalidArgument', 'DimensionMismatch', 'OptionsMismatch', 'NotFound', 'NotAnIndex', 'IdInUse',
  'Locked', 'ReadOnly', 'Corrupt', 'Full', 'Io', 'Other',
];
const CODES = KINDS.map((kind) => `VANTREL_${kind.replace(/(?<=.)([A-Z])/g, '_$1').toUpperCase()}`);

test('one class per kind, with the kind, a string code and the C number, made from the number', () => {
  KINDS.forEach((kind, place) => {
    const cls = vantrel[`${kind}Error`];
    const errno = place + 1;
    assert.deepEqual([cls.kind, cls.code, cls.errno], [kind, CODES[place], errno]);
    const error = errorOf(errno, `What went wrong ${errno}\nhelp: what to do`);
    assert.ok(error instanceof cls && error instanceof vantrel.VantrelError && error instanceof Error);
    assert.deepEqual([error.kind, error.code, error.errno, error.name], [kind, CODES[place], errno, `${kind}Error`]);
    assert.equal(String(error), `${kind}Error: What went wrong ${errno}\nhelp: what to do`);
    assert.ok(error.stack.startsWith(`${kind}Error: What went wrong ${errno}`));
  });
  // Faults: the panic and the handle it left unusable. Other code-12 failures stay OtherError.
  for (const message of ['Vantrel panicked: bad slot\nhelp: this is a bug', 'The index is unusable after an earlier panic\nhelp: free']) {
    const error = errorOf(12, message);
    assert.ok(error instanceof vantrel.PanicError && error instanceof vantrel.OtherError);
    assert.deepEqual([error.kind, error.code, error.errno, error.name], ['Other', 'VANTREL_PANIC', 12, 'PanicError']);
  }
  assert.equal(errorOf(12, 'Something else').constructor, vantrel.OtherError);
  assert.equal(errorOf(99, 'From a newer library').constructor, vantrel.OtherError);
});

test('an error of every kind the library reports, with its message', async (t) => {
  const directory = temporaryDirectory(t);
  const file = path.join(directory, 'index.vantrel');
  const writer = new Index(file, { dimensions: 4 });
  t.after(() => writer.close());
  writer.add([1, 2, 3, 4]);
  writer.add([5, 6, 7, 8], 2n ** 64n - 2n);
  writer.flush();
  const reader = new Index(file, { dimensions: 4, readOnly: true });
  t.after(() => reader.close());

  const garbage = path.join(directory, 'garbage');
  fs.writeFileSync(garbage, Buffer.alloc(10000, 7));
  // Both header copies the same: a file that contradicts itself.
  const twins = path.join(directory, 'twins.vantrel');
  fs.copyFileSync(file, twins);
  const copy0 = Buffer.alloc(0x10000);
  const fd = fs.openSync(twins, 'r+');
  fs.readSync(fd, copy0, 0, copy0.length, 0);
  fs.writeSync(fd, copy0, 0, copy0.length, 0x10000);
  fs.closeSync(fd);

  const cases = [
    ['InvalidArgument', () => writer.search([1, 2, 3, 4], 0), 'k is 0\nhelp: pass how many results to return, at least 1'],
    ['DimensionMismatch', () => new Index(file, { dimensions: 5, readOnly: true }),
      `The index at ${file} holds vectors of 4 dimensions, not 5\nhelp: open it with 4 dimensions, or create a new index at another path`],
    ['OptionsMismatch', () => new Index(file, { dimensions: 4, readOnly: true, maxConnections: 32 }),
      'This index was created with max_connections 16, so it has to be opened with 16 too, not 32\nhelp: open it with max_connections 16'],
    ['NotFound', () => new Index(path.join(directory, 'missing'), { dimensions: 4, readOnly: true }), /^There is no index at .*missing\n/],
    ['NotAnIndex', () => new Index(garbage, { dimensions: 4, readOnly: true }),
      `${garbage} is not a Vantrel index: it doesn't begin with a Vantrel header\nhelp: check the path; to create a new index, give a path where no file exists yet`],
    ['IdInUse', () => writer.add([0, 0, 0, 0], 0), 'Id 0 is already in use\nhelp: delete it first to replace its vector, or use another id'],
    ['Locked', () => new Index(file, { dimensions: 4 }), /^.* is already open as a writer, in this process or another, and an index has one writer at a time\n/],
    ['ReadOnly', () => reader.delete(0),
      'This index was opened as a reader, which only searches\nhelp: to add, delete, flush or compact, open it as a writer (vantrel_open); an index has one writer at a time'],
    ['Corrupt', () => new Index(twins, { dimensions: 4, readOnly: true }),
      'Corrupt file: both header copies have sequence number 1\nhelp: vantrel check lists what is damaged; restore the index from a backup, or rebuild it from its vectors'],
    ['Full', () => writer.add([0, 0, 0, 0]), /^No ids are left for add to give: the largest in use is 18446744073709551614\n/],
    ['Io', () => new Index(path.join(garbage, 'inside.vantrel'), { dimensions: 4 }), /^Can't open .*inside.vantrel: Not a directory \(os error 20\)\n/],
  ];
  for (const [kind, call, message] of cases) {
    assert.throws(call, (error) => {
      assert.ok(error instanceof vantrel[`${kind}Error`], `${kind}: got ${error.name}: ${error.message}`);
      assert.equal(error.kind, kind);
      assert.deepEqual([error.code, error.errno], [CODES[KINDS.indexOf(kind)], KINDS.indexOf(kind) + 1]);
      if (typeof message === 'string') assert.equal(error.message, message);
      else assert.match(error.message, message);
      return true;
    }, kind);
  }
  assert.deepEqual([writer.size, reader.size], [2, 2], 'the refused calls changed nothing');
});

test('an index with bytes overwritten in it is a CorruptError wherever a call meets the damage', async (t) => {
  const directory = temporaryDirectory(t);
  const file = path.join(directory, 'index.vantrel');
  const vectors = randomVectors(3000, 8, 4);
  const writer = new Index(file, { dimensions: 8 });
  writer.addBatch(vectors);
  writer.flush();
  writer.close();
  const pristine = fs.readFileSync(file);
  const noise = randomVectors(16 * 2048, 1, 9);
  let raised = 0;
  for (let seed = 0; seed < 16; seed += 1) {
    // 2048 bytes of noise at a place past the header block: graph records,
    // lists, slot entries, vectors or tables.
    const at = 0x10000 * 4 + Math.floor(noise[seed] * (pristine.length - 0x40000 - 2048));
    const damaged = Buffer.from(pristine);
    for (let i = 0; i < 2048; i += 1) damaged[at + i] = Math.floor(noise[16 + seed * 2048 + i] * 256);
    fs.writeFileSync(file, damaged);
    try {
      const reader = new Index(file, { dimensions: 8, readOnly: true });
      try {
        reader.searchBatch(vectors.subarray(0, 500 * 8), 10);
        await reader.searchAsync(vectors.subarray(8, 16), 10);
      } finally {
        reader.close();
      }
    } catch (error) {
      assert.ok(error instanceof vantrel.CorruptError, `at ${at}: ${error.name}: ${error.message}`);
      assert.deepEqual([error.code, error.errno], ['VANTREL_CORRUPT', 9]);
      assert.match(error.message, /\nhelp: vantrel check lists what is damaged; restore the index/);
      raised += 1;
    }
  }
  assert.ok(raised > 0, 'some damage was met');
});

test('async calls reject with the same errors', async (t) => {
  const index = new Index(indexPath(t), { dimensions: 4 });
  t.after(() => index.close());
  index.addBatch([[1, 2, 3, 4], [5, 6, 7, 8]]);
  await assert.rejects(index.searchAsync([1, 2, 3, 4], 0), { name: 'InvalidArgumentError', code: 'VANTREL_INVALID_ARGUMENT', message: /^k is 0/ });
  await assert.rejects(index.searchBatchAsync([[1, 2, 3, 4], [1, 2, 3, 4], [1, NaN, 3, 4]], 2), {
    name: 'InvalidArgumentError',
    message: /^Query 2 of the batch has NaN at component 1/,
  });
  await assert.rejects(index.addBatchAsync([[1, 1, 1, 1]], [1]), { name: 'IdInUseError', code: 'VANTREL_ID_IN_USE', errno: 6 });
  // Argument errors found before the call reject too, rather than throw.
  const refused = index.addBatchAsync([[1, 1, 1]]);
  assert.ok(refused instanceof Promise);
  await assert.rejects(refused, { name: 'DimensionMismatchError' });
  await assert.rejects(index.searchAsync('x'), TypeError);
  assert.equal(index.size, 2);
});

test('an async call rejects with the stack of its caller', async (t) => {
  const index = new Index(indexPath(t), { dimensions: 4 });
  t.after(() => index.close());
  index.addBatch([[1, 2, 3, 4]]);
  async function callerOfTheSearch() {
    return index.searchBatchAsync([[1, 2, 3, 4], [1, NaN, 3, 4]], 1);
  }
  async function callerOfTheAdd() {
    return index.addBatchAsync([[1, 1, 1, 1]], [0]);
  }
  for (const [call, caller] of [[callerOfTheSearch, 'callerOfTheSearch'], [callerOfTheAdd, 'callerOfTheAdd']]) {
    await assert.rejects(call(), (error) => {
      assert.ok(error instanceof vantrel.VantrelError);
      assert.ok(error.stack.startsWith(`${error.name}: ${error.message}\n    at `), error.stack);
      assert.match(error.stack, new RegExp(`at ${caller} .*errors\\.test\\.mjs:`));
      return true;
    });
  }
});
