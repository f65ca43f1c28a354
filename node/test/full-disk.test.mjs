// A full disk on a real small file system: an async batch add rejects with
// IoError, which the program catches and goes on from, and the index keeps
// what it held. Root only (the test mounts a tmpfs); skipped elsewhere.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import { Index, IoError } from 'vantrel';

import { randomVectors, row } from './support/fixtures.mjs';

const DIMENSIONS = 64;

// A 4 MiB tmpfs over a fresh directory, unmounted and removed when the test
// ends; or why it can't be had.
function smallDisk(t) {
  if (process.getuid() !== 0) return { skip: `mounting a small tmpfs needs root, and this test runs as uid ${process.getuid()}` };
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-node-disk-'));
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=4m,mode=0700', 'vantrel-test', directory], { encoding: 'utf8' });
  if (mounted.status !== 0) {
    fs.rmdirSync(directory);
    return { skip: `mounting a small tmpfs failed: ${(mounted.stderr || String(mounted.error)).trim()}` };
  }
  t.after(() => {
    spawnSync('umount', ['-l', directory]);
    fs.rmSync(directory, { recursive: true, force: true });
  });
  return { directory };
}

test('addBatchAsync on a full disk rejects with IoError and the index keeps what it held', async (t) => {
  const disk = smallDisk(t);
  if (disk.skip) {
    t.skip(disk.skip);
    return;
  }
  const file = path.join(disk.directory, 'index.vantrel');
  const index = new Index(file, { dimensions: DIMENSIONS });
  let added = 0;
  let failure;
  for (let seed = 1; seed < 1000 && failure === undefined; ++seed) {
    try {
      await index.addBatchAsync(randomVectors(500, DIMENSIONS, seed));
      added += 500;
      if (added % 2000 === 0) index.flush();
    } catch (error) {
      failure = error;
    }
  }
  assert.ok(failure instanceof IoError, String(failure));
  assert.match(failure.message, /No space left on device/);
  assert.match(failure.message, /\nhelp: /);
  assert.ok(added > 0);
  assert.equal(index.size, added);
  index.flush(); // a commit needs no new room
  index.close();

  const reader = new Index(file, { dimensions: DIMENSIONS, readOnly: true });
  t.after(() => reader.close());
  assert.equal(reader.size, added);
  const last = randomVectors(500, DIMENSIONS, added / 500);
  assert.deepEqual(reader.get(added - 1), row(last, DIMENSIONS, 499));
  assert.deepEqual(fs.readdirSync(disk.directory), ['index.vantrel']);
});
