// The life of an index beside the event loop: worker threads that end with
// calls pending, closing while async calls run, and what closing does with
// changes not yet flushed.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import test from 'node:test';

import { temporaryDirectory } from './support/fixtures.mjs';

const PENDING_WORKER = fileURLToPath(new URL('./support/pending-worker.mjs', import.meta.url));

test('a worker thread terminated with async calls pending leaves the process running', (t) => {
  const directory = temporaryDirectory(t);
  for (const kind of ['search', 'searchBatch', 'addBatch', 'flush', 'compact']) {
    const run = spawnSync(process.execPath, [PENDING_WORKER, kind, directory], { encoding: 'utf8', timeout: 60_000 });
    assert.deepEqual([run.status, run.signal, run.stdout.trim()], [0, null, 'survived'], `${kind}: ${run.stderr}`);
  }
});
