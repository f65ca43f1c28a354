// VantrelStore (node/langchain) against LangChain.js's HNSWLib store on the
// same documents, each engine in processes of its own so that their memory
// is measured apart:
//   ingest   N documents added in batches of 1,000, then written out
//            (HNSWLib: save; Vantrel: durable at every add already); and
//            the same in one addVectors call
//   +1%      N/100 more documents added, then written out again
//   open     the saved store opened in a new process, to its first answer
//   query    single-query similaritySearchVectorWithScore(k 10) at ef 10 and
//            50, mean time and recall@10 against brute force; a filtered
//            query (one topic of 50); the process's peak resident memory
// The query processes alternate between the engines, two rounds per ef; the
// better round of each is kept.
//
// Usage: node bench.mjs --store <vantrel-langchain's index.mjs> [--documents N] [--queries Q]
//        (bench/node/langchain/run sets it up)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';

import { Document } from '@langchain/core/documents';
import { FakeEmbeddings } from '@langchain/core/utils/testing';
import { HNSWLib } from '@langchain/community/vectorstores/hnswlib';

const DIMENSIONS = 384;
const BATCH = 1000;
const K = 10;
// The search widths compared: hnswlib-node's default (LangChain's HNSWLib sets none) and Vantrel's.
const EFS = [10, 50];

const { values: args, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    store: { type: 'string' },
    documents: { type: 'string', default: '20000' },
    queries: { type: 'string', default: '500' },
  },
});
const documentCount = Number(args.documents);
const queryCount = Number(args.queries);

// Deterministic data: documents around 200 centres (like embeddings of texts
// on a few hundred topics), queries drawn the same way.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
function gaussian(next) {
  return Math.sqrt(-2 * Math.log(next() || 1e-12)) * Math.cos(2 * Math.PI * next());
}
function vectors(count, seed) {
  const centres = random(7);
  const centre = Array.from({ length: 200 }, () => Array.from({ length: DIMENSIONS }, () => gaussian(centres)));
  const next = random(seed);
  return Array.from({ length: count }, () => {
    const c = centre[Math.floor(next() * centre.length)];
    return c.map((x) => x + 0.6 * gaussian(next));
  });
}
const documentsOf = (from, count) => Array.from({ length: count }, (_, i) =>
  new Document({ pageContent: `document ${from + i}`, metadata: { n: from + i, topic: (from + i) % 50 } }));

// Imported before any timing, as HNSWLib is.
const { VantrelStore } = positionals[0] === 'child' ? await import(path.resolve(args.store)) : {};

// The time VantrelStore spends in the index's addBatchAsync, the rest being
// SQLite's and the commits'.
let inIndex = 0;
if (VantrelStore !== undefined) {
  const { Index } = await import(path.join(path.dirname(path.resolve(args.store)), 'node_modules', 'vantrel', 'index.mjs'));
  const addBatch = Index.prototype.addBatchAsync;
  Index.prototype.addBatchAsync = async function timedAddBatch(...batch) {
    const start = performance.now();
    try {
      return await addBatch.apply(this, batch);
    } finally {
      inIndex += (performance.now() - start) / 1000;
    }
  };
}

// A store to write into (create) or, as a server answering queries opens it, to read.
// ef: the search's beam width (hnswlib-node's default is 10, Vantrel's 50).
async function openStore(engine, directory, create, ef) {
  const embeddings = new FakeEmbeddings();
  if (engine === 'hnswlib') {
    if (create) return new HNSWLib(embeddings, { space: 'cosine', numDimensions: DIMENSIONS });
    const store = await HNSWLib.load(directory, embeddings);
    store.index.setEf(ef);
    return store;
  }
  return new VantrelStore(embeddings, { directory, metric: 'cosine', readOnly: !create, efSearch: ef });
}

const seconds = (start) => (performance.now() - start) / 1000;
const peakMiB = () => process.resourceUsage().maxRSS / 1024;

// ---- The child processes -----------------------------------------------

