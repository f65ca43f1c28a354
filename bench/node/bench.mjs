// The Node.js package against hnswlib-node on Fashion-MNIST, in one run on
// the same data: build time, single-query search calls per second at equal
// recall@10 (0.95 and 0.99, interpolated along an ef sweep, the engines
// alternating), save time, open-to-first-answer time (pages cached, and
// dropped as after a restart), and the binding's overhead per search call
// against vantrel_search called from C on the same index and queries.
//
//   node bench/node/bench.mjs --search-c PROGRAM [--queries N] [--dir DIR]
//
// bench/node/run builds what it needs and runs it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';
import zlib from 'node:zlib';

import hnswlib from 'hnswlib-node';

import { Index } from '../../node/index.mjs';

const { HierarchicalNSW, BruteforceSearch } = hnswlib;

const { values: args } = parseArgs({
  options: {
    'search-c': { type: 'string' },
    queries: { type: 'string', default: '1000' },
    dir: { type: 'string', default: os.tmpdir() },
  },
});
const SEARCH_C = args['search-c'];
const QUERY_COUNT = Number(args.queries);
const DATA = '/usr/share/datasets/fashion-mnist';
const DIMENSIONS = 784;
const K = 10;
const M = 16;
const EF_CONSTRUCTION = 200;
const EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384];
const TARGETS = [0.95, 0.99];
const here = path.dirname(new URL(import.meta.url).pathname);

const log = (...parts) => console.error(`[${(performance.now() / 1000).toFixed(1)} s]`, ...parts);
const seconds = (start) => (performance.now() - start) / 1000;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// ---- Data -------------------------------------------------------------------

function images(name) {
  const bytes = zlib.gunzipSync(fs.readFileSync(path.join(DATA, name)));
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const count = view.getUint32(4);
  const pixels = bytes.subarray(16, 16 + count * DIMENSIONS);
  return Float32Array.from(pixels);
}

const row = (floats, i) => floats.subarray(i * DIMENSIONS, (i + 1) * DIMENSIONS);

// The true 10 nearest of each query, by brute force (hnswlib's), kept in a
// cache beside the benchmark.
function groundTruth(train, queries, count) {
  const file = path.join(here, '.cache', `truth-${count}.json`);
  if (fs.existsSync(file)) return JSON.parse(fs.readFileSync(file, 'utf8'));
  log('ground truth by brute force');
  const brute = new BruteforceSearch('l2', DIMENSIONS);
  brute.initIndex(train.length / DIMENSIONS);
  for (let i = 0; i < train.length / DIMENSIONS; i++) brute.addPoint(Array.from(row(train, i)), i);
  const truth = [];
  for (let q = 0; q < count; q++) truth.push(brute.searchKnn(Array.from(row(queries, q)), K).neighbors);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(truth));
  return truth;
}

function recall(found, truth) {
  let hits = 0;
  found.forEach((ids, q) => {
    const wanted = new Set(truth[q]);
    for (const id of ids) if (wanted.has(Number(id))) hits++;
  });
  return hits / (found.length * K);
}

// The rate at a recall: linear between the two sweep points around it.
function rateAt(points, target) {
  const sorted = [...points].sort((a, b) => a.ef - b.ef);
  const above = sorted.findIndex((p) => p.recall >= target);
  if (above < 0) return null;
  if (above === 0) return { rate: sorted[0].rate, ef: `${sorted[0].ef}` };
  const [low, high] = [sorted[above - 1], sorted[above]];
  const share = (target - low.recall) / (high.recall - low.recall);
  return { rate: low.rate + share * (high.rate - low.rate), ef: `${low.ef}-${high.ef}` };
}

// ---- Engines ----------------------------------------------------------------

const vantrel = {
  name: 'vantrel (Node)',
  search(index, queries) {
    const found = new Array(queries.length);
    const start = performance.now();
    for (let q = 0; q < queries.length; q++) found[q] = index.search(queries[q], K).ids;
    return { seconds: seconds(start), found };
  },
};

const hnsw = {
  name: 'hnswlib-node',
  search(index, queries) {
    const found = new Array(queries.length);
    const start = performance.now();
    for (let q = 0; q < queries.length; q++) found[q] = index.searchKnn(queries[q], K).neighbors;
    return { seconds: seconds(start), found };
  },
};

function drop(...files) {
  execFileSync(SEARCH_C, ['drop', ...files]);
}

// ---- The run ----------------------------------------------------------------

