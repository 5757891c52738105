'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { modulePath, veskler } = require('./load-module');
const { smallStringsModulePath } = require('./load-module-path');

const GITLAB = 'glpat-Ab3dE-gH1jK_mN0pQrSt';
const TEXTS = [
  '',
  'nothing here',
  `token=${GITLAB} and again ${GITLAB}`,
  'db=postgres://admin:S3cr3tPass@db.example.com:5432',
  'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c',
  `пароль → ${GITLAB}`,
];

const count = (dir) => fs.readdirSync(dir).length;

test('calls start no thread and open no descriptor', () => {
  veskler.mask(TEXTS[2]);  // the store is built by the first call
  const threads = count('/proc/self/task');
  const descriptors = count('/proc/self/fd');
  for (let i = 0; i < 2000; ++i) {
    veskler.search(TEXTS[i % TEXTS.length]);
    veskler.mask(TEXTS[i % TEXTS.length]);
  }
  assert.equal(count('/proc/self/task'), threads);
  assert.equal(count('/proc/self/fd'), descriptors);
});

test('calls write nothing to standard error or output', () => {
  const script = `
    const m = require(${JSON.stringify(modulePath)});
    const texts = ${JSON.stringify(TEXTS)};
    for (let i = 0; i < 500; ++i) { m.search(texts[i % texts.length]); m.mask(texts[i % texts.length]); }
    try { m.search(); } catch (e) {}
    try { m.mask(1); } catch (e) {}
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stderr, '');
  assert.equal(child.stdout, '');
});

test('calls from worker threads give the results of the main thread', async () => {
  const expected = TEXTS.map((text) => veskler.mask(text));
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const m = require(workerData.modulePath);
    const results = [];
    for (let round = 0; round < 50; ++round) {
      results.push(workerData.texts.map((text) => m.mask(text)));
    }
    parentPort.postMessage(results);
  `;
  const runs = Array.from({ length: 4 }, () => new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: { modulePath, texts: TEXTS } });
    worker.once('message', resolve);
    worker.once('error', reject);
  }));
  for (const results of await Promise.all(runs)) {
    for (const round of results) {
      assert.deepEqual(round, expected);
    }
  }
});

test('an allocation failure reaches JavaScript as an Error and the process goes on', () => {
  // The process lowers its own address-space limit to its size plus 100 MiB,
  // too little for the 200 MiB UTF-8 copy of a 100 MiB Latin-1 string. A
  // fixed limit would depend on what the Node version reserves: Node 18 is
  // 0.5 GB smaller than Node 20, and 1 GB let its copy through. One malloc
  // arena: each thread that first allocates after the limit would otherwise
  // reserve an arena of its own (64 MiB), and two of them left V8 itself
  // out of memory (31 of 240 runs on two busy cores).
  const script = `
    const { execFileSync } = require('node:child_process');
    const fs = require('node:fs');
    const m = require(${JSON.stringify(modulePath)});
    const big = Buffer.alloc(100 * 1024 * 1024, 0xe9).toString('latin1');
    const sizeKiB = Number(/^VmSize:\\s+(\\d+) kB$/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
    execFileSync('prlimit', ['--pid', String(process.pid), '--as=' + (sizeKiB + 100 * 1024) * 1024]);
    for (let i = 0; i < 2; ++i) {
      try { m.search(big); console.log('no failure'); }
      catch (e) { console.log(e instanceof Error ? 'Error: ' + e.message : 'other'); }
    }
    console.log(m.mask('token=${GITLAB}').masked);
  `;
  const child = spawnSync(process.execPath, ['-e', script],
    { encoding: 'utf8', timeout: 120000, env: { ...process.env, MALLOC_ARENA_MAX: '1' } });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, `Error: std::bad_alloc\nError: std::bad_alloc\ntoken=glpat-${'X'.repeat(20)}\n`);
});

test('a text too large for a masked copy gives an Error unless nothing was found, and the process goes on', (t) => {
  // A module that makes strings of at most 4096 bytes, in a process of its
  // own (two builds of the module cannot share one): the texts are two-byte
  // characters, whose UTF-8 form is longer than the string. Only a build
  // with the tests makes it: mask-sample.sh builds the module alone.
  if (!process.env.VESKLER_SMALL_STRINGS_MODULE && !fs.existsSync(smallStringsModulePath)) {
    t.skip(`no ${smallStringsModulePath}; build it with: scripts/install-deps.sh && cmake -S . -B build/Release ` +
           '-DVESKLER_BUILD_TESTS=ON && cmake --build build/Release --target veskler_node_small_strings');
    return;
  }
  const script = `
    const m = require(process.env.MODULE);
    // 4098 bytes of UTF-8, nothing to mask; a lone surrogate is U+FFFD there.
    const fffd = '€'.repeat(1365) + '\ufffd';
    const lone = '€'.repeat(1365) + '\ud800';
    const token = ' token=' + process.env.TOKEN;
    const sized = (bytes) => {
      const fill = bytes - Buffer.byteLength(token);
      return 'é'.repeat(fill >> 1) + (fill & 1 ? 'a' : '') + token;
    };
    const attempt = (fn) => { try { return fn(); } catch (e) { return (e instanceof Error ? 'Error: ' : '') + e.message; } };
    console.log(JSON.stringify([
      attempt(() => m.mask(sized(4096)).masked === sized(4096).replace(process.env.TOKEN.slice(6), 'X'.repeat(20))),
      attempt(() => m.mask(sized(4098)).masked),
      attempt(() => m.mask('é'.repeat(3000)).masked.length),
      attempt(() => m.mask(fffd).masked === fffd),
      attempt(() => m.mask(lone).masked === fffd),
      attempt(() => m.mask(lone + lone).masked === fffd + fffd),
      attempt(() => m.search(sized(4098)).secrets.length),
      attempt(() => m.mask(token).masked),
    ]));
  `;
  const child = spawnSync(process.execPath, ['-e', script], {
    env: { ...process.env, MODULE: smallStringsModulePath, TOKEN: GITLAB },
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), [
    true,
    'Error: The text is too large for a masked copy: its UTF-8 form is 4098 bytes, ' +
      'and Node makes a string of at most 4096 bytes',
    3000,  // nothing to mask: the text itself, whatever its size
    true,  // U+FFFD included
    true,  // a lone surrogate is U+FFFD, as in every masked text
    true,
    1,
    ` token=glpat-${'X'.repeat(20)}`,
  ]);
});
