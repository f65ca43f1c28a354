import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { IdInUseError, Index } from 'vantrel';

let seed = 7; // a small generator, so the output is the same every time
const random = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
const vectors = Float32Array.from({ length: 1000 * 64 }, random); // 1000 vectors back to back
const vector = (i) => vectors.subarray(i * 64, (i + 1) * 64);

const index = new Index('demo.vantrel', { dimensions: 64, metric: 'cosine' });
const ids = index.addBatch(vectors); // BigUint64Array of 0n to 999n
const { ids: found, distances } = index.search(vector(3), 5);
console.log(found[0], distances[0].toFixed(3));

const even = index.search(vector(0), 3, { allowed: ids.filter((id) => id % 2n === 0n) });
const others = index.search(vector(0), 3, { excluded: [0], ef: 100 }); // ef: this search's beam width
console.log(even.ids.every((id) => id % 2n === 0n), others.ids.includes(0n));

try {
  index.add(vector(5), 5);
} catch (error) {
  if (!(error instanceof IdInUseError)) throw error;
  console.log(error.code, error.errno, error.message.split('\n')[0]); // 'VANTREL_ID_IN_USE', 6
}

index.delete(1);
index.flush();

// Another process reads the flushed index while this one keeps adding.
const reader = promisify(execFile)(process.execPath, ['--input-type=module', '-e', `
  import { Index } from 'vantrel';
  const index = new Index('demo.vantrel', { readOnly: true }); // settings from the file
  console.log(index.size, index.has(1), index.metric);
  index.close();`]);
await index.addBatchAsync(Float32Array.from({ length: 500 * 64 }, random));
console.log((await reader).stdout.trim());
await index.flushAsync();
const rows = await index.searchBatchAsync([vector(10), vector(20)], 1);
console.log(index.size, index.deletedCount, rows.map((row) => row.ids[0]), JSON.stringify(rows[0]));
await index.closeAsync(); // waits for calls under way off the event loop
