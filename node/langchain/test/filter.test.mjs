// Metadata filters: field names of any characters, the operators, arrays,
// large filters, and the filters refused.
import assert from 'node:assert/strict';
import test from 'node:test';

import { VantrelStore } from '../index.mjs';
import { MAX_CONDITIONS } from '../filter.mjs';
import { doc, embeddings, storeDirectory } from './support/fixtures.mjs';

/** A store of one document per entry of `metadatas`, with ids 'd0', 'd1', ... */
async function storeOf(t, metadatas) {
  const store = new VantrelStore(embeddings(), { directory: storeDirectory(t), metric: 'euclidean' });
  t.after(() => store.close());
  await store.addVectors(metadatas.map((_, i) => [i, 1, 0, 0]),
    metadatas.map((metadata, i) => doc(`document ${i}`, metadata)), { ids: metadatas.map((_, i) => `d${i}`) });
  return store;
}

/** The ids of the documents a filter lets through, sorted. */
async function matching(store, filter) {
  const found = await store.similaritySearchVectorWithScore([0, 1, 0, 0], 1000, filter);
  return found.map(([d]) => d.id).sort();
}

test('a field name names exactly the field it spells, whatever its characters', async (t) => {
  const hostile = ['a"b', '"', 'k\\', 'x"].y', 'k\\"', 'tenant\\0-anything', 'tenant"', "a'b", 'a.b', 'a[0]', '[0]',
    '$', '$.tenant', '*', 'nul\0x', 'é', '😀', '', ' ', 'x'.repeat(5000)];
  // Fields a key could be misread as, each in a document of its own and all of the same value.
  const decoys = ['tenant', 'a', 'b', 'k', 'x', 'y', 'nul', '0'];
  const keys = [...hostile, ...decoys];
  const store = await storeOf(t, keys.map((key) => ({ [key]: 'v' })));
  for (const [i, key] of keys.entries()) {
    const others = keys.map((_, j) => `d${j}`).filter((id) => id !== `d${i}`).sort();
    for (const [filter, expected] of [
      [{ [key]: 'v' }, [`d${i}`]],
      [{ [key]: { $in: ['v', 'w'] } }, [`d${i}`]],
      [{ [key]: { $gte: 'v' } }, [`d${i}`]],
      [{ [key]: { $ne: 'v' } }, others],
    ]) {
      assert.deepEqual(await matching(store, filter), expected, `key ${JSON.stringify(key).slice(0, 40)}: ${Object.values(filter)[0]?.constructor.name}`);
    }
  }
});

test('operators, arrays and $and/$or choose the documents they say', async (t) => {
  const store = await storeOf(t, [
    /* d0 */ { n: 1, s: 'apple', tags: ['x', 'y'], flag: true },
    /* d1 */ { n: 2.5, s: 'banana', tags: ['y'], flag: false, nothing: null },
    /* d2 */ { n: '3', s: 'cherry', tags: [] },
    /* d3 */ { n: 10, tags: 'x', flag: true, nested: { n: 1 } },
    /* d4 */ {},
  ]);
  const all = ['d0', 'd1', 'd2', 'd3', 'd4'];
  const cases = [
    [{ n: 1 }, ['d0']],
    [{ n: 1.0 }, ['d0']],
    [{ n: { $eq: 2.5 } }, ['d1']],
    [{ n: { $ne: 1 } }, ['d1', 'd2', 'd3', 'd4']],
    // Numbers compare with numbers only: the string '3' is no number.
    [{ n: { $gt: 2 } }, ['d1', 'd3']],
    [{ n: { $gte: 2.5 } }, ['d1', 'd3']],
    [{ n: { $lt: 2.5 } }, ['d0']],
    [{ n: { $lte: 2.5 } }, ['d0', 'd1']],
    [{ n: { $gt: 1, $lt: 10 } }, ['d1']],
    [{ n: { $gt: '2' } }, ['d2']],
    // ... and strings with strings, though SQLite orders every number before every string.
    [{ n: { $lt: '4' } }, ['d2']],
    [{ s: { $gt: 'b' } }, ['d1', 'd2']],
    [{ s: { $lt: 'banana' } }, ['d0']],
    [{ n: { $in: [1, 10, '3'] } }, ['d0', 'd2', 'd3']],
    [{ n: { $nin: [1, 10] } }, ['d1', 'd2', 'd4']],
    [{ n: { $in: [] } }, []],
    [{ n: { $nin: [] } }, all],
    [{ n: { $in: [true, null, '1'] } }, []],
    // An array matches when one of its elements does.
    [{ tags: 'x' }, ['d0', 'd3']],
    [{ tags: { $in: ['y'] } }, ['d0', 'd1']],
    [{ tags: { $ne: 'x' } }, ['d1', 'd2', 'd4']],
    [{ tags: { $nin: ['x', 'y'] } }, ['d2', 'd4']],
    [{ tags: { $gte: 'y' } }, ['d0', 'd1']],
    [{ flag: true }, ['d0', 'd3']],
    [{ flag: 1 }, []],
    [{ flag: { $ne: true } }, ['d1', 'd2', 'd4']],
    [{ nothing: null }, ['d1']],
    [{ nothing: { $ne: null } }, ['d0', 'd2', 'd3', 'd4']],
    // A nested object is no value, and its fields are not top-level fields.
    [{ nested: 1 }, []],
    [{ $or: [{ n: 1 }, { s: 'cherry' }] }, ['d0', 'd2']],
    [{ $and: [{ flag: true }, { tags: 'y' }] }, ['d0']],
    [{ $or: [{ $and: [{ flag: true }, { n: { $gt: 5 } }] }, { s: 'banana' }] }, ['d1', 'd3']],
    [{ flag: true, $or: [{ n: 1 }, { n: 2.5 }] }, ['d0']],
    [{}, all],
  ];
  for (const [filter, expected] of cases) {
    assert.deepEqual(await matching(store, filter), expected, JSON.stringify(filter));
  }
});

