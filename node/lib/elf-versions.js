'use strict';
// The symbol versions of an ELF shared object (64-bit, little-endian): the
// ones it needs from each library it links (its .gnu.version_r section, as
// `readelf -V` lists them) and the ones it defines (.gnu.version_d). The
// dynamic loader refuses an object that needs a version its library does not
// define, so comparing the two tells whether an addon will load. Reads whole
// files synchronously; no state.
const fs = require('node:fs');

const SHT_GNU_VERDEF = 0x6ffffffd;
const SHT_GNU_VERNEED = 0x6ffffffe;
const VER_FLG_BASE = 1;

function sections(bytes, file) {
  const elf64le = bytes.length >= 64 && bytes.readUInt32BE(0) === 0x7f454c46 && bytes[4] === 2 && bytes[5] === 1;
  if (!elf64le) throw new Error(`${file} is not a 64-bit little-endian ELF object`);
  const offset = Number(bytes.readBigUInt64LE(0x28));
  const size = bytes.readUInt16LE(0x3a);
  const count = bytes.readUInt16LE(0x3c);
  return Array.from({ length: count }, (_, i) => {
    const at = offset + i * size;
    return {
      type: bytes.readUInt32LE(at + 4),
      offset: Number(bytes.readBigUInt64LE(at + 24)),
      size: Number(bytes.readBigUInt64LE(at + 32)),
      link: bytes.readUInt32LE(at + 40),
      info: bytes.readUInt32LE(at + 44),
    };
  });
}

function stringAt(bytes, table, at) {
  const start = table.offset + at;
  const end = bytes.indexOf(0, start);
  return bytes.toString('latin1', start, end < 0 ? table.offset + table.size : end);
}

/** Map of library (its soname, as the object names it) to the version names the object needs from it. */
function versionsNeeded(file) {
  const bytes = fs.readFileSync(file);
  const all = sections(bytes, file);
  const needed = new Map();
  for (const section of all.filter((s) => s.type === SHT_GNU_VERNEED)) {
    const strings = all[section.link];
    let entry = section.offset;
    for (let i = 0; i < section.info; i++) {
      const library = stringAt(bytes, strings, bytes.readUInt32LE(entry + 4));
      const names = needed.get(library) ?? new Set();
      let aux = entry + bytes.readUInt32LE(entry + 8);
      for (let j = 0, count = bytes.readUInt16LE(entry + 2); j < count; j++) {
        names.add(stringAt(bytes, strings, bytes.readUInt32LE(aux + 8)));
        aux += bytes.readUInt32LE(aux + 12);
      }
      needed.set(library, names);
      entry += bytes.readUInt32LE(entry + 12);
    }
  }
  return needed;
}

/** The version names a library defines (without the entry naming the library itself). */
function versionsDefined(file) {
  const bytes = fs.readFileSync(file);
  const all = sections(bytes, file);
  const defined = new Set();
  for (const section of all.filter((s) => s.type === SHT_GNU_VERDEF)) {
    const strings = all[section.link];
    let entry = section.offset;
    for (let i = 0; i < section.info; i++) {
      if ((bytes.readUInt16LE(entry + 2) & VER_FLG_BASE) === 0) {
        const aux = entry + bytes.readUInt32LE(entry + 12);
        defined.add(stringAt(bytes, strings, bytes.readUInt32LE(aux)));
      }
      entry += bytes.readUInt32LE(entry + 16);
    }
  }
  return defined;
}

module.exports = { versionsNeeded, versionsDefined };
