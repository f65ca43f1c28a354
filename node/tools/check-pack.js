'use strict';
// npm pack's first step: refuses to pack a package that lacks the prebuilt
// addon, its recorded requirements, the library's sources or the Node-API
// headers, which only scripts/node-package puts in (a plain npm pack in the
// tree would make a package that installs nowhere without a Vantrel
// installed and a compiler).
const fs = require('node:fs');
const path = require('node:path');

const needed = ['prebuilds/linux-x64/vantrel.node', 'prebuilds/linux-x64/requires.json',
  'vendor/vantrel-core/CMakeLists.txt', 'vendor/vantrel-ffi/include/vantrel.h', 'vendor/node-api-headers/node_api.h'];
const missing = needed.filter((file) => !fs.existsSync(path.join(__dirname, '..', file)));
if (missing.length) {
  console.error(`vantrel: this directory lacks ${missing.join(', ')}, so npm pack here would make a package ` +
    'that installs only where Vantrel is installed and a compiler is at hand\n' +
    'help: make the package with bash scripts/node-package <dest-dir> from the repository\'s root');
  process.exit(1);
}
