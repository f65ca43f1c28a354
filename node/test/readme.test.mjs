// The README's example: the README shows examples/readme.mjs as it is, and
// the example, run in a fresh directory, prints the output shown below it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { temporaryDirectory } from './support/fixtures.mjs';

const packageDirectory = fileURLToPath(new URL('..', import.meta.url));

test('the README example prints what the README shows', async (t) => {
  const readme = fs.readFileSync(path.join(packageDirectory, 'README.md'), 'utf8');
  const example = fs.readFileSync(path.join(packageDirectory, 'examples', 'readme.mjs'), 'utf8');
  const shown = readme.match(/```js\n([\s\S]*?)```\n\n```\n\$ node readme\.mjs\n([\s\S]*?)```/);
  assert.ok(shown, 'the README has the example and its output');
  assert.equal(shown[1], example);

  // A directory of its own, where 'vantrel' is this package.
  const directory = temporaryDirectory(t);
  fs.mkdirSync(path.join(directory, 'node_modules'));
  fs.symlinkSync(packageDirectory, path.join(directory, 'node_modules', 'vantrel'), 'dir');
  fs.writeFileSync(path.join(directory, 'readme.mjs'), example);
  const { stdout } = await promisify(execFile)(process.execPath, ['readme.mjs'], { cwd: directory });
  assert.equal(stdout, shown[2]);
});
