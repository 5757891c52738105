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

// OpenSSL in the process is Node's own: the module's TLS transport must leave
// it working, and the process must end cleanly after both used it.
test("Node's crypto and https still work after workers loaded the module", (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veskler-tls-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
    '-nodes', '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'), '-days', '1',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1'], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const out = runScenario(`
    const { Worker } = require('node:worker_threads');
    const crypto = require('node:crypto');
    const fs = require('node:fs');
    const https = require('node:https');
    const [module] = JSON.parse(process.env.MODULES);
    const dir = ${JSON.stringify(dir)};
    (async () => {
      for (let i = 0; i < 3; ++i) {
        const worker = new Worker(${JSON.stringify(WORKER)}, { eval: true, workerData: { module, token: process.env.TOKEN } });
        await new Promise((resolve, reject) => { worker.once('error', reject); worker.once('exit', resolve); });
      }
      console.log(crypto.createHash('sha256').update('abc').digest('hex'));
      const cert = fs.readFileSync(dir + '/cert.pem');
      const server = https.createServer({ key: fs.readFileSync(dir + '/key.pem'), cert },
        (req, res) => res.end('over tls'));
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      const body = await new Promise((resolve, reject) => {
        https.get({ host: '127.0.0.1', port: server.address().port, ca: cert, path: '/' }, (res) => {
          let text = '';
          res.on('data', (chunk) => { text += chunk; });
          res.on('end', () => resolve(text));
        }).on('error', reject);
      });
      server.close();
      console.log(body);
    })().catch((error) => { console.error(error); process.exit(1); });
  `, [modulePath]);
  assert.deepEqual(out.split('\n'), [
    'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad',
    'over tls',
  ]);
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
