// Metadata filters as SQL over the store's documents table (whose metadata
// column holds each document's metadata as a JSON object). Pure: builds the
// text of a WHERE clause and its named parameters; runs nothing.
//
// A filter is an object whose entries must all hold:
//   { field: value }                       the field equals the value
//   { field: { $op: operand, ... } }       every operator holds: $eq $ne $gt $gte $lt $lte $in $nin
//   { $and: [filter, ...] }, { $or: [filter, ...] }
// Values are strings, finite numbers, booleans and null, and match only
// fields of their own JSON type ('1' is not 1, nor true; 1 is 1.0). $gt,
// $gte, $lt and $lte compare numbers with numbers and strings with strings
// (by code point). A field that holds an array matches when one of its
// elements does, as in MongoDB: { tags: 'a' } matches tags ['a', 'b'], and
// $ne and $nin, the negations of $eq and $in, match when no element equals.
// A document without the field matches $ne and $nin only.
//
// Field names never become part of the SQL text nor of a JSON path: each is
// a bound parameter compared with the metadata's keys as json_each lists
// them, so a name of any characters (quotes, backslashes, dots, brackets,
// '$', NUL) names exactly the field it spells, at the top level.

/** The most conditions (field and operator pairs) one filter may hold. */
export const MAX_CONDITIONS = 10000;
/** The deepest nesting of $and and $or a filter may have. */
export const MAX_NESTING = 32;

const OPERATORS = ['$eq', '$ne', '$gt', '$gte', '$lt', '$lte', '$in', '$nin'];
const COMPARISONS = { $gt: '>', $gte: '>=', $lt: '<', $lte: '<=' };
const NUMBER = "('integer', 'real')";

function filterError(message, help, Kind = TypeError) {
  return new Kind(`${message}\nhelp: ${help}`);
}

function shown(value) {
  if (typeof value === 'bigint') return `${value}n`;
  if (value === undefined || typeof value === 'number') return String(value);
  if (typeof value === 'function') return 'a function';
  try {
    const text = JSON.stringify(value);
    return text === undefined ? String(value) : text.length > 60 ? `${text.slice(0, 57)}...` : text;
  } catch {
    return String(value);
  }
}

function isValue(value) {
  return value === null || typeof value === 'string' || typeof value === 'boolean' ||
    (typeof value === 'number' && Number.isFinite(value));
}

function isPlainObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** Joins SQL conditions with AND or OR as a balanced tree, so a long list stays shallow for SQLite. */
function joined(parts, op) {
  if (parts.length === 1) return parts[0];
  const half = parts.length >> 1;
  return `(${joined(parts.slice(0, half), op)} ${op} ${joined(parts.slice(half), op)})`;
}

class Compiler {
  params = {};
  #count = 0;
  #names = 0;

