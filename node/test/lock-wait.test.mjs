// A writer's lockWait: another process holds the index, lets it go a little
// later, and a writer that waits gets it while one that does not is refused.
// Nothing about time is judged beyond that.
import assert from 'node:assert/strict';
import { fork } from 'node:child_process';
import { once } from 'node:events';
import test from 'node:test';

import { Index, LockedError } from 'vantrel';

import { indexPath } from './support/fixtures.mjs';

test('a writer waits for another writer\'s lock only as long as lockWait says', async (t) => {
  const file = indexPath(t);
  const child = fork(new URL('./support/lock-holder.mjs', import.meta.url), [file, '4']);
  t.after(() => child.connected && child.disconnect());
  const [locked] = await once(child, 'message');
  assert.equal(locked, 'locked');

  assert.throws(() => new Index(file, { dimensions: 4 }), LockedError);
  assert.throws(() => new Index(file, { dimensions: 4, lockWait: 0 }), LockedError);
  // A reader takes no lock; its lockWait is ignored.
  new Index(file, { readOnly: true, lockWait: 10 }).close();
  assert.throws(() => new Index(file, { dimensions: 4, lockWait: -1 }), { name: 'InvalidArgumentError', message: /^lockWait is -1/ });
  assert.throws(() => new Index(file, { dimensions: 4, lockWait: '5s' }), TypeError);

  // The message has to be on its way before this thread blocks in the open.
  await new Promise((resolve, reject) => child.send('release', (error) => (error ? reject(error) : resolve())));
  const writer = new Index(file, { lockWait: 5000 });
  assert.equal(writer.dimensions, 4);
  writer.close();
  const [code] = await once(child, 'exit');
  assert.equal(code, 0);
});