async function ingest(engine, directory, batch) {
  const all = vectors(documentCount + documentCount / 100, 1);
  const store = await openStore(engine, directory, true);
  let start = performance.now();
  for (let i = 0; i < documentCount; i += batch) {
    const count = Math.min(batch, documentCount - i);
    await store.addVectors(all.slice(i, i + count), documentsOf(i, count));
  }
  const add = seconds(start);
  const addInIndex = inIndex;
  start = performance.now();
  await store.save(directory);
  const save = seconds(start);
  start = performance.now();
  await store.addVectors(all.slice(documentCount), documentsOf(documentCount, documentCount / 100));
  const addMore = seconds(start);
  start = performance.now();
  await store.save(directory);
  const saveMore = seconds(start);
  return { add, addInIndex, save, addMore, saveMore, peak: peakMiB() };
}

async function query(engine, directory, ef) {
  const queries = vectors(queryCount, 2);
  let start = performance.now();
  const store = await openStore(engine, directory, false, ef);
  await store.similaritySearchVectorWithScore(queries[0], K);
  const open = seconds(start);
  const answers = [];
  start = performance.now();
  for (const q of queries) {
    answers.push((await store.similaritySearchVectorWithScore(q, K)).map(([doc]) => doc.metadata.n));
  }
  const perQuery = seconds(start) / queries.length;
  // A filtered search: one topic of 50.
  start = performance.now();
  for (const q of queries.slice(0, 100)) {
    await store.similaritySearchVectorWithScore(q, K, engine === 'hnswlib' ? (doc) => doc.metadata.topic === 7 : { topic: 7 });
  }
  const perFiltered = seconds(start) / 100;
  return { open, perQuery, perFiltered, peak: peakMiB(), answers };
}

if (positionals[0] === 'child') {
  const [, role, engine, directory, ef] = positionals;
  const result = role === 'ingest' ? await ingest(engine, directory, Number(ef)) : await query(engine, directory, Number(ef));
  process.stdout.write(JSON.stringify(result));
  process.exit(0);
}

// ---- The parent ------------------------------------------------------------

function child(role, engine, directory, ef = 0) {
  const output = execFileSync(process.execPath,
    [process.argv[1], 'child', role, engine, directory, String(ef), ...process.argv.slice(2)],
    { maxBuffer: 1 << 28, stdio: ['ignore', 'pipe', 'inherit'] });
  return JSON.parse(output);
}

function truth() {
  const data = vectors(documentCount + documentCount / 100, 1).map((v) => {
    const norm = Math.hypot(...v);
    return Float64Array.from(v, (x) => x / norm);
  });
  return vectors(queryCount, 2).map((q) => {
    const norm = Math.hypot(...q);
    const scored = data.map((v, n) => {
      let dot = 0;
      for (let d = 0; d < DIMENSIONS; d++) dot += v[d] * q[d];
      return [dot / norm, n];
    });
    scored.sort((a, b) => b[0] - a[0]);
    return new Set(scored.slice(0, K).map(([, n]) => n));
  });
}
const recall = (answers, exact) =>
  answers.reduce((sum, answer, i) => sum + answer.filter((n) => exact[i].has(n)).length, 0) / (answers.length * K);

