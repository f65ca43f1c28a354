'use strict';
// npm install's step: nothing to do where the package's prebuilt addon fits
// (Linux on x64 with a glibc and a libstdc++ that define the versions it
// needs, judged from prebuilds/linux-x64/requires.json and then by loading it
// in a child process). Elsewhere, or with VANTREL_BUILD_FROM_SOURCE=1, the
// addon is built here with CMake, driven directly (nothing is fetched: the
// Node-API headers come with the package in vendor/node-api-headers, or from
// the node-api-headers package in a checkout): from the library's sources the
// package carries (vendor/), or, with VANTREL_NODE_LIBRARY=installed, against
// an installed Vantrel, as distributions build it. Says why it builds, and
// what to install when a tool the build needs is missing.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { prebuiltMisfit } = require('./lib/addon-path.js');

const MIN_CMAKE = [3, 25];
const PACKAGES = 'Debian and Ubuntu: sudo apt-get install cmake g++ make pkg-config libabsl-dev libxxhash-dev; ' +
  'Fedora and RHEL: sudo dnf install cmake gcc-c++ make pkgconf-pkg-config abseil-cpp-devel xxhash-devel';

function fail(message, help) {
  console.error(`vantrel: ${message}\nhelp: ${help}`);
  process.exit(1);
}

/** The path of an executable of this name on PATH, or undefined. */
function onPath(name) {
  if (name.includes('/')) return fs.existsSync(name) ? name : undefined;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    if (!dir) continue;
    const file = path.join(dir, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      if (fs.statSync(file).isFile()) return file;
    } catch {
      // not here
    }
  }
  return undefined;
}

function nodeApiHeaders() {
  const vendored = path.join(__dirname, 'vendor', 'node-api-headers');
  if (fs.existsSync(path.join(vendored, 'node_api.h'))) return vendored;
  try {
    return require('node-api-headers').include_dir;
  } catch {
    return undefined;
  }
}

function main() {
  const asked = process.env.VANTREL_BUILD_FROM_SOURCE === '1';
  const misfit = asked ? null : prebuiltMisfit({ thorough: true });
  if (!asked && misfit === null) return;

  const vendor = path.join(__dirname, 'vendor');
  const fromSources = process.env.VANTREL_NODE_LIBRARY !== 'installed' && fs.existsSync(path.join(vendor, 'vantrel-core'));
  const why = asked ? 'VANTREL_BUILD_FROM_SOURCE=1 asks for it' : `the prebuilt addon does not fit this system: ${misfit}`;
  const what = fromSources ? 'the library compiled in from the sources in vendor/' : 'against an installed Vantrel';
  console.log(`vantrel: building the addon here (${what}), since ${why}`);

  const missing = [];
  const problems = [];
  const cmake = onPath('cmake');
  if (cmake === undefined) {
    missing.push('cmake');
  } else {
    const version = /cmake version (\d+)\.(\d+)/.exec(spawnSync(cmake, ['--version'], { encoding: 'utf8' }).stdout ?? '');
    if (version && (Number(version[1]) < MIN_CMAKE[0] || (Number(version[1]) === MIN_CMAKE[0] && Number(version[2]) < MIN_CMAKE[1]))) {
      problems.push(`CMake ${MIN_CMAKE.join('.')} or later, and ${cmake} is ${version[1]}.${version[2]}`);
    }
  }
  const compilers = process.env.CXX ? [process.env.CXX.trim().split(/\s+/).pop()] : ['c++', 'g++', 'clang++'];
  if (!compilers.some(onPath)) missing.push(`a C++ compiler (${compilers.join(', ')})`);
  const ninja = onPath('ninja');
  if (ninja === undefined && onPath('make') === undefined) missing.push('make (or ninja)');
  if (fromSources && onPath('pkg-config') === undefined) missing.push('pkg-config');
  const lacking = missing.length + problems.length;
  if (missing.length) problems.unshift(`${missing.join(', ')}, which ${missing.length === 1 ? 'is' : 'are'} not on the PATH`);
  if (problems.length) {
    const them = lacking > 1 ? 'them' : 'it';
    fail(`building the addon needs ${problems.join('; and ')}`,
      `install ${them}, with the development files of abseil and xxHash (${PACKAGES}), then run npm install again`);
  }
  const headers = nodeApiHeaders();
  if (headers === undefined) {
    fail('the Node-API headers are not in this package (vendor/node-api-headers)',
      'install a package made by scripts/node-package, or run npm ci in a checkout of node/');
  }

  const build = path.join(__dirname, 'build');
  const configure = [
    '-S', __dirname, '-B', build, '-G', ninja ? 'Ninja' : 'Unix Makefiles', '--no-warn-unused-cli',
    '-DCMAKE_BUILD_TYPE=Release',
    `-DCMAKE_LIBRARY_OUTPUT_DIRECTORY=${path.join(build, 'Release')}`,
    `-DCMAKE_JS_INC=${headers}`,
  ];
  if (fromSources) configure.push(`-DVANTREL_NODE_LIBRARY_SOURCES=${vendor}`);
  const jobs = String(os.availableParallelism?.() ?? os.cpus().length);
  for (const [step, args] of [['configuring', configure], ['compiling', ['--build', build, '--parallel', jobs]]]) {
    const run = spawnSync(cmake, args, { stdio: 'inherit', cwd: __dirname });
    if (run.status !== 0) {
      fail(`${step} the addon failed (cmake ${run.status === null ? `was stopped by ${run.signal}` : `exited with ${run.status}`}; its output is above)`,
        `the build needs a C++23 compiler (g++ 12 or later) and the development files of abseil and xxHash (${PACKAGES}); ` +
        'with VANTREL_NODE_LIBRARY=installed, an installed Vantrel that CMAKE_PREFIX_PATH or PKG_CONFIG_PATH names');
    }
  }
}

main();
