// VantrelStore as LangChain uses it: adding, searching with and without
// filters, deleting, replacing, reopening, MMR and a retriever in a chain.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';

import { RunnableLambda } from '@langchain/core/runnables';
import { Index } from 'vantrel';

import { DOCUMENTS_FILE, INDEX_FILE, VantrelStore } from '../index.mjs';
import { axis, doc, embeddings, storeDirectory } from './support/fixtures.mjs';

/** Four documents along the four axes, at growing lengths along a shared diagonal. */
async function axesStore(t, config = {}) {
  const directory = storeDirectory(t);
  const store = new VantrelStore(embeddings(), { directory, metric: 'euclidean', ...config });
  t.after(() => store.close());
  const ids = await store.addVectors([axis(0), axis(1), axis(2), axis(3)], [
    doc('zero', { axis: 0, colour: 'red', even: true }),
    doc('one', { axis: 1, colour: 'blue', even: false }),
    doc('two', { axis: 2, colour: 'red', even: true, note: null }),
    doc('three', { axis: 3, colour: 'green', even: false }),
  ], { ids: ['a', 'b', 'c', 'd'] });
  assert.deepEqual(ids, ['a', 'b', 'c', 'd']);
  return { store, directory };
}

test('addVectors keeps documents under their ids; a search answers nearest first with distances', async (t) => {
  const { store } = await axesStore(t);
  const found = await store.similaritySearchVectorWithScore([0.9, 0.1, 0.05, 0], 3);
  assert.deepEqual(found.map(([d]) => d.id), ['a', 'b', 'c']);
  assert.deepEqual(found[0][0].metadata, { axis: 0, colour: 'red', even: true });
  assert.equal(found[0][0].pageContent, 'zero');
  assert.ok(Math.abs(found[0][1] - Math.hypot(0.1, 0.1, 0.05)) < 1e-6, `distance ${found[0][1]}`);
  assert.ok(found[0][1] <= found[1][1] && found[1][1] <= found[2][1]);
  assert.equal(store.size, 4);
  // More than there are: all of them.
  assert.equal((await store.similaritySearchVectorWithScore(axis(3), 10)).length, 4);
});

test('ids come from the options, else the documents, else new UUIDs', async (t) => {
  const store = new VantrelStore(embeddings(), { directory: storeDirectory(t) });
  t.after(() => store.close());
  const given = doc('with an id');
  given.id = 'mine';
  const ids = await store.addDocuments([given, doc('without')]);
  assert.equal(ids[0], 'mine');
  assert.match(ids[1], /^[0-9a-f-]{36}$/);
  const found = await store.similaritySearch('anything', 2);
  assert.deepEqual(found.map((d) => d.id).sort(), [...ids].sort());
});

test('filters choose the documents a search may answer with, exactly', async (t) => {
  const { store } = await axesStore(t);
  const cases = [
    [{ colour: 'red' }, ['a', 'c']],
    [{ colour: 'green' }, ['d']],
    [{ even: false }, ['b', 'd']],
    [{ axis: 2 }, ['c']],
    [{ axis: 2, colour: 'blue' }, []],
    [{ note: null }, ['c']],
    // Types are kept apart: the string '1' and true are not the number 1.
    [{ axis: '1' }, []],
    [{ even: 1 }, []],
    [{ missing: 'x' }, []],
    [(d) => d.pageContent.startsWith('t'), ['c', 'd']],
  ];
  for (const [filter, expected] of cases) {
    // The query sits on the first axis: the nearest document is 'a' unless the filter leaves it out.
    const found = await store.similaritySearchVectorWithScore(axis(0), 4, filter);
    assert.deepEqual(found.map(([d]) => d.id).sort(), expected, `filter ${filter}`);
  }
});

test('a selective filter finds its document among many nearer ones', async (t) => {
  const directory = storeDirectory(t);
  const store = new VantrelStore(embeddings(), { directory, metric: 'euclidean', efSearch: 10 });
  t.after(() => store.close());
  const vectors = [];
  const docs = [];
  for (let i = 0; i < 2000; i++) {
    vectors.push([Math.sin(i), Math.cos(i), i / 2000, 0]);
    docs.push(doc(`near ${i}`, { kind: 'near' }));
  }
  vectors.push([0, 0, 0, 50]);
  docs.push(doc('far away', { kind: 'far' }));
  await store.addVectors(vectors, docs);
  const found = await store.similaritySearchVectorWithScore([0, 1, 0, 0], 3, { kind: 'far' });
  assert.deepEqual(found.map(([d]) => d.pageContent), ['far away']);
});

