// Run as `node exit-during-batch.mjs <index path>`: starts a batch search
// that would run for minutes, then calls process.exit() while it runs.
import { Index } from 'vantrel';

import { randomVectors } from './fixtures.mjs';

const index = new Index(process.argv[2], { dimensions: 16, efConstruction: 40 });
index.addBatch(randomVectors(1000, 16, 1));
index.searchBatchAsync(randomVectors(500_000, 16, 2), 10, { ef: 2000 }).catch(() => {});
setTimeout(() => process.exit(0), 200);