const load = [os.loadavg()];
const directory = fs.mkdtempSync(path.join(args.dir, 'vantrel-node-bench-'));
process.on('exit', () => fs.rmSync(directory, { recursive: true, force: true }));
const vantrelFile = path.join(directory, 'fashion.vantrel');
const hnswFile = path.join(directory, 'fashion.hnsw');

log('loading Fashion-MNIST');
const train = images('train-images-idx3-ubyte.gz');
const test = images('t10k-images-idx3-ubyte.gz');
const count = train.length / DIMENSIONS;
const queryFloats = test.subarray(0, QUERY_COUNT * DIMENSIONS);
const queriesFile = path.join(directory, 'queries.f32');
fs.writeFileSync(queriesFile, queryFloats);
const vantrelQueries = Array.from({ length: QUERY_COUNT }, (_, q) => row(queryFloats, q));
const hnswQueries = vantrelQueries.map((query) => Array.from(query));
const truth = groundTruth(train, test, QUERY_COUNT);

// Build: Vantrel's batch links on every processor; hnswlib-node adds one point per call.
log(`building vantrel: ${count} vectors, M ${M}, ef_construction ${EF_CONSTRUCTION}`);
const writer = new Index(vantrelFile, { dimensions: DIMENSIONS, maxConnections: M, efConstruction: EF_CONSTRUCTION });
let start = performance.now();
writer.addBatch(train);
const vantrelBuild = seconds(start);
start = performance.now();
writer.flush();
const vantrelSave = seconds(start);
writer.close();

log('building hnswlib-node');
const rows = Array.from({ length: count }, (_, i) => Array.from(row(train, i)));
const built = new HierarchicalNSW('l2', DIMENSIONS);
built.initIndex(count, M, EF_CONSTRUCTION, 100);
start = performance.now();
for (let i = 0; i < count; i++) built.addPoint(rows[i], i);
const hnswBuild = seconds(start);
rows.length = 0;
start = performance.now();
built.writeIndexSync(hnswFile);
const hnswSave = seconds(start);
start = performance.now();
drop(hnswFile);
const hnswSync = seconds(start);

// The ef sweep: two passes, engines alternating at every point; best rate of
// the two, recall from the first.
log('ef sweep');
const readers = new Map(EFS.map((ef) => [ef, new Index(vantrelFile, { dimensions: DIMENSIONS, readOnly: true, efSearch: ef })]));
const sweep = { [vantrel.name]: new Map(), [hnsw.name]: new Map() };
vantrel.search(readers.get(64), vantrelQueries); // warm-up
built.setEf(64);
hnsw.search(built, hnswQueries);
for (let pass = 0; pass < 2; pass++) {
  EFS.forEach((ef, i) => {
    const runs = [
      [vantrel, () => vantrel.search(readers.get(ef), vantrelQueries)],
      [hnsw, () => { built.setEf(ef); return hnsw.search(built, hnswQueries); }],
    ];
    if ((i + pass) % 2 === 1) runs.reverse();
    for (const [engine, run] of runs) {
      const { seconds: took, found } = run();
      const points = sweep[engine.name];
      const rate = QUERY_COUNT / took;
      const seen = points.get(ef);
      points.set(ef, { ef, recall: seen?.recall ?? recall(found, truth), rate: Math.max(rate, seen?.rate ?? 0) });
    }
  });
}
for (const reader of readers.values()) reader.close();

// The binding's overhead: the same queries on the same file and ef through
// vantrel_search from C and through index.search from Node, each in a lean
// process of its own, alternating; the best of each.
const overheadEf = [...sweep[vantrel.name].values()].find((p) => p.recall >= 0.95)?.ef ?? 64;
log(`overhead at ef ${overheadEf}`);
const perCall = { c: [], node: [] };
const checksums = new Set();
for (let round = 0; round < 5; round++) {
  const side = [
    ['c', SEARCH_C, ['search']],
    ['node', process.execPath, [path.join(here, 'search_node.mjs')]],
  ];
  if (round % 2 === 1) side.reverse();
  for (const [name, program, first] of side) {
    const out = JSON.parse(execFileSync(program, [...first, vantrelFile, String(DIMENSIONS), String(overheadEf), queriesFile, String(K), '3']));
    perCall[name].push(out.seconds / out.queries);
    checksums.add(out.checksum);
  }
}
const cCall = Math.min(...perCall.c);
const nodeCall = Math.min(...perCall.node);

