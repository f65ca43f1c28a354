// A worker thread that keeps writing into a shared Float32Array until told
// to stop: one component after another turns NaN for a moment, then back to 1
// for a while.
import { parentPort, workerData } from 'node:worker_threads';

const floats = new Float32Array(workerData.buffer);
const stop = new Int32Array(workerData.stop);
parentPort.postMessage('running');
floats.fill(1);
const spin = (n) => {
  let x = 0;
  for (let j = 0; j < n; j++) x += j;
  return x;
};
for (let i = 0; Atomics.load(stop, 0) === 0; i = (i + 97) % floats.length) {
  floats[i] = Number.NaN;
  spin(workerData.flash);
  floats[i] = 1;
  spin(workerData.gap);
}
