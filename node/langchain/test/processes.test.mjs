// The store across processes: a reader following a writer, and writers
// killed between the commit of the documents and that of the vectors.
import assert from 'node:assert/strict';
import path from 'node:path';
import test from 'node:test';

import Database from 'better-sqlite3';

import { DOCUMENTS_FILE, VantrelStore } from '../index.mjs';
import { axis, childStore, doc, embeddings, storeDirectory } from './support/fixtures.mjs';

/** A store of four documents 'a' to 'd' along the axes, closed again. */
async function savedStore(t) {
  const directory = storeDirectory(t);
  const store = new VantrelStore(embeddings(), { directory, metric: 'euclidean' });
  await store.addVectors([axis(0), axis(1), axis(2), axis(3)], ['a', 'b', 'c', 'd'].map((id) => doc(`text ${id}`)),
    { ids: ['a', 'b', 'c', 'd'] });
  store.close();
  return directory;
}

function rowsOf(directory) {
  const db = new Database(path.join(directory, DOCUMENTS_FILE), { readonly: true });
  try {
    return db.prepare('SELECT id, page_content FROM documents ORDER BY id, key').raw().all();
  } finally {
    db.close();
  }
}

const idsOf = (answer) => answer.map((found) => found.id);

test('a reader in another process answers while a writer adds and deletes', async (t) => {
  const directory = await savedStore(t);
  const writer = await VantrelStore.load(directory, embeddings());
  t.after(() => writer.close());
  const reader = await childStore(t, directory, 'reader');

  assert.deepEqual(idsOf((await reader.call('search', axis(1), 1)).answer), ['b']);
  assert.equal((await reader.call('open-writer')).answer, 'LockedError');
  assert.match((await reader.call('delete', { ids: ['a'] })).error, /is a reader/);

  await writer.addVectors([axis(1, 1.1)], [doc('text e', { new: true })], { ids: ['e'] });
  assert.deepEqual(idsOf((await reader.call('search', axis(1, 1.1), 2)).answer), ['e', 'b']);
  assert.deepEqual(idsOf((await reader.call('search', axis(1), 4, { new: true })).answer), ['e']);

  await writer.delete({ ids: ['b'] });
  assert.deepEqual(idsOf((await reader.call('search', [0.1, 1, 0, 0], 2)).answer), ['e', 'a']);
});

// Each case: what the killed writer was doing, where it died, and what a
// store answers afterwards (a reader before the writer reopens, then the
// reopened writer): the ids nearest to QUERY, and the rows left.
const QUERY = [1, 0.3, 0.2, 0.1];
const crashes = [
  {
    name: 'an add killed after its documents committed, before its vectors',
    call: ['addVectors', [axis(0, 0.5)], [doc('text x')], { ids: ['x'] }],
    crash: 'before-flush',
    nearest: ['a', 'b', 'c', 'd'],
    rowsBefore: 5,
  },
  {
    name: 'an add killed after both commits',
    call: ['addVectors', [axis(0, 0.5)], [doc('text x')], { ids: ['x'] }],
    crash: 'after-flush',
    nearest: ['a', 'x', 'b', 'c', 'd'],
    rowsBefore: 5,
  },
  {
    name: 'a delete killed after its vectors committed, before its documents',
    call: ['delete', { ids: ['a'] }],
    crash: 'after-flush',
    nearest: ['b', 'c', 'd'],
    rowsBefore: 4,
  },
  {
    name: 'a delete killed before its vectors committed',
    call: ['delete', { ids: ['a'] }],
    crash: 'before-flush',
    nearest: ['a', 'b', 'c', 'd'],
    rowsBefore: 4,
  },
  {
    name: 'a replacement killed after the new vector committed, before the old document went',
    call: ['addVectors', [axis(0, 0.5)], [doc('text a, new')], { ids: ['a'] }],
    crash: 'after-flush',
    nearest: ['a', 'b', 'c', 'd'],
    text: 'text a, new',
    rowsBefore: 5,
  },
  {
    name: 'a replacement killed before the new vector committed',
    call: ['addVectors', [axis(0, 0.5)], [doc('text a, new')], { ids: ['a'] }],
    crash: 'before-flush',
    nearest: ['a', 'b', 'c', 'd'],
    text: 'text a',
    rowsBefore: 5,
  },
];

for (const { name, call, crash, nearest, text, rowsBefore } of crashes) {
  test(`${name}: every answer has its document and its vector`, async (t) => {
    const directory = await savedStore(t);
    const writer = await childStore(t, directory, 'writer', crash);
    const reply = await writer.call(...call);
    assert.deepEqual(reply, { exited: true });
    assert.deepEqual(await writer.exited, [null, 'SIGKILL']);
    assert.equal(rowsOf(directory).length, rowsBefore, 'the rows the killed writer left');

    // A reader before any writer reopens: the same answers as after.
    const reader = new VantrelStore(embeddings(), { directory, readOnly: true });
    const read = await reader.similaritySearchVectorWithScore(QUERY, 10);
    reader.close();
    assert.deepEqual(read.map(([d]) => d.id), nearest);

    const reopened = await VantrelStore.load(directory, embeddings());
    t.after(() => reopened.close());
    const found = await reopened.similaritySearchVectorWithScore(QUERY, 10);
    assert.deepEqual(found.map(([d]) => d.id), nearest);
    if (text !== undefined) assert.equal(found.find(([d]) => d.id === 'a')[0].pageContent, text);
    // The reopened writer dropped the rows without vectors: one row per answer.
    assert.deepEqual(rowsOf(directory).map(([id]) => id).sort(), [...nearest].sort());
    assert.equal(reopened.size, nearest.length);
    // An id whose add was cut short adds again.
    await reopened.addVectors([axis(3, 3)], [doc('text x, again')], { ids: ['x'] });
    assert.equal((await reopened.similaritySearchVectorWithScore(axis(3, 3), 1))[0][0].pageContent, 'text x, again');
  });
}
