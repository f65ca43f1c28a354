// The ES module face of vantrel: the same objects as require('vantrel').
import vantrel from './lib/index.js';

export const {
  Index,
  SearchResult,
  NO_ID,
  version,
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
} = vantrel;

export default vantrel;
