// Small fixtures of the tests: a temporary directory per test, seeded
// vectors, and the brute-force nearest neighbours they can be checked against.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// A fresh directory, removed when the test ends.
export function temporaryDirectory(t) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-node-'));
  t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
  return directory;
}

export function indexPath(t, name = 'test.vantrel') {
  return path.join(temporaryDirectory(t), name);
}

// count vectors of `dimensions` floats in [0, 1), back to back.
export function randomVectors(count, dimensions, seed = 1) {
  let state = seed >>> 0;
  const next = () => {
    // mulberry32
    state = (state + 0x6d2b79f5) >>> 0;
    let z = state;
    z = Math.imul(z ^ (z >>> 15), z | 1);
    z ^= z + Math.imul(z ^ (z >>> 7), z | 61);
    return ((z ^ (z >>> 14)) >>> 0) / 2 ** 32;
  };
  return Float32Array.from({ length: count * dimensions }, next);
}

export function row(vectors, dimensions, i) {
  return vectors.subarray(i * dimensions, (i + 1) * dimensions);
}

// The ids (as numbers) of the k vectors of `vectors` nearest to `query`, by
// euclidean distance computed in doubles, nearest first.
export function bruteForce(vectors, dimensions, query, k) {
  const count = vectors.length / dimensions;
  const distances = Array.from({ length: count }, (_, i) => {
    let sum = 0;
    for (let d = 0; d < dimensions; d++) sum += (vectors[i * dimensions + d] - query[d]) ** 2;
    return [Math.sqrt(sum), i];
  });
  distances.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  return distances.slice(0, k).map(([, i]) => i);
}
