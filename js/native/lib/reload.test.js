'use strict';

// Loading the module again after the last worker that used it has exited, many
// workers loading it at once, and two copies of it in one process. Each
// scenario runs in a process of its own, where the main thread never loads the
// module, so that an abort shows as that process's failure.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { modulePath } = require('./load-module-path');

const GITLAB = 'glpat-Ab3dE-gH1jK_mN0pQrSt';

// Runs `source` in a fresh Node process with MODULES set to the module paths.
function runScenario(source, modules) {
  const child = spawnSync(process.execPath, ['-e', source], {
    env: { ...process.env, MODULES: JSON.stringify(modules), TOKEN: GITLAB },
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(child.signal, null, `killed by ${child.signal}: ${child.stderr}`);
  assert.equal(child.status, 0, child.stderr);
  return child.stdout.trim();
}

// A worker that loads the module, searches and masks, and reports.
const WORKER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const veskler = require(workerData.module);
  const found = veskler.search('token=' + workerData.token).secrets.map((s) => s.typeName + ':' + s.secretPos.from);
  parentPort.postMessage(found.join(',') + '|' + veskler.mask(workerData.token + ' x').masked);
`;

const EXPECTED = `Gitlab:6|glpat-${'X'.repeat(20)} x`;

test('workers that load the module one after another', () => {
  const out = runScenario(`
    const { Worker } = require('node:worker_threads');
    const [module] = JSON.parse(process.env.MODULES);
    (async () => {
      for (let i = 0; i < 4; ++i) {
        const worker = new Worker(${JSON.stringify(WORKER)}, { eval: true, workerData: { module, token: process.env.TOKEN } });
        const [result] = await Promise.all([
          new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); }),
          new Promise((resolve) => worker.once('exit', resolve)),
        ]);
        console.log(result);
      }
    })().catch((error) => { console.error(error); process.exit(1); });
  `, [modulePath]);
  assert.deepEqual(out.split('\n'), Array(4).fill(EXPECTED));
});

test('eight workers that load the module at once, again and again', () => {
  for (let run = 0; run < 5; ++run) {
    const out = runScenario(`
      const { Worker } = require('node:worker_threads');
      const [module] = JSON.parse(process.env.MODULES);
      const one = () => new Promise((resolve, reject) => {
        const worker = new Worker(${JSON.stringify(WORKER)}, { eval: true, workerData: { module, token: process.env.TOKEN } });
        worker.once('message', resolve);
        worker.once('error', reject);
      });
      Promise.all(Array.from({ length: 8 }, one))
        .then((results) => console.log(results.join('\\n')))
        .catch((error) => { console.error(error); process.exit(1); });
    `, [modulePath]);
    assert.deepEqual(out.split('\n'), Array(8).fill(EXPECTED));
  }
});

test('a copy of the module under another name loads beside the original', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veskler-copy-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const copy = path.join(dir, 'veskler-copy.node');
  fs.copyFileSync(modulePath, copy);
  const out = runScenario(`
    const { Worker } = require('node:worker_threads');
    const modules = JSON.parse(process.env.MODULES);
    const loaded = modules.map((module) => require(module));
    if (loaded[0].search === loaded[1].search) throw new Error('one copy loaded twice');
    for (const veskler of loaded) {
      const found = veskler.search('token=' + process.env.TOKEN).secrets.map((s) => s.typeName + ':' + s.secretPos.from);
      console.log(found.join(',') + '|' + veskler.mask(process.env.TOKEN + ' x').masked);
    }
    // And each copy again from a worker.
    (async () => {
      for (const module of modules) {
        const worker = new Worker(${JSON.stringify(WORKER)}, { eval: true, workerData: { module, token: process.env.TOKEN } });
        console.log(await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); }));
      }
    })().catch((error) => { console.error(error); process.exit(1); });
  `, [modulePath, copy]);
  assert.deepEqual(out.split('\n'), Array(4).fill(EXPECTED));
});