function directorySize(directory) {
  return fs.readdirSync(directory).reduce((sum, name) => sum + fs.statSync(path.join(directory, name)).size, 0);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrel-langchain-bench-'));
try {
  const engines = ['vantrel', 'hnswlib'];
  const dirs = Object.fromEntries(engines.map((engine) => [engine, path.join(work, engine)]));
  const built = {};
  for (const engine of engines) built[engine] = child('ingest', engine, dirs[engine], BATCH);
  // The same documents in one addVectors call, as fromDocuments adds them.
  const once = {};
  for (const engine of engines) once[engine] = child('ingest', engine, path.join(work, `${engine}-once`), documentCount);
  // Per ef, the better of two rounds of each engine, alternating.
  const best = {};
  for (const ef of EFS) {
    const queried = { vantrel: [], hnswlib: [] };
    for (let round = 0; round < 2; round++) for (const engine of engines) queried[engine].push(child('query', engine, dirs[engine], ef));
    best[ef] = Object.fromEntries(engines.map((engine) => [engine, {
      open: Math.min(...queried[engine].map((r) => r.open)),
      perQuery: Math.min(...queried[engine].map((r) => r.perQuery)),
      perFiltered: Math.min(...queried[engine].map((r) => r.perFiltered)),
      peak: Math.max(...queried[engine].map((r) => r.peak)),
      answers: queried[engine][0].answers,
    }]));
  }
  const exact = truth();

  const ms = (s) => `${(s * 1000).toFixed(s < 0.01 ? 2 : 1)} ms`;
  const s = (x) => `${x.toFixed(2)} s`;
  const ratio = (v, h) => `${(h / v).toFixed(2)}×`;
  const mib = (bytes) => `${(bytes / 2 ** 20).toFixed(1)} MiB`;
  const [v, h] = [built.vantrel, built.hnswlib];
  const load = os.loadavg().map((x) => x.toFixed(2)).join(' ');
  console.log(`${documentCount} documents + ${documentCount / 100} (1%) more, ${DIMENSIONS} dimensions, cosine, ` +
    `${queryCount} queries, k ${K}, addVectors in batches of ${BATCH}; ${os.cpus().length} processors, load average ${load}\n`);
  console.log('| | VantrelStore | HNSWLib | HNSWLib / Vantrel |');
  console.log('|---|---|---|---|');
  console.log(`| ingest: addVectors of ${documentCount} | ${s(v.add)} (each batch committed) | ${s(h.add)} (in memory) | ${ratio(v.add, h.add)} |`);
  console.log(`| of which the index's insertion | ${s(v.addInIndex)} (addBatchAsync) | | |`);
  console.log(`| then save | ${ms(v.save)} (nothing left to write) | ${ms(h.save)} | |`);
  console.log(`| ingest + save | ${s(v.add + v.save)} | ${s(h.add + h.save)} | ${ratio(v.add + v.save, h.add + h.save)} |`);
  console.log(`| ingest in one addVectors call, then save | ${s(once.vantrel.add + once.vantrel.save)} | ${s(once.hnswlib.add + once.hnswlib.save)} | ${ratio(once.vantrel.add + once.vantrel.save, once.hnswlib.add + once.hnswlib.save)} |`);
  console.log(`| 1% more: addVectors + save | ${ms(v.addMore + v.saveMore)} | ${ms(h.addMore + h.saveMore)} (save ${ms(h.saveMore)}) | ${ratio(v.addMore + v.saveMore, h.addMore + h.saveMore)} |`);
  const [qv, qh] = [best[EFS[0]].vantrel, best[EFS[0]].hnswlib];
  console.log(`| open to first answer (new process; Vantrel: a reader) | ${ms(qv.open)} | ${ms(qh.open)} (load) | ${ratio(qv.open, qh.open)} |`);
  for (const ef of EFS) {
    const [ev, eh] = [best[ef].vantrel, best[ef].hnswlib];
    console.log(`| query, ef ${ef} (similaritySearchVectorWithScore, k ${K}) | ${ms(ev.perQuery)}, recall@10 ${recall(ev.answers, exact).toFixed(3)} | ` +
      `${ms(eh.perQuery)}, recall@10 ${recall(eh.answers, exact).toFixed(3)} | ${ratio(ev.perQuery, eh.perQuery)} |`);
    console.log(`| filtered query, ef ${ef}, 1 topic of 50 | ${ms(ev.perFiltered)} (SQLite filter, allowed ids) | ${ms(eh.perFiltered)} (filter function) | ${ratio(ev.perFiltered, eh.perFiltered)} |`);
  }
  console.log(`| peak memory of the ingest process | ${v.peak.toFixed(0)} MiB | ${h.peak.toFixed(0)} MiB | |`);
  console.log(`| peak memory of the query process (ef ${EFS[0]}) | ${qv.peak.toFixed(0)} MiB | ${qh.peak.toFixed(0)} MiB | |`);
  console.log(`| files | ${mib(directorySize(dirs.vantrel))} | ${mib(directorySize(dirs.hnswlib))} | |`);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
