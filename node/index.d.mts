// The declarations of the ES module entry (index.mjs): the same names as the
// CommonJS entry's, declared in index.d.ts, and the whole module as default.
import vantrel from './index.js';

export * from './index.js';
export default vantrel;
