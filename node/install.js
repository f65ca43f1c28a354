'use strict';
// npm install's step: nothing to do where the package's prebuilt addon fits
// (Linux on x64 with glibc, the library compiled in); elsewhere, or with
// VANTREL_BUILD_FROM_SOURCE=1, the addon is built with cmake-js (fetched by
// npx for the build only) against an installed Vantrel, as the README says.
const { spawnSync } = require('node:child_process');
const { prebuiltFits } = require('./lib/addon-path.js');

if (process.env.VANTREL_BUILD_FROM_SOURCE !== '1' && prebuiltFits()) process.exit(0);

console.log('vantrel: no prebuilt addon fits this system; building it against an installed Vantrel with cmake-js');
const npx = process.platform === 'win32' ? 'npx.cmd' : 'npx';
const built = spawnSync(npx, ['--yes', 'cmake-js@7.4.0', 'compile', '--out', 'build'], { stdio: 'inherit', cwd: __dirname });
process.exit(built.status ?? 1);
