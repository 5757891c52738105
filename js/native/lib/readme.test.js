'use strict';

// The examples of the README's "What to know about findings", run from its
// text: each block alone and all of them in one scope, and every expression
// line checked against the comment beside or below it, which starts with the
// value as Node prints it. Also: the README names every type name that the
// declarations list.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');
const { veskler } = require('./load-module');

const ROOT = path.join(__dirname, '..', '..', '..');

// The README's section under the heading `title`, to the next of its level.
function section(title) {
  const text = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
  const start = text.indexOf(title);
  assert.notEqual(start, -1, `the README has no section "${title}"`);
  const end = text.indexOf('\n## ', start + title.length);
  return text.slice(start, end === -1 ? undefined : end);
}

function exampleBlocks() {
  return [...section('## What to know about findings').matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((match) => match[1]);
}

// The block as a function body in which each expression line is checked:
// a line holds one statement, ended by ";", then its comment if any.
function checkedSource(block) {
  const lines = block.split('\n').filter((line) => line.trim() !== '');
  const out = [];
  for (let i = 0; i < lines.length; ++i) {
    if (lines[i].startsWith('//')) {
      continue;
    }
    const [, code, beside] = lines[i].match(/^(.*?;)\s*(?:\/\/ (.*))?$/) ?? [];
    assert.ok(code, `one statement a line: ${lines[i]}`);
    if (/^(const|let|var) /.test(code)) {
      out.push(code);
      continue;
    }
    const comment = beside ?? (lines[i + 1]?.startsWith('// ') ? lines[i + 1].slice(3) : undefined);
    assert.ok(comment, `an expression without the value it gives: ${code}`);
    out.push(`check(${code.slice(0, -1)}, ${JSON.stringify(comment)}, ${JSON.stringify(code)});`);
  }
  return out.join('\n');
}

function check(value, comment, code) {
  const shown = util.inspect(value);
  assert.ok(comment === shown || (comment.startsWith(shown) && /^[:,]/.test(comment.slice(shown.length))),
            `${code} gives ${shown}; its comment says ${comment}`);
}

function run(source) {
  let checks = 0;
  new Function('veskler', 'check', source)(veskler, (...args) => {
    check(...args);
    ++checks;
  });
  return checks;
}

test('the examples of "What to know about findings" run as written and give what their comments say', () => {
  const blocks = exampleBlocks().map(checkedSource);
  assert.ok(blocks.length >= 3, 'the section has its examples');
  const alone = blocks.map(run).reduce((a, b) => a + b, 0);
  assert.equal(run(blocks.join('\n')), alone);
  assert.ok(alone >= blocks.length);
});

test('"Use from JavaScript" names every type name that the declarations list', () => {
  const declared = fs.readFileSync(path.join(ROOT, 'index.d.ts'), 'utf8').match(/type SecretTypeName =([^;]*);/)[1];
  const names = [...declared.matchAll(/'(\w+)'/g)].map((match) => match[1]);
  assert.ok(names.length >= 12);
  const use = section('## Use from JavaScript');
  assert.deepEqual(names.filter((name) => !new RegExp(`\\b${name}\\b`).test(use)), []);
});
