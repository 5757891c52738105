'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { modulePath, veskler } = require('./load-module');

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

test('an allocation failure reaches JavaScript as an Error and the process goes on', (t) => {
  // Under a 1 GB address-space limit, the UTF-8 copy of a 100 MiB Latin-1
  // string cannot be allocated.
  const script = `
    const m = require(${JSON.stringify(modulePath)});
    const big = '\\u00e9'.repeat(100 * 1024 * 1024);
    for (let i = 0; i < 2; ++i) {
      try { m.search(big); console.log('no failure'); }
      catch (e) { console.log(e instanceof Error ? 'Error: ' + e.message : 'other'); }
    }
    console.log(m.mask('token=${GITLAB}').masked);
  `;
  const child = spawnSync('/bin/sh', ['-c', 'ulimit -v 1000000 && exec "$0" -e "$1"', process.execPath, script],
    { encoding: 'utf8', timeout: 120000 });
  if (child.stdout.startsWith('no failure')) {
    t.skip('the limit did not make the allocation fail on this machine');
    return;
  }
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, `Error: std::bad_alloc\nError: std::bad_alloc\ntoken=glpat-${'X'.repeat(20)}\n`);
});
