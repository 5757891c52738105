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
    for (;;) veskler[workerData.fn](text);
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
  return child;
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

// Workers that time one call of `fn` over an 8 MB log with a secret on every
// line, then call it in a bare loop, as users write it; the main thread
// stops them in the middle of a call, by `how` as above, and says on
// standard output how long that call took and when it stopped them.
const BARE_LOOP = `
  const fs = require('node:fs');
  const { Worker } = require('node:worker_threads');
  const { module, fn, how, workers, megabytes } = JSON.parse(process.env.SCENARIO);
  const source = \`
    const { parentPort, workerData } = require('node:worker_threads');
    const veskler = require(workerData.module);
    const line = '2024-05-01 INFO [auth] token=glpat-Ab3dE-gH1jK_mN0pQrSt accepted\\\\n';
    const text = line.repeat(Math.ceil((workerData.megabytes << 20) / line.length));
    const started = performance.now();
    veskler.\${fn}(text);
    parentPort.postMessage(performance.now() - started);
    for (;;) veskler.\${fn}(text);
  \`;
  const started = Array.from({ length: workers }, () => new Worker(source, { eval: true, workerData: { module, megabytes } }));
  const times = [];
  for (const worker of started) {
    worker.once('error', (error) => { console.error(error); process.exit(1); });
    worker.once('message', async (ms) => {
      times.push(ms);
      if (times.length < workers) return;
      const callMs = Math.max(...times);
      await new Promise((resolve) => setTimeout(resolve, callMs / 2));
      fs.writeSync(1, JSON.stringify({ callMs, stoppedAt: Date.now() }));
      if (how === 'exit') process.exit(${EXIT_CODE});
      await Promise.all(started.map((worker) => worker.terminate()));
      process.exitCode = ${EXIT_CODE};
    });
  }
`;

for (const how of ['terminate', 'exit']) {
  for (const fn of ['search', 'mask']) {
    test(`${how} ends workers that run ${fn} in bare loops over a large text`, () => {
      const scenario = { fn, how, workers: 2, megabytes: 8 };
      const child = run(BARE_LOOP, scenario);
      const ended = Date.now();
      const { callMs, stoppedAt } = JSON.parse(child.stdout);
      // On exit a worker is asked to stop once the one before it has ended,
      // and each may be in the middle of a call then. Calls that searched
      // after the stop kept a loop going for many rounds (10 to 13 s here).
      const bound = scenario.workers * 2 * callMs + 3000;
      assert.ok(ended - stoppedAt < bound,
                `${JSON.stringify(scenario)}: ended ${ended - stoppedAt} ms after the stop; one call takes ${callMs} ms`);
    });
  }
}

test('exit while eight workers load the module', () => {
  for (let round = 0; round < 16; ++round) {
    run(LOADING, { delay: round * 5 });
  }
});