  #param(value) {
    const name = `p${this.#names++}`;
    this.params[name] = value;
    return `@${name}`;
  }

  #condition(field) {
    if (++this.#count > MAX_CONDITIONS) {
      throw filterError(`The filter holds more than ${MAX_CONDITIONS} conditions, the most one search takes`,
        'ask for many values of one field with a single { field: { $in: [...] } }, which counts as one condition',
        RangeError);
    }
    return this.#param(field);
  }

  /** `test` is SQL true of one JSON value, named by the alias it is given (with its .type and .atom). */
  #fieldMatches(field, test) {
    const key = this.#condition(field);
    return `EXISTS (SELECT 1 FROM json_each(documents.metadata) AS f WHERE f.key = ${key} AND ` +
      `(${test('f')} OR (f.type = 'array' AND EXISTS (SELECT 1 FROM json_each(f.value) AS e WHERE ${test('e')}))))`;
  }

  /** SQL true of a JSON value equal to one of `values` (of their own types). */
  #oneOf(values) {
    const strings = values.filter((v) => typeof v === 'string');
    const numbers = values.filter((v) => typeof v === 'number');
    const types = [];
    if (values.includes(true)) types.push("'true'");
    if (values.includes(false)) types.push("'false'");
    if (values.includes(null)) types.push("'null'");
    // Uncorrelated subqueries: SQLite reads each list once per statement.
    const s = strings.length ? this.#param(JSON.stringify(strings)) : null;
    const n = numbers.length ? this.#param(JSON.stringify(numbers)) : null;
    return (x) => {
      const parts = [];
      if (s) parts.push(`(${x}.type = 'text' AND ${x}.atom IN (SELECT value FROM json_each(${s})))`);
      if (n) parts.push(`(${x}.type IN ${NUMBER} AND ${x}.atom IN (SELECT value FROM json_each(${n})))`);
      if (types.length) parts.push(`${x}.type IN (${types.join(', ')})`);
      return parts.length ? joined(parts, 'OR') : '0';
    };
  }

  #operator(field, op, operand) {
    const where = `the filter's ${op} of the field ${shown(field)}`;
    switch (op) {
      case '$eq':
      case '$ne': {
        if (!isValue(operand)) {
          throw filterError(`${where} is ${shown(operand)}, not a string, finite number, boolean or null`,
            `compare with one such value; for several, use ${op === '$eq' ? '$in' : '$nin'} with an array`);
        }
        const equal = this.#fieldMatches(field, this.#oneOf([operand]));
        return op === '$eq' ? equal : `NOT ${equal}`;
      }
      case '$in':
      case '$nin': {
        if (!Array.isArray(operand)) {
          throw filterError(`${where} is ${shown(operand)}, not an array`, `give ${op} an array of the values to match`);
        }
        const bad = operand.findIndex((v) => !isValue(v));
        if (bad >= 0) {
          throw filterError(`${where} holds ${shown(operand[bad])} at [${bad}], not a string, finite number, boolean or null`,
            `give ${op} an array of such values`);
        }
        const member = this.#fieldMatches(field, this.#oneOf(operand));
        return op === '$in' ? member : `NOT ${member}`;
      }
      case '$gt':
      case '$gte':
      case '$lt':
      case '$lte': {
        const numeric = typeof operand === 'number' && Number.isFinite(operand);
        if (!numeric && typeof operand !== 'string') {
          throw filterError(`${where} is ${shown(operand)}, not a finite number or a string`,
            `compare ${op} with a number (numbers compare with numbers) or a string (strings with strings)`);
        }
        const bound = this.#param(operand);
        return this.#fieldMatches(field, (x) =>
          `(${x}.type ${numeric ? `IN ${NUMBER}` : "= 'text'"} AND ${x}.atom ${COMPARISONS[op]} ${bound})`);
      }
      default:
        throw filterError(`The filter's operator ${shown(op)} of the field ${shown(field)} is not one the store takes`,
          `use ${OPERATORS.join(', ')} (or $and and $or around fields), or a function filter (doc) => boolean`);
    }
  }

  #field(field, condition) {
    if (isValue(condition)) return this.#operator(field, '$eq', condition);
    if (isPlainObject(condition)) {
      const entries = Object.entries(condition);
      if (entries.length === 0 || !entries.every(([op]) => op.startsWith('$'))) {
        throw filterError(`The filter's condition on the field ${shown(field)} is ${shown(condition)}, ` +
          'neither a value nor an object of operators',
          'give a string, finite number, boolean or null to match, or operators such as { $gt: 1 }; ' +
          'for nested fields, use a function filter (doc) => boolean');
      }
      return joined(entries.map(([op, operand]) => this.#operator(field, op, operand)), 'AND');
    }
    throw filterError(`The filter's value of the field ${shown(field)} is ${shown(condition)}, ` +
      'not a string, finite number, boolean, null or an object of operators',
      Array.isArray(condition) ? 'to match any of several values, use { $in: [...] }' :
        'give such a value, or use a function filter (doc) => boolean');
  }

  filter(filter, depth) {
    if (!isPlainObject(filter)) {
      throw filterError(`A filter is ${shown(filter)}, not an object of metadata fields`,
        'give an object such as { topic: "news", year: { $gte: 2020 } }, or a function (doc) => boolean');
    }
    if (depth > MAX_NESTING) {
      throw filterError(`The filter nests $and and $or deeper than ${MAX_NESTING} levels`, 'flatten the filter', RangeError);
    }
    const parts = [];
    for (const [name, condition] of Object.entries(filter)) {
      if (name === '$and' || name === '$or') {
        if (!Array.isArray(condition) || condition.length === 0) {
          throw filterError(`The filter's ${name} is ${shown(condition)}, not a non-empty array of filters`,
            `give ${name} an array of filter objects, such as [{ a: 1 }, { b: 2 }]`);
        }
        parts.push(joined(condition.map((inner) => this.filter(inner, depth + 1)), name === '$and' ? 'AND' : 'OR'));
      } else if (name === '$not' || name === '$nor') {
        throw filterError(`The filter's operator ${name} is not one the store takes`,
          'use $and and $or with $ne and $nin, or a function filter (doc) => boolean');
      } else {
        parts.push(this.#field(name, condition));
      }
    }
    return parts.length ? joined(parts, 'AND') : '1';
  }
}

/**
 * The WHERE clause (over the table `documents`) of the documents a filter
 * lets through, and its named parameters. Throws a TypeError naming the
 * part it refuses for a filter it cannot take, a RangeError for one too
 * large or too deep.
 */
export function filterClause(filter) {
  const compiler = new Compiler();
  const where = compiler.filter(filter, 0);
  return { where, params: compiler.params };
}
