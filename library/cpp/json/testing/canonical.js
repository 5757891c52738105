// Reads JSON texts, one per line, with JSON.parse and prints each value in
// the canonical form of canonical.py (the same rules, written for Node).
'use strict';
const fs = require('fs');

function canonical(value) {
  if (value === true) return 't';
  if (value === false) return 'f';
  if (value === null) return 'n';
  if (typeof value === 'string') {
    return 's' + Array.from(value, (ch) => ch.codePointAt(0).toString(16)).join('.');
  }
  if (Array.isArray(value)) return '[' + value.map(canonical).join(',') + ']';
  if (typeof value === 'object') {
    const members = Object.keys(value).map((key) => [canonical(key), canonical(value[key])]);
    members.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    return '{' + members.map(([key, item]) => key + ':' + item).join(',') + '}';
  }
  throw new Error('unexpected value ' + value);
}

// Strict: a text that is not UTF-8 fails rather than reading as U+FFFD.
const decoder = new TextDecoder('utf-8', { fatal: true });
const data = fs.readFileSync(process.argv[2]);
const out = [];
let start = 0;
for (let end = data.indexOf(0x0a); end !== -1; end = data.indexOf(0x0a, start)) {
  out.push(canonical(JSON.parse(decoder.decode(data.subarray(start, end)))));
  start = end + 1;
}
process.stdout.write(out.map((line) => line + '\n').join(''));
