// The Node side of the binding-overhead measurement, the counterpart of
// `search_c search`: opens INDEX as a reader with efSearch EF, times one
// index.search call per query of a raw float32 file, after a warm-up pass,
// and prints the best of ROUNDS passes as JSON on one line. A process of its
// own, as lean as the C program's.
//
//   node search_node.mjs INDEX DIMENSIONS EF QUERIES.f32 K ROUNDS
import fs from 'node:fs';
import { performance } from 'node:perf_hooks';

import { Index } from '../../node/index.mjs';

const [file, dimensions, ef, queriesFile, k, rounds] = process.argv.slice(2);
const dims = Number(dimensions);
const bytes = fs.readFileSync(queriesFile);
const floats = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
const queries = Array.from({ length: floats.length / dims }, (_, q) => floats.subarray(q * dims, (q + 1) * dims));

const index = new Index(file, { dimensions: dims, readOnly: true, efSearch: Number(ef) });
let best = Infinity;
let checksum = 0n;
for (let round = 0; round <= Number(rounds); round++) { // round 0 warms up
  const start = performance.now();
  for (const query of queries) checksum += index.search(query, Number(k)).ids[0];
  if (round > 0) best = Math.min(best, (performance.now() - start) / 1000);
}
index.close();
console.log(JSON.stringify({ queries: queries.length, seconds: best, checksum: String(checksum) }));