test('delete removes documents by id; adding an id again replaces its document', async (t) => {
  const { store, directory } = await axesStore(t);
  await store.delete({ ids: ['a', 'not there'] });
  assert.deepEqual((await store.similaritySearchVectorWithScore(axis(0), 4)).map(([d]) => d.id).sort(), ['b', 'c', 'd']);

  await store.addVectors([axis(0)], [doc('two again', { version: 2 })], { ids: ['c'] });
  const found = await store.similaritySearchVectorWithScore([1, 0.3, 0, 0.1], 4);
  assert.deepEqual(found.map(([d]) => [d.id, d.pageContent]),
    [['c', 'two again'], ['b', 'one'], ['d', 'three']]);
  assert.equal(store.size, 3);
  store.close();

  // Everything is there after reopening, and the replaced document's vector is gone for good.
  const reopened = await VantrelStore.load(directory, embeddings());
  t.after(() => reopened.close());
  const again = await reopened.similaritySearchVectorWithScore(axis(2), 4);
  assert.deepEqual(again.map(([d]) => [d.id, d.pageContent]).sort(), [['b', 'one'], ['c', 'two again'], ['d', 'three']]);
  assert.equal(reopened.size, 3);
  // New documents take keys never used before, not those of deleted vectors.
  await reopened.addVectors([axis(3, 2)], [doc('four')], { ids: ['e'] });
  assert.equal((await reopened.similaritySearchVectorWithScore(axis(3, 2), 1))[0][0].id, 'e');
  // Several replaced in one call beside a new one: every old vector goes.
  await reopened.addVectors([axis(1, 5), axis(3, 5), axis(0, 5)], [doc('one again'), doc('three again'), doc('five')],
    { ids: ['b', 'd', 'f'] });
  assert.equal(reopened.size, 5);
  for (const at of [1, 3]) {
    const [[nearest, distance]] = await reopened.similaritySearchVectorWithScore(axis(at), 1);
    assert.notEqual(distance, 0, `${nearest.id} still answers at axis ${at}`);
  }
  assert.equal((await reopened.similaritySearchVectorWithScore(axis(3, 5), 1))[0][0].pageContent, 'three again');
  await assert.rejects(reopened.delete({}), /delete needs \{ ids \}/);
});

