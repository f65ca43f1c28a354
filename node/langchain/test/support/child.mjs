// A store in its own process, driven by the parent over the IPC channel:
//   node child.mjs <directory> reader          a reader answering searches
//   node child.mjs <directory> writer <crash>  a writer that kills itself with
//     SIGKILL at <crash>: 'before-flush' (its rows committed, the vectors not)
//     or 'after-flush' (the vectors committed, its rows not yet changed)
import { Index } from 'vantrel';

import { VantrelStore } from '../../index.mjs';
import { embeddings } from './fixtures.mjs';

const [directory, role, crash] = process.argv.slice(2);

if (role === 'writer') {
  const flush = Index.prototype.flushAsync;
  Index.prototype.flushAsync = async function flushThenDie() {
    if (crash === 'before-flush') process.kill(process.pid, 'SIGKILL');
    await flush.call(this);
    if (crash === 'after-flush') process.kill(process.pid, 'SIGKILL');
  };
}

const store = new VantrelStore(embeddings(), { directory, readOnly: role === 'reader' });
process.on('message', async ({ call, args }) => {
  try {
    let answer;
    if (call === 'search') {
      const [query, k, filter] = args;
      answer = (await store.similaritySearchVectorWithScore(query, k, filter))
        .map(([doc, distance]) => ({ id: doc.id, text: doc.pageContent, distance }));
    } else if (call === 'addVectors') {
      answer = await store.addVectors(args[0], args[1], args[2]);
    } else if (call === 'delete') {
      answer = await store.delete(args[0]);
    } else if (call === 'open-writer') {
      answer = await VantrelStore.load(directory, embeddings()).then((other) => other.close(), (error) => error.name);
    }
    process.send({ answer });
  } catch (error) {
    process.send({ error: `${error.name}: ${error.message}` });
  }
});
process.on('disconnect', () => store.close());
process.send('ready');