// Open to first answer, three times each, engines alternating; with the
// files' pages cached, and dropped first.
log('open to first answer');
const opening = { warm: { v: [], h: [], load: [] }, cold: { v: [], h: [], load: [] } };
const firstQuery = vantrelQueries[0];
for (let round = 0; round < 3; round++) {
  for (const state of ['warm', 'cold']) {
    const order = round % 2 === 0 ? ['v', 'h'] : ['h', 'v'];
    for (const engine of order) {
      if (state === 'cold') drop(vantrelFile, hnswFile);
      if (engine === 'v') {
        start = performance.now();
        const reader = new Index(vantrelFile, { dimensions: DIMENSIONS, readOnly: true, efSearch: overheadEf });
        reader.search(firstQuery, K);
        opening[state].v.push(seconds(start));
        reader.close();
      } else {
        start = performance.now();
        const loaded = new HierarchicalNSW('l2', DIMENSIONS);
        loaded.readIndexSync(hnswFile);
        opening[state].load.push(seconds(start));
        loaded.setEf(overheadEf);
        loaded.searchKnn(hnswQueries[0], K);
        opening[state].h.push(seconds(start));
      }
    }
  }
}
load.push(os.loadavg());

// ---- Report -----------------------------------------------------------------

const fmt = (x, digits = 0) => x.toLocaleString('en-US', { maximumFractionDigits: digits, minimumFractionDigits: digits });
const ms = (x) => `${fmt(x * 1000, x < 0.01 ? 2 : 1)} ms`;
const lines = [];
lines.push(`Fashion-MNIST: ${count} vectors of ${DIMENSIONS} floats, ${QUERY_COUNT} test images as queries, k ${K}, M ${M}, ef_construction ${EF_CONSTRUCTION}; ${os.cpus().length} processors; load average ${load[0].map((x) => x.toFixed(2)).join(' ')} at the start, ${load[1].map((x) => x.toFixed(2)).join(' ')} at the end.`);
lines.push('');
lines.push('| | vantrel (Node) | hnswlib-node | ratio |');
lines.push('|---|---|---|---|');
lines.push(`| build | ${fmt(vantrelBuild, 1)} s (addBatch, ${os.cpus().length} threads) | ${fmt(hnswBuild, 1)} s (addPoint, 1 thread) | ${fmt(hnswBuild / vantrelBuild, 2)}× faster |`);
for (const target of TARGETS) {
  const v = rateAt([...sweep[vantrel.name].values()], target);
  const h = rateAt([...sweep[hnsw.name].values()], target);
  const cell = (r) => (r ? `${fmt(r.rate)} /s (ef ${r.ef})` : 'not reached');
  const ratio = v && h ? `${fmt(v.rate / h.rate, 2)}×` : '-';
  lines.push(`| single-query searches at recall@10 ${target} | ${cell(v)} | ${cell(h)} | ${ratio} |`);
}
lines.push(`| save | ${ms(vantrelSave)} (flush: a durable commit) | ${ms(hnswSave)} (writeIndexSync; its fsync ${ms(hnswSync)} more) | |`);
for (const state of ['warm', 'cold']) {
  const { v, h, load: loads } = opening[state];
  const label = state === 'warm' ? 'pages cached' : 'pages dropped';
  lines.push(`| open to first answer, ${label} | ${ms(median(v))} | ${ms(median(h))} (load ${ms(median(loads))}) | ${fmt(median(loads) / median(v), 0)}× its load |`);
}
lines.push(`| file size | ${fmt(fs.statSync(vantrelFile).size / 2 ** 20, 0)} MiB | ${fmt(fs.statSync(hnswFile).size / 2 ** 20, 0)} MiB | |`);
lines.push('');
lines.push(`Binding overhead per search call at ef ${overheadEf}: index.search ${fmt(nodeCall * 1e6, 1)} µs, vantrel_search from C ${fmt(cCall * 1e6, 1)} µs: ${fmt((nodeCall / cCall - 1) * 100, 1)}% (best of five alternations; ${checksums.size === 1 ? 'the same answers' : 'OTHER ANSWERS'}).`);
lines.push('');
lines.push('| ef | vantrel recall@10 | vantrel /s | hnswlib-node recall@10 | hnswlib-node /s |');
lines.push('|---|---|---|---|---|');
for (const ef of EFS) {
  const v = sweep[vantrel.name].get(ef);
  const h = sweep[hnsw.name].get(ef);
  lines.push(`| ${ef} | ${v.recall.toFixed(4)} | ${fmt(v.rate)} | ${h.recall.toFixed(4)} | ${fmt(h.rate)} |`);
}
console.log(lines.join('\n'));
