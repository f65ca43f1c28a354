// The install's judgement of the prebuilt addon (the symbol versions it needs
// against the ones the system offers, read from ELF files) and what it says
// when the addon has to be built and a tool is missing.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

import { temporaryDirectory } from './support/fixtures.mjs';

const require = createRequire(import.meta.url);
const { unmetVersions, loadedLibraryVersions, newerVersion } = require('../lib/addon-path.js');
const { versionsNeeded, versionsDefined } = require('../lib/elf-versions.js');
const packageDirectory = fileURLToPath(new URL('..', import.meta.url));

test('a needed version is unmet where the system offers an older one, compared by number', () => {
  const libstdcxx = new Set(['GLIBCXX_3.4', 'GLIBCXX_3.4.9', 'GLIBCXX_3.4.28', 'CXXABI_1.3', 'CXXABI_1.3.12']);
  const system = (glibc, defined = {}) => ({ glibc, defined: (library) => defined[library] });
  const cases = [
    [{ 'libc.so.6': ['GLIBC_2.2.5', 'GLIBC_2.34'] }, system('2.31'), ["GLIBC_2.34 of libc.so.6 (this system's glibc is 2.31)"]],
    [{ 'libc.so.6': ['GLIBC_2.34'] }, system('2.34'), []],
    [{ 'libc.so.6': ['GLIBC_2.34'], 'libm.so.6': ['GLIBC_2.29'] }, system('2.36'), []],
    // 2.10 is newer than 2.9, though not as text.
    [{ 'libm.so.6': ['GLIBC_2.10'] }, system('2.9'), ["GLIBC_2.10 of libm.so.6 (this system's glibc is 2.9)"]],
    [{ 'libc.so.6': ['GLIBC_2.2.5'] }, system('2.3'), []],
    [{ 'libstdc++.so.6': ['GLIBCXX_3.4.9', 'GLIBCXX_3.4.30', 'CXXABI_1.3.13'] }, system('2.36', { 'libstdc++.so.6': libstdcxx }),
      ["GLIBCXX_3.4.30 of libstdc++.so.6 (this system's libstdc++.so.6 offers up to GLIBCXX_3.4.28)",
        "CXXABI_1.3.13 of libstdc++.so.6 (this system's libstdc++.so.6 offers up to CXXABI_1.3.12)"]],
    [{ 'libstdc++.so.6': ['GLIBCXX_3.4.28'] }, system('2.36', { 'libstdc++.so.6': libstdcxx }), []],
    [{ 'libgcc_s.so.1': ['GCC_12.0'] }, system('2.36', { 'libgcc_s.so.1': new Set(['GLIBC_2.0']) }),
      ["GCC_12.0 of libgcc_s.so.1 (this system's libgcc_s.so.1 lacks it)"]],
    // A library whose versions are not known is left to the trial load.
    [{ 'libstdc++.so.6': ['GLIBCXX_3.4.99'] }, system('2.36'), []],
  ];
  for (const [required, offered, expected] of cases) {
    assert.deepEqual(unmetVersions(required, offered), expected, JSON.stringify(required));
  }
  assert.ok(newerVersion('3.4.30', '3.4.9') && !newerVersion('3.4', '3.4.0') && !newerVersion('2.9', '2.10'));
});

function readelfVersions(file, section) {
  const text = execFileSync('readelf', ['-V', '-W', file], { encoding: 'utf8', maxBuffer: 1 << 28 });
  const part = text.split(/\n(?=Version)/).find((p) => p.includes(`'${section}'`)) ?? '';
  return part;
}

test('the versions read from ELF files are the ones readelf lists', { skip: spawnSync('readelf', ['--version']).error !== undefined }, () => {
  // Node.js itself needs versions of the C and C++ runtimes (or of the C library alone, when linked statically).
  const needed = versionsNeeded(process.execPath);
  const listed = new Map();
  let file;
  for (const line of readelfVersions(process.execPath, '.gnu.version_r').split('\n')) {
    file = /File: (\S+)/.exec(line)?.[1] ?? file;
    const name = /Name: (\S+)/.exec(line)?.[1];
    if (name) listed.set(file, new Set([...(listed.get(file) ?? []), name]));
  }
  assert.ok(needed.has('libc.so.6'), 'node needs versions of libc.so.6');
  assert.deepEqual(needed, listed);

  const libc = fs.readFileSync('/proc/self/maps', 'utf8').split('\n').map((line) => line.slice(line.indexOf('/')))
    .find((file) => path.basename(file).startsWith('libc.so.6'));
  const defined = versionsDefined(libc);
  const definitions = [...readelfVersions(libc, '.gnu.version_d').matchAll(/Name: (\S+)/g)].map((m) => m[1]);
  assert.deepEqual([...defined].sort(), definitions.filter((name) => name !== 'libc.so.6').sort());
  assert.deepEqual(loadedLibraryVersions('libc.so.6'), defined);
  assert.ok(defined.has('GLIBC_2.2.5'));
  assert.throws(() => versionsNeeded(path.join(packageDirectory, 'package.json')), /is not a 64-bit little-endian ELF object/);
});

