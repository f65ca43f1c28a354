// The life of an index beside the event loop: worker threads that end with
// calls pending, closing while async calls run, and what closing does with
// changes not yet flushed.
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import test from 'node:test';
import { promisify } from 'node:util';

import { Index } from 'vantrel';

import { randomVectors, temporaryDirectory } from './support/fixtures.mjs';

const run = promisify(execFile);
const PENDING_WORKER = fileURLToPath(new URL('./support/pending-worker.mjs', import.meta.url));

test('a worker thread terminated with async calls pending leaves the process running', async (t) => {
  const directory = temporaryDirectory(t);
  await Promise.all(['search', 'searchBatch', 'addBatch', 'flush', 'compact', 'close'].map(async (kind) => {
    const { stdout, stderr } = await run(process.execPath, [PENDING_WORKER, kind, directory], { timeout: 60_000 })
      .catch((failed) => assert.fail(`${kind}: ${failed.signal ?? failed.code}: ${failed.stderr}`));
    assert.equal(stdout.trim(), 'survived', `${kind}: ${stderr}`);
  }));
});

test('process.exit() while a batch search runs stops the batch rather than waiting for it', async (t) => {
  // The batch would search for minutes; the exit waits for the thread pool.
  const file = path.join(temporaryDirectory(t), 'index.vantrel');
  const child = run(process.execPath, [fileURLToPath(new URL('./support/exit-during-batch.mjs', import.meta.url)), file], { timeout: 30_000 });
  await child.catch((failed) => assert.fail(`the process did not exit: ${failed.signal ?? failed.code} ${failed.stderr}`));
});

function filled(t, options = {}) {
  const file = path.join(temporaryDirectory(t), 'index.vantrel');
  const index = new Index(file, { dimensions: 16, efConstruction: 40, ...options });
  index.addBatch(randomVectors(500, 16, 2));
  index.flush();
  return { index, file };
}

const CLOSED = { name: 'InvalidArgumentError', code: 'VANTREL_INVALID_ARGUMENT', message: /^The index is closed\n/ };

test('closing stops a batch search under way between rows; closeAsync waits off the event loop', async (t) => {
  const queries = randomVectors(200_000, 16, 3);
  for (const close of ['close', 'closeAsync']) {
    const { index, file } = filled(t);
    const batch = index.searchBatchAsync(queries, 10);
    // Once the batch runs, close: it stops at its next row rather than search them all.
    await new Promise((resolve) => setTimeout(resolve, 50));
    const closing = index[close]();
    const stopped = assert.rejects(batch, CLOSED);
    assert.equal(index.closed, true);
    await assert.rejects(index.searchAsync(queries.subarray(0, 16)), CLOSED);
    await closing;
    await stopped;
    // The lock is released: a new writer opens.
    new Index(file, { dimensions: 16 }).close();
    await index.closeAsync();
    index.close();
  }
});

test('a writer closed with changes not flushed warns once; flushed ones, readers and using do not', async (t) => {
  const warnings = [];
  const listen = (warning) => warnings.push(warning);
  process.on('warning', listen);
  t.after(() => process.off('warning', listen));
  const settle = () => new Promise((resolve) => setImmediate(resolve));

  const { index, file } = filled(t);
  const reader = new Index(file, { dimensions: 16, readOnly: true });
  reader.close();
  index.add(randomVectors(1, 16, 4));
  index.close();
  index.close();
  await settle();
  assert.deepEqual(warnings.map((w) => [w.name, w.code]), [['VantrelWarning', 'VANTREL_UNFLUSHED']]);
  assert.match(warnings[0].message, /^The index at .* was closed with changes not flushed; they are lost\n/);

  // Flushed changes, and a block of using (flushes, then closes).
  const flushed = new Index(file, { dimensions: 16 });
  flushed.delete(0);
  await flushed.flushAsync();
  await flushed.closeAsync();
  {
    const used = new Index(file, { dimensions: 16 });
    used.add(randomVectors(1, 16, 5), 9000);
    used[Symbol.dispose]();
    assert.equal(used.closed, true);
  }
  {
    const used = new Index(file, { dimensions: 16 });
    await used.addBatchAsync(randomVectors(1, 16, 6), [9001]);
    await used[Symbol.asyncDispose]();
    assert.equal(used.closed, true);
  }
  await settle();
  assert.equal(warnings.length, 1, warnings.map(String).join('\n'));
  const reopened = new Index(file, { dimensions: 16, readOnly: true });
  t.after(() => reopened.close());
  assert.deepEqual([reopened.size, reopened.has(0), reopened.has(9000), reopened.has(9001)], [501, false, true, true]);
});

test('a writer collected with changes not flushed warns', (t) => {
  const file = path.join(temporaryDirectory(t), 'index.vantrel');
  const script = `
    import { Index } from 'vantrel';
    const open = (dirty) => { const index = new Index(${JSON.stringify(file)}, { dimensions: 4 }); if (dirty) index.add([1, 2, 3, 4]); };
    const collect = async () => {
      await new Promise((resolve) => setTimeout(resolve, 10));
      globalThis.gc();
      await new Promise((resolve) => setTimeout(resolve, 10));
    };
    open(false);
    await collect();
    open(true);
    await collect();`;
  const run = spawnSync(process.execPath, ['--expose-gc', '--input-type=module', '-e', script], { encoding: 'utf8', cwd: path.dirname(PENDING_WORKER) });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stderr.match(/VantrelWarning/g)?.length, 1, run.stderr);
  assert.match(run.stderr, /was collected with changes not flushed/);
});
