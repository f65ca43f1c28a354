// A typed use of the package, checked by `tsc --noEmit` (npm run typecheck):
// the declarations accept this, and refuse the five lines marked as expected
// errors below.
import {
  Index,
  IdInUseError,
  NO_ID,
  VantrelError,
  version,
  type IndexOptions,
  type Metric,
  type SearchResult,
} from 'vantrel';

const options: IndexOptions = { dimensions: 4, metric: 'cosine', precision: 'quantized', efSearch: 64 };
const index = new Index(new URL('file:///tmp/typed.vantrel'), options);
const metric: Metric = index.metric;
const first: bigint = index.add([1, 0, 0, 0]);
const more: BigUint64Array = index.addBatch(new Float32Array(8), [7, 2n ** 40n]);
const found: SearchResult = index.search(new Float32Array([1, 0, 0, 0]), 2, { excluded: [first] });
const nearest: bigint | undefined = found.ids[0];
const distance: number | undefined = found.distances[0];
const vector: Float32Array | undefined = index.get(more[0] ?? NO_ID);

async function later(): Promise<number> {
  const rows: SearchResult[] = await index.searchBatchAsync([[1, 0, 0, 0], [0, 1, 0, 0]], 3);
  await index.addBatchAsync([[0, 0, 1, 0]]);
  await index.flushAsync();
  await index.compactAsync();
  const wide = await index.searchAsync([0, 0, 0, 1], 5, { ef: 200 });
  const json: string = JSON.stringify(wide);
  const numbers: number[] = wide.idNumbers();
  await index.closeAsync();
  return rows.length + wide.ids.length + json.length + numbers.length;
}

try {
  index.add([1, 0, 0, 0], first);
} catch (error) {
  if (error instanceof IdInUseError) {
    const code: 'VANTREL_ID_IN_USE' | string = error.code;
    const errno: number = error.errno;
    const kind: 'IdInUse' | string = error.kind;
    console.log(code, errno, kind, error.message);
  } else if (error instanceof VantrelError) {
    throw error;
  }
}

// @ts-expect-error dimensions is a number
new Index('/tmp/typed.vantrel', { dimensions: '4' });
new Index('/tmp/typed.vantrel', { readOnly: true }).close();
// @ts-expect-error no such metric
new Index('/tmp/typed.vantrel', { dimensions: 4, metric: 'manhattan' });
// @ts-expect-error ids are bigints, not strings
index.delete('3');
// @ts-expect-error size is read-only
index.size = 3;
// @ts-expect-error integer arrays are no vectors
index.add(new Int32Array(4));

index[Symbol.dispose]();
console.log(version, metric, nearest, distance, vector, index.deletedCount, index.closed, later);
