'use strict';
// npm install's step: nothing to do where the package's prebuilt addon fits
// (Linux on x64 with glibc, the library compiled in). Elsewhere, or with
// VANTREL_BUILD_FROM_SOURCE=1, the addon is built with cmake-js (fetched by
// npx for the build only): from the library's sources the package carries
// (vendor/), or, with VANTREL_NODE_LIBRARY=installed, against an installed
// Vantrel, as distributions build it.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { prebuiltFits } = require('./lib/addon-path.js');

if (process.env.VANTREL_BUILD_FROM_SOURCE !== '1' && prebuiltFits()) process.exit(0);

const vendor = path.join(__dirname, 'vendor');
const fromSources = process.env.VANTREL_NODE_LIBRARY !== 'installed' && fs.existsSync(path.join(vendor, 'vantrel-core'));
const args = ['--yes', 'cmake-js@7.4.0', 'compile', '--out', 'build'];
if (fromSources) {
  console.log('vantrel: building the addon with cmake-js, the library compiled in from the sources in vendor/');
  args.push(`--CDVANTREL_NODE_LIBRARY_SOURCES=${vendor}`);
} else {
  console.log('vantrel: building the addon with cmake-js against an installed Vantrel');
}
const npx = process.platform === 'win32' ? 'npx.cmd' : 'npx';
const built = spawnSync(npx, args, { stdio: 'inherit', cwd: __dirname });
process.exit(built.status ?? 1);
