import { fork } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Document } from '@langchain/core/documents';
import { FakeEmbeddings } from '@langchain/core/utils/testing';

/** A new empty directory, removed after the test. */
export function storeDirectory(t) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-langchain-'));
  t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
  return directory;
}

/** LangChain's fake embeddings: every text becomes [0.1, 0.2, 0.3, 0.4]. */
export function embeddings() {
  return new FakeEmbeddings();
}

/** The unit vector along axis `i` of 4, scaled by `length`. */
export function axis(i, length = 1) {
  const vector = [0, 0, 0, 0];
  vector[i] = length;
  return vector;
}

export function doc(text, metadata = {}) {
  return new Document({ pageContent: text, metadata });
}

/** A store in a child process (support/child.mjs); `call` sends it one call and waits for the answer. */
export async function childStore(t, directory, role, crash = '') {
  const child = fork(new URL('./child.mjs', import.meta.url), [directory, role, crash]);
  t.after(() => child.connected && child.disconnect());
  const [ready] = await once(child, 'message');
  if (ready !== 'ready') throw new Error(`the child said ${JSON.stringify(ready)}`);
  const exited = once(child, 'exit');
  return {
    exited,
    async call(call, ...args) {
      child.send({ call, args });
      const [message] = await Promise.race([once(child, 'message'), exited.then(() => [{ exited: true }])]);
      return message;
    },
  };
}