test('bad input is refused and changes nothing', async (t) => {
  const { store, directory } = await axesStore(t);
  const cases = [
    [() => store.addVectors([[1, 2, 3]], [doc('short')]), /has 3 numbers, but the store's vectors have 4/],
    [() => store.addVectors([axis(0)], [doc('x'), doc('y')]), /as many vectors as documents/],
    [() => store.addVectors([axis(0), axis(1)], [doc('x'), doc('y')], { ids: ['z', 'z'] }), /same id/],
    [() => store.addVectors([axis(0)], [doc('x')], { ids: [7] }), /not a non-empty string/],
    [() => store.similaritySearchVectorWithScore([1, 2], 1), /has 2 numbers/],
    [() => store.similaritySearchVectorWithScore(axis(0), 0), /k is 0/],
  ];
  for (const [call, message] of cases) await assert.rejects(call(), message);
  assert.equal(store.size, 4);
  assert.throws(() => new VantrelStore(embeddings(), { directory, dimensions: 5 }), /has vectors of 4 numbers, not 5/);
  assert.throws(() => new VantrelStore(embeddings(), {}), /needs \{ directory \}/);
});

test('a failed index write takes its documents back', async (t) => {
  const { store, directory } = await axesStore(t);
  const addBatch = Index.prototype.addBatchAsync;
  Index.prototype.addBatchAsync = async () => {
    throw new Error('no room');
  };
  try {
    await assert.rejects(store.addVectors([axis(1, 3)], [doc('lost')], { ids: ['lost'] }), /no room/);
  } finally {
    Index.prototype.addBatchAsync = addBatch;
  }
  // Its row is gone: the id adds again, once.
  await store.addVectors([axis(1, 3)], [doc('found')], { ids: ['lost'] });
  store.close();
  const db = (await import('better-sqlite3')).default(path.join(directory, DOCUMENTS_FILE), { readonly: true });
  t.after(() => db.close());
  assert.deepEqual(db.prepare("SELECT page_content FROM documents WHERE id = 'lost'").pluck().all(), ['found']);
});

test('fromTexts, fromExistingIndex and save', async (t) => {
  const directory = storeDirectory(t);
  const store = await VantrelStore.fromTexts(['alpha', 'beta', 'gamma'], [{ n: 1 }, { n: 2 }, { n: 3 }],
    embeddings(), { directory });
  assert.equal(store.size, 3);
  const copy = path.join(storeDirectory(t), 'copy');
  await store.save(copy);
  await store.save(directory);
  await assert.rejects(store.save(copy), /already holds a Vantrel store/);
  store.close();
  assert.ok(fs.existsSync(path.join(copy, INDEX_FILE)));
  for (const where of [directory, copy]) {
    const opened = await VantrelStore.fromExistingIndex(embeddings(), { directory: where });
    const found = await opened.similaritySearch('alpha', 3, { n: 2 });
    assert.deepEqual(found.map((d) => [d.pageContent, d.metadata]), [['beta', { n: 2 }]]);
    opened.close();
  }
  const docs = await VantrelStore.fromDocuments([doc('delta')], embeddings(), { directory });
  assert.equal(docs.size, 4);
  docs.close();
});

test('an inner-product store ranks by 1 - the product of the embeddings as given, and keeps its metric', async (t) => {
  const directory = storeDirectory(t);
  const store = new VantrelStore(embeddings(), { directory, metric: 'inner' });
  // The longest vector along the query's direction is nearest, below zero.
  await store.addVectors([[1, 0, 0, 0], [3, 0, 0, 0], [0, 2, 0, 0], [-1, 0, 0, 0]],
    [doc('unit'), doc('long'), doc('across'), doc('opposite')], { ids: ['u', 'l', 'a', 'o'] });
  const found = await store.similaritySearchVectorWithScore([0.5, 0, 0, 0], 4);
  assert.deepEqual(found.map(([d]) => d.id), ['l', 'u', 'a', 'o']);
  assert.deepEqual(found.map(([, distance]) => distance), [-0.5, 0.5, 1, 1.5]);
  store.close();
  await assert.rejects(async () => new VantrelStore(embeddings(), { directory, metric: 'cosine' }),
    /uses the inner metric, not cosine/);
  const again = new VantrelStore(embeddings(), { directory });
  t.after(() => again.close());
  assert.equal((await again.similaritySearchVectorWithScore([1, 0, 0, 0], 1))[0][0].id, 'l');
});

test('maxMarginalRelevanceSearch trades similarity for diversity', async (t) => {
  const directory = storeDirectory(t);
  const queryVector = [1, 0, 0, 0];
  const store = new VantrelStore({ embedQuery: async () => queryVector, embedDocuments: async () => [] },
    { directory, metric: 'cosine' });
  t.after(() => store.close());
  await store.addVectors([[1, 0.01, 0, 0], [1, 0.02, 0, 0], [1, 0, 0.6, 0], [0, 1, 0, 0]],
    [doc('close'), doc('close twin'), doc('different'), doc('far')]);
  const plain = await store.similaritySearch('q', 2);
  assert.deepEqual(plain.map((d) => d.pageContent), ['close', 'close twin']);
  const diverse = await store.maxMarginalRelevanceSearch('q', { k: 2, fetchK: 4, lambda: 0.5 }, undefined);
  assert.deepEqual(diverse.map((d) => d.pageContent), ['close', 'different']);
  const filtered = await store.maxMarginalRelevanceSearch('q', { k: 2, fetchK: 4, filter: (d) => d.pageContent !== 'close' },
    undefined);
  assert.equal(filtered[0].pageContent, 'close twin');
});

test('asRetriever answers in a chain', async (t) => {
  const store = await VantrelStore.fromTexts(['Vantrel keeps vectors in one file', 'SQLite keeps the documents'],
    [{ source: 'a' }, { source: 'b' }], embeddings(), { directory: storeDirectory(t) });
  t.after(() => store.close());
  const chain = store.asRetriever({ k: 1, filter: { source: 'b' } })
    .pipe(RunnableLambda.from((docs) => docs.map((d) => d.pageContent).join('\n')));
  assert.equal(await chain.invoke('where are the documents?'), 'SQLite keeps the documents');
  const mmr = store.asRetriever({ k: 2, searchType: 'mmr', searchKwargs: { fetchK: 2 } });
  assert.equal((await mmr.invoke('anything')).length, 2);
});

test('writing calls run in call order', async (t) => {
  const { store } = await axesStore(t);
  const calls = [
    store.addVectors([axis(0, 2)], [doc('first')], { ids: ['x'] }),
    store.delete({ ids: ['x'] }),
    store.addVectors([axis(0, 3)], [doc('second')], { ids: ['x'] }),
  ];
  await Promise.all(calls);
  const found = await store.similaritySearchVectorWithScore(axis(0, 3), 1);
  assert.deepEqual(found.map(([d]) => d.pageContent), ['second']);
});

test('a reader refuses writes; a store without vectors yet answers nothing', async (t) => {
  const { directory } = await axesStore(t);
  const reader = new VantrelStore(embeddings(), { directory, readOnly: true });
  t.after(() => reader.close());
  await assert.rejects(reader.addVectors([axis(0)], [doc('x')]), /is a reader/);
  await assert.rejects(reader.delete({ ids: ['a'] }), /is a reader/);
  assert.equal((await reader.similaritySearchVectorWithScore(axis(1), 1))[0][0].id, 'b');

  const empty = new VantrelStore(embeddings(), { directory: storeDirectory(t) });
  t.after(() => empty.close());
  assert.deepEqual(await empty.similaritySearchVectorWithScore(axis(0), 1), []);
  assert.throws(() => new VantrelStore(embeddings(), { directory: empty.directory, readOnly: true }), /holds no vectors yet/);
});