test('an install that has to build says which tools are missing and what to install', (t) => {
  // install.js in a directory of its own, without vendor/: it builds against an installed Vantrel.
  const directory = temporaryDirectory(t);
  fs.cpSync(path.join(packageDirectory, 'install.js'), path.join(directory, 'install.js'));
  fs.cpSync(path.join(packageDirectory, 'lib'), path.join(directory, 'lib'), { recursive: true });
  const bin = (tools) => {
    const dir = fs.mkdtempSync(path.join(directory, 'bin-'));
    for (const [name, script] of Object.entries(tools)) {
      fs.writeFileSync(path.join(dir, name), `#!/bin/sh\n${script}\n`, { mode: 0o755 });
    }
    return dir;
  };
  const cmake = 'echo "cmake version 3.25.1"';
  const cases = [
    [{}, 'building the addon needs cmake, a C++ compiler (c++, g++, clang++), make (or ninja), which are not on the PATH',
      /help: install them, with the development files of abseil and xxHash \(Debian and Ubuntu: sudo apt-get install cmake g\+\+/],
    [{ 'g++': '', make: '' }, 'building the addon needs cmake, which is not on the PATH', /help: install it, /],
    [{ cmake, ninja: '' }, 'needs a C++ compiler (c++, g++, clang++), which is not', /help: install it/],
    [{ cmake: 'echo "cmake version 3.16.3"', 'clang++': '', make: '' },
      'building the addon needs CMake 3.25 or later, and ', /bin-\w+\/cmake is 3\.16\nhelp: install it, /],
  ];
  for (const [tools, said, help] of cases) {
    const run = spawnSync(process.execPath, ['install.js'], {
      cwd: directory, encoding: 'utf8', env: { PATH: bin(tools), VANTREL_BUILD_FROM_SOURCE: '1' },
    });
    assert.equal(run.status, 1, run.stderr);
    assert.match(run.stdout, /building the addon here \(against an installed Vantrel\), since VANTREL_BUILD_FROM_SOURCE=1 asks for it/);
    assert.ok(run.stderr.includes(said), run.stderr);
    assert.match(run.stderr, help);
  }
  assert.ok(!fs.existsSync(path.join(directory, 'build')), 'nothing was built');

  // With every tool there, a build that fails says so after CMake's own output.
  const headers = path.join(directory, 'vendor', 'node-api-headers');
  fs.mkdirSync(headers, { recursive: true });
  fs.writeFileSync(path.join(headers, 'node_api.h'), '');
  const failing = bin({ cmake: '[ "$1" = --version ] && echo "cmake version 3.31.6" && exit 0\necho "CMake Error: absl not found" >&2\nexit 3',
    'g++': '', ninja: '' });
  const run = spawnSync(process.execPath, ['install.js'], {
    cwd: directory, encoding: 'utf8', env: { PATH: failing, VANTREL_BUILD_FROM_SOURCE: '1' },
  });
  assert.equal(run.status, 1, run.stderr);
  assert.match(run.stderr, /CMake Error: absl not found\nvantrel: configuring the addon failed \(cmake exited with 3; its output is above\)\nhelp: the build needs a C\+\+23 compiler/);
});

test('an addon that does not load is refused with the reason of the loader and what to do', (t) => {
  const directory = temporaryDirectory(t);
  fs.cpSync(path.join(packageDirectory, 'lib'), path.join(directory, 'lib'), { recursive: true });
  fs.mkdirSync(path.join(directory, 'build', 'Release'), { recursive: true });
  fs.writeFileSync(path.join(directory, 'build', 'Release', 'vantrel.node'), 'not a shared object');
  const run = spawnSync(process.execPath, ['-e', "require('./lib/index.js')"], { cwd: directory, encoding: 'utf8' });
  assert.notEqual(run.status, 0);
  assert.match(run.stderr, /The native part of vantrel \(.*vantrel\.node\) does not load on this system: .*(invalid ELF header|too short)/);
  assert.match(run.stderr, /help: run npm rebuild vantrel, which builds it here/);
});
