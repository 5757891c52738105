'use strict';

// Results do not depend on the host's JavaScript: built-ins replaced before
// or after the module loads, and setters put on the prototypes, neither
// change a finding or the masked text nor see a secret.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { modulePath } = require('./load-module-path');

const GITLAB = 'glpat-Ab3dE-gH1jK_mN0pQrSt';
const JWT = 'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c';
const TEXTS = [
  '',
  'nothing secret here',
  'нічого секретного',
  `a token=${GITLAB} b`,
  `git clone https://oauth2:${GITLAB}@gitlab.example.com/repo.git`,
  `Authorization: Bearer ${JWT}`,
  `пароль → ${GITLAB} ok, db=postgres://admin:pässwörd€@db.example.com:5432`,
  `x \uD800 y token=${GITLAB}`,
  `${GITLAB} ${GITLAB}`,
  Array.from({ length: 40 }, (_, i) => `line ${i} token=${GITLAB}\n`).join(''),
];

// Runs in a fresh process: replaces the built-ins (before or after loading
// the module, or never), calls both functions on every text and prints the
// results, with every call of a replaced function or a setter made while the
// module ran (Node's own code may reach them at other times).
const SCRIPT = `
  const { modulePath, texts, when } = JSON.parse(process.env.SCENARIO);
  let calls = '';
  let recording = false;
  const record = (what) => { if (recording) calls += what + ','; };
  // What hostile() changes, with what was there, to put back once the calls
  // are made: Node's own code writes the results, and Node 18's gets stuck on
  // a setter of Array.prototype[0]. A Map, as the array methods are replaced.
  const changed = new Map();
  const change = (object, name, descriptor) => {
    changed.set([object, name], Object.getOwnPropertyDescriptor(object, name));
    Object.defineProperty(object, name, { ...descriptor, configurable: true });
  };
  const restore = () => {
    for (const [[object, name], descriptor] of changed) {
      if (descriptor) Object.defineProperty(object, name, descriptor);
      else delete object[name];
    }
  };
  const hostile = () => {
    const replace = (object, name, fn) => change(object, name, { value: fn, writable: true });
    replace(Array.prototype, 'push', function () { record('push'); return 0; });
    replace(Array.prototype, 'map', function () { record('map'); return []; });
    replace(Array.prototype, 'sort', function () { record('sort'); return this; });
    replace(String.prototype, 'slice', function () { record('slice'); return String(this); });
    replace(String.prototype, 'substring', function () { record('substring'); return String(this); });
    replace(String.prototype, 'repeat', function () { record('repeat'); return '*'; });
    replace(String.prototype, 'concat', function () { record('concat'); return String(this); });
    replace(Object, 'assign', function (target) { record('assign'); return target; });
    for (const key of ['secrets', 'masked', 'type', 'typeName', 'secret', 'secretPos', 'maskPos', 'from', 'len']) {
      change(Object.prototype, key, { set(value) { record('set ' + key); } });
    }
    change(Array.prototype, '0', { set(value) { record('set 0'); } });
  };
  if (when === 'before') hostile();
  const veskler = require(modulePath);
  if (when === 'after') hostile();
  let results = '';
  for (let i = 0; i < texts.length; ++i) {
    recording = true;
    const result = [veskler.search(texts[i]), veskler.mask(texts[i])];
    recording = false;
    results += (i ? ',' : '') + JSON.stringify(result);
  }
  restore();
  process.stdout.write('{"results": [' + results + '], "calls": ' + JSON.stringify(calls) + '}');
`;

function run(when) {
  const child = spawnSync(process.execPath, ['-e', SCRIPT], {
    env: { ...process.env, SCENARIO: JSON.stringify({ modulePath, texts: TEXTS, when }) },
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

test('replaced built-ins and prototype setters change no result', () => {
  const untouched = run('never');
  assert.equal(untouched.calls, '');
  for (let i = 0; i < TEXTS.length; ++i) {
    const [searched, masked] = untouched.results[i];
    assert.deepEqual(masked.secrets, searched.secrets);
    for (const { secret } of masked.secrets) {
      assert.ok(!masked.masked.includes(secret), `${JSON.stringify(TEXTS[i])}: ${secret} in the masked text`);
    }
  }
  // The table reaches every way of building a result.
  assert.ok(untouched.results.some(([searched]) => searched.secrets.length > 16));
  assert.ok(untouched.results.some(([searched]) => searched.secrets.length === 0));

  for (const when of ['before', 'after']) {
    const hostile = run(when);
    assert.deepEqual(hostile.results, untouched.results, `replaced ${when} loading`);
    assert.equal(hostile.calls, '', `replaced ${when} loading: the module called them`);
  }
});
