'use strict';
// The errors of vantrel: one class per kind of error, all subclasses of
// VantrelError, each carrying the kind's name as `.kind` (such as 'IdInUse'),
// a string code as `.code` (such as 'VANTREL_ID_IN_USE', for matching as on
// Node's own errors) and the C interface's number as `.errno` (1 to 12).
// `.message` is the library's message: a sentence saying what went wrong,
// then a line "help: ..." saying what to do.

class VantrelError extends Error {
  constructor(message, options) {
    super(message, options);
    this.kind = new.target.kind;
    this.code = new.target.code;
    this.errno = new.target.errno;
  }
}

class InvalidArgumentError extends VantrelError {}
class DimensionMismatchError extends VantrelError {}
class OptionsMismatchError extends VantrelError {}
class NotFoundError extends VantrelError {}
class NotAnIndexError extends VantrelError {}
class IdInUseError extends VantrelError {}
class LockedError extends VantrelError {}
class ReadOnlyError extends VantrelError {}
class CorruptError extends VantrelError {}
class FullError extends VantrelError {}
class IoError extends VantrelError {}
class OtherError extends VantrelError {}
// An internal fault of the library, or a call on an index that one made
// unusable: close it and open it again.
class PanicError extends OtherError {}

// In the order of the C codes: errno = place + 1.
const BY_CODE = [
  [InvalidArgumentError, 'InvalidArgument', 'VANTREL_INVALID_ARGUMENT'],
  [DimensionMismatchError, 'DimensionMismatch', 'VANTREL_DIMENSION_MISMATCH'],
  [OptionsMismatchError, 'OptionsMismatch', 'VANTREL_OPTIONS_MISMATCH'],
  [NotFoundError, 'NotFound', 'VANTREL_NOT_FOUND'],
  [NotAnIndexError, 'NotAnIndex', 'VANTREL_NOT_AN_INDEX'],
  [IdInUseError, 'IdInUse', 'VANTREL_ID_IN_USE'],
  [LockedError, 'Locked', 'VANTREL_LOCKED'],
  [ReadOnlyError, 'ReadOnly', 'VANTREL_READ_ONLY'],
  [CorruptError, 'Corrupt', 'VANTREL_CORRUPT'],
  [FullError, 'Full', 'VANTREL_FULL'],
  [IoError, 'Io', 'VANTREL_IO'],
  [OtherError, 'Other', 'VANTREL_OTHER'],
];
BY_CODE.forEach(([cls, kind, code], place) => Object.assign(cls, { kind, code, errno: place + 1 }));
Object.assign(VantrelError, { kind: 'Other', code: 'VANTREL_OTHER', errno: 12 });
Object.assign(PanicError, { kind: 'Other', code: 'VANTREL_PANIC', errno: 12 });
// The class's name on its prototype names the error in its stack and in
// String(error), without an own property for inspection to list.
for (const cls of [VantrelError, PanicError, ...BY_CODE.map(([cls]) => cls)]) {
  Object.defineProperty(cls.prototype, 'name', { value: cls.name, writable: true, configurable: true });
}

const PANIC_STARTS = ['Vantrel panicked: ', 'The index is unusable after an earlier panic'];

// The error of a C code and its message; the addon builds its errors here.
function errorOf(code, message) {
  if (code === 12 && PANIC_STARTS.some((start) => message.startsWith(start))) return new PanicError(message);
  const cls = BY_CODE[code - 1]?.[0] ?? OtherError;
  return new cls(message);
}

module.exports = {
  VantrelError,
  InvalidArgumentError,
  DimensionMismatchError,
  OptionsMismatchError,
  NotFoundError,
  NotAnIndexError,
  IdInUseError,
  LockedError,
  ReadOnlyError,
  CorruptError,
  FullError,
  IoError,
  OtherError,
  PanicError,
  errorOf,
};