test('a filter of thousands of fields, or of a long $in list, is answered', async (t) => {
  const fields = Object.fromEntries(Array.from({ length: 3000 }, (_, i) => [`f${i}`, i]));
  const store = await storeOf(t, [fields, { ...fields, f2999: -1 }, { f0: 0 }]);
  assert.deepEqual(await matching(store, fields), ['d0']);
  const values = Array.from({ length: 50000 }, (_, i) => i * 2);
  assert.deepEqual(await matching(store, { f1: { $in: values } }), []);
  assert.deepEqual(await matching(store, { f2: { $in: values }, f2999: { $nin: [...values, 2999] } }), ['d1']);
  const conditions = Array.from({ length: MAX_CONDITIONS + 1 }, (_, i) => ({ [`f${i}`]: i }));
  await assert.rejects(matching(store, { $or: conditions }),
    { name: 'RangeError', message: new RegExp(`more than ${MAX_CONDITIONS} conditions.*\\nhelp: .*\\$in`) });
  assert.deepEqual(await matching(store, { $or: conditions.slice(0, MAX_CONDITIONS) }), ['d0', 'd1', 'd2']);
});

test('a filter the store cannot take is refused with the part it refuses named', async (t) => {
  const store = await storeOf(t, [{ n: 1 }]);
  let deep = { n: 1 };
  for (let i = 0; i < 40; i++) deep = { $and: [deep] };
  const cyclic = { n: 1 };
  cyclic.$or = [cyclic];
  const cases = [
    [{ n: { $regex: 'a' } }, /operator "\$regex" of the field "n" is not one the store takes/],
    [{ n: { $exists: true } }, /operator "\$exists"/],
    [{ $not: { n: 1 } }, /operator \$not is not one/],
    [{ n: { $gt: true } }, /\$gt of the field "n" is true, not a finite number or a string/],
    [{ n: { $lte: null } }, /\$lte of the field "n" is null/],
    [{ n: { $eq: [1] } }, /\$eq of the field "n" is \[1\].*\nhelp: .*\$in/],
    [{ n: { $in: 'a' } }, /\$in of the field "n" is "a", not an array/],
    [{ n: { $nin: [1, {}] } }, /\$nin of the field "n" holds \{\} at \[1\]/],
    [{ n: [1, 2] }, /value of the field "n" is \[1,2\].*\nhelp: .*\$in/],
    [{ n: NaN }, /value of the field "n" is NaN/],
    [{ n: Infinity }, /value of the field "n" is Infinity/],
    [{ n: undefined }, /value of the field "n" is undefined/],
    [{ n: 1n }, /value of the field "n" is 1n/],
    [{ n: { a: 1 } }, /condition on the field "n" is \{"a":1\}, neither a value nor an object of operators/],
    [{ n: { $gt: 0, a: 1 } }, /neither a value nor an object of operators/],
    [{ n: {} }, /neither a value nor an object of operators/],
    [{ $or: [] }, /\$or is \[\], not a non-empty array of filters/],
    [{ $and: { n: 1 } }, /\$and is \{"n":1\}, not a non-empty array/],
    [{ $or: [5] }, /A filter is 5, not an object/],
    ['n', /A filter is "n", not an object/],
    [[{ n: 1 }], /A filter is \[\{"n":1\}\], not an object/],
  ];
  for (const [filter, message, Kind = TypeError] of [...cases, [deep, /deeper than 32 levels/, RangeError],
    [cyclic, /deeper than 32 levels/, RangeError]]) {
    await assert.rejects(store.similaritySearchVectorWithScore([0, 1, 0, 0], 1, filter),
      (error) => error instanceof Kind && message.test(error.message) && /\nhelp: /.test(error.message),
      `filter ${String(Object.keys(filter))}: ${message}`);
  }
});
