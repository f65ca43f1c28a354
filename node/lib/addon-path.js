'use strict';
// Where the native addon is: an addon built on this machine (build/Release,
// made by npm install where no prebuilt fits, or by a distribution against
// its installed Vantrel) comes first; else the prebuilt one for this system,
// which has the library compiled in.
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..');
const BUILT = path.join(ROOT, 'build', 'Release', 'vantrel.node');
const PREBUILT = path.join(ROOT, 'prebuilds', `${process.platform}-${process.arch}`, 'vantrel.node');

// The prebuilt addon needs Linux on x64 with glibc (not musl).
function prebuiltFits() {
  if (process.platform !== 'linux' || process.arch !== 'x64') return false;
  const glibc = process.report?.getReport?.().header?.glibcVersionRuntime;
  return typeof glibc === 'string' && fs.existsSync(PREBUILT);
}

function addonPath() {
  if (fs.existsSync(BUILT)) return BUILT;
  if (prebuiltFits()) return PREBUILT;
  return undefined;
}

module.exports = { addonPath, prebuiltFits, BUILT, PREBUILT };
