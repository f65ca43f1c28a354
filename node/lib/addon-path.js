'use strict';
// Where the native addon is: an addon built on this machine (build/Release,
// made by npm install where no prebuilt fits, or by a distribution against
// its installed Vantrel) comes first; else the prebuilt one for this system,
// which has the library compiled in. The prebuilt addon carries beside it
// (requires.json, written when the package is made) the symbol versions it
// and its bundled libraries need from the system's libraries, such as
// GLIBC_2.34 from libc.so.6 and GLIBCXX_3.4.30 from libstdc++.so.6; it fits
// only where the system's libraries define them.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.join(__dirname, '..');
const BUILT = path.join(ROOT, 'build', 'Release', 'vantrel.node');
const PREBUILT_DIR = path.join(ROOT, 'prebuilds', `${process.platform}-${process.arch}`);
const PREBUILT = path.join(PREBUILT_DIR, 'vantrel.node');
const REQUIREMENTS = path.join(PREBUILT_DIR, 'requires.json');

function glibcRuntime() {
  const version = process.report?.getReport?.().header?.glibcVersionRuntime;
  return typeof version === 'string' ? version : undefined;
}

function numbers(version) {
  return version.split('.').map(Number);
}

function newer(a, b) {
  const x = numbers(a);
  const y = numbers(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] ?? 0) !== (y[i] ?? 0)) return (x[i] ?? 0) > (y[i] ?? 0);
  }
  return false;
}

const NUMBERED = /^([A-Z]+(?:_[A-Z]+)*)_(\d+(?:\.\d+)*)$/;

/**
 * The needed versions (`required`: library soname to version names, as
 * requires.json holds them) the system does not offer, each as a phrase.
 * `system.glibc` is the C library's version ('2.36'); GLIBC_ versions are
 * judged by it, as all of glibc's libraries carry its versions.
 * `system.defined(soname)` is the set of version names the library the
 * loader would use defines, or undefined where that is not known; versions
 * of such libraries are not judged.
 */
function unmetVersions(required, system) {
  const unmet = [];
  for (const [library, names] of Object.entries(required)) {
    let defined;
    for (const name of names) {
      const numbered = NUMBERED.exec(name);
      if (numbered?.[1] === 'GLIBC' && system.glibc !== undefined) {
        if (newer(numbered[2], system.glibc)) unmet.push(`${name} of ${library} (this system's glibc is ${system.glibc})`);
        continue;
      }
      defined ??= system.defined(library) ?? null;
      if (defined === null || defined.has(name)) continue;
      const offered = numbered ? [...defined].map((d) => NUMBERED.exec(d)).filter((d) => d?.[1] === numbered[1]) : [];
      const newest = offered.reduce((best, d) => (best === null || newer(d[2], best[2]) ? d : best), null);
      unmet.push(`${name} of ${library} (this system's ${library} ${newest ? `offers up to ${newest[0]}` : 'lacks it'})`);
    }
  }
  return unmet;
}

/** The version names defined by the file of this soname that this process has loaded, if it has. */
function loadedLibraryVersions(library) {
  let maps;
  try {
    maps = fs.readFileSync('/proc/self/maps', 'utf8');
  } catch {
    return undefined;
  }
  for (const line of maps.split('\n')) {
    const file = line.slice(line.indexOf('/'));
    if (line.includes('/') && path.basename(file).startsWith(library)) {
      try {
        return require('./elf-versions.js').versionsDefined(file);
      } catch {
        return undefined;
      }
    }
  }
  return undefined;
}

/**
 * Why the prebuilt addon would not load here, as a phrase, or null when
 * nothing says so. The quick judgement (at every load of the package) looks
 * at the system, the file and the glibc version; a `thorough` one (at
 * install) also compares the versions of the libraries this process has
 * loaded, and then loads the addon in a child process, whose failure is the
 * last word.
 */
function prebuiltMisfit({ thorough = false } = {}) {
  if (process.platform !== 'linux' || process.arch !== 'x64') {
    return `there is none for ${process.platform}-${process.arch}, only for linux-x64`;
  }
  const glibc = glibcRuntime();
  if (glibc === undefined) return 'it needs glibc, and this system has another C library (such as musl)';
  if (!fs.existsSync(PREBUILT)) return `the package has none (no ${path.relative(ROOT, PREBUILT)})`;
  let required = {};
  if (fs.existsSync(REQUIREMENTS)) {
    try {
      required = JSON.parse(fs.readFileSync(REQUIREMENTS, 'utf8'));
    } catch (error) {
      return `its list of requirements cannot be read (${path.relative(ROOT, REQUIREMENTS)}: ${error.message})`;
    }
  }
  const unmet = unmetVersions(required, {
    glibc,
    defined: thorough ? loadedLibraryVersions : () => undefined,
  });
  if (unmet.length) return `it needs ${unmet.join(', ')}`;
  if (thorough) {
    const trial = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(PREBUILT)})`], { encoding: 'utf8' });
    if (trial.status !== 0) {
      const reason = (trial.stderr ?? '').split('\n').find((line) => /^\w*Error/.test(line)) ?? trial.error?.message;
      return `loading it failed: ${reason ?? `the trial load exited with ${trial.status ?? trial.signal}`}`;
    }
  }
  return null;
}

function prebuiltFits() {
  return prebuiltMisfit() === null;
}

function addonPath() {
  if (fs.existsSync(BUILT)) return BUILT;
  if (prebuiltFits()) return PREBUILT;
  return undefined;
}

module.exports = {
  addonPath, prebuiltFits, prebuiltMisfit, unmetVersions, loadedLibraryVersions, newerVersion: newer, BUILT, PREBUILT, REQUIREMENTS,
};
