'use strict';

// Ending a worker or the process while calls are running: every call returns
// quietly once JavaScript can no longer take an exception, and the process
// ends with its own exit code. Each scenario runs in a process of its own.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { modulePath } = require('./load-module-path');

const EXIT_CODE = 7;

// Workers that load the module, say so after their first call, then call
// `fn` over a 2 MB text with a secret on every line (its result takes long to
// build) until they are stopped. The main thread stops them `delay`
// milliseconds after the first is ready, by `how`: "terminate" ends each
// worker, then the process sets its exit code; "exit" calls process.exit.
const SCENARIO = `
  const { Worker } = require('node:worker_threads');
  const { module, fn, how, delay, workers } = JSON.parse(process.env.SCENARIO);
  const source = \`
    const { parentPort, workerData } = require('node:worker_threads');
    const veskler = require(workerData.module);
    const line = '2024-05-01 INFO [auth] token=glpat-Ab3dE-gH1jK_mN0pQrSt accepted\\\\n';
    const text = line.repeat(Math.ceil((2 << 20) / line.length));
    veskler[workerData.fn]('warm up');
    parentPort.postMessage('ready');
    for (;;) {
      veskler[workerData.fn](text);
      // V8 notices a stop while it runs JavaScript: a loop of bare native
      // calls would go on for seconds after one.
      for (let i = 0; i < 100000; ++i);
    }
  \`;
  const started = Array.from({ length: workers }, () => new Worker(source, { eval: true, workerData: { module, fn } }));
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await new Promise((resolve) => setTimeout(resolve, delay));
    if (how === 'exit') process.exit(${EXIT_CODE});
    await Promise.all(started.map((worker) => worker.terminate()));
    process.exitCode = ${EXIT_CODE};
  };
  for (const worker of started) {
    worker.once('message', stop);
    worker.once('error', (error) => { console.error(error); process.exit(1); });
  }
`;

// Workers that load the module and make one small call, while the main thread
// exits right after starting them: the exit reaches them while they load it.
const LOADING = `
  const { Worker } = require('node:worker_threads');
  const { module, delay } = JSON.parse(process.env.SCENARIO);
  const source = "require(require('node:worker_threads').workerData).mask('token=glpat-Ab3dE-gH1jK_mN0pQrSt')";
  for (let i = 0; i < 8; ++i) new Worker(source, { eval: true, workerData: module });
  setTimeout(() => process.exit(${EXIT_CODE}), delay);
`;

function run(source, scenario) {
  const child = spawnSync(process.execPath, ['-e', source], {
    env: { ...process.env, SCENARIO: JSON.stringify({ module: modulePath, ...scenario }) },
    encoding: 'utf8',
    timeout: 60000,
  });
  const what = JSON.stringify(scenario);
  assert.equal(child.signal, null, `${what}: killed by ${child.signal}: ${child.stderr}`);
  assert.equal(child.status, EXIT_CODE, `${what}: ${child.stderr}`);
  assert.equal(child.stderr, '', what);
}

for (const how of ['terminate', 'exit']) {
  for (const fn of ['search', 'mask']) {
    test(`${how} while workers run ${fn}`, () => {
      // Delays spread over one call's time, so that the stop lands in every
      // step of it: the search, the result's building, the masked text.
      for (let round = 0; round < 8; ++round) {
        run(SCENARIO, { fn, how, delay: round * 25, workers: 3 });
      }
    });
  }
}

test('exit while eight workers load the module', () => {
  for (let round = 0; round < 16; ++round) {
    run(LOADING, { delay: round * 5 });
  }
});
