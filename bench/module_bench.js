// Speed of the module from Node, beside what it is measured against in the
// same run:
// - on busy service logs of 1, 16, 64 and 256 MiB (build/internal/searchers/
//   busy_log_gen, seed 1: the text the C++ search benchmark uses), module
//   search and mask beside the C++ engine's Search on the same text, and
//   Search beside the bare pattern-set pass: the C++ side runs in a child
//   process (build/bench/module_bench_engine), and the two sides take turns,
//   the best of a few rounds each. Beside them the floor of any search from
//   Node: fetching the text's UTF-8 bytes into a buffer already resident, and
//   into the fresh memory that a text larger than a thread keeps between
//   calls needs (the module's own buffer); the module's floor is then C++
//   Search over the sum of Search and that fetch;
// - the resident memory that a thread keeps after a search and a mask of the
//   16 and 64 MiB busy logs, each in a child process of its own, beside what
//   V8 keeps after making the same findings from their JSON text;
// - MB/s of search and mask on a 16 MiB log with a secret every ~10 KiB and on
//   a text with a secret on every line, beside a JavaScript RegExp
//   alternation of the token patterns, and mask beside search plus the bare
//   copy of the text into a new string through Node-API;
// - the cost of one call on 200-byte log lines with and without a secret,
//   beside an empty Node-API call taking the same string and one that fetches
//   its UTF-8 bytes (build/bench/baseline.node);
// - a 16 MiB log holding a few non-ASCII characters (a two-byte string):
//   search beside the bare conversion to UTF-8 through Node-API;
// - the peak memory of mask on 64 MiB above the process's size before it
//   (VmHWM, in a child process);
// - 8 worker threads masking their own texts beside one, with the share of
//   their time spent waiting for a CPU (a busy machine, not the module).
//
//   node bench/module_bench.js [path/to/veskler.node [--busy]]
//
// --busy: the busy logs alone.

'use strict';

const path = require('node:path');
const os = require('node:os');
const { Worker, isMainThread, workerData, parentPort } = require('node:worker_threads');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const readline = require('node:readline');

const modulePath = path.resolve(process.argv[2] || path.join(__dirname, '..', 'build', 'Release', 'veskler.node'));
const veskler = require(isMainThread ? modulePath : workerData.modulePath);
const baseline = require(path.join(path.dirname(modulePath), 'bench', 'baseline.node'));

const SECRETS = [
  'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c',
  'glpat-Ab3dE-gH1jK_mN0pQrSt',
  'postgres://admin:S3cr3tPass@db.example.com',
  'x-amz-signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7',
  '3:1712345678.5.0.1712345678000:AbCdEf:1a.100.2:1|1130000020853523.-1.0|61:10493.123456.AbCdEfGhIjKlMnOpQrStUvWxYz0',
  'kv_BSpPdJm+4wgtUnecweYLMFV6n8TpDjNYfaLH7BE2QXo=_QwErTyUpAsDfGhJkZx7_4287206602',
  'kh0:DQDxU2USCW5vdGlmeS0xNw:Pa55w0rd!x:ad7bc8d9',
  'AQECAwQFBgcIAAAQaBA1Wn-kye4TOF2Cp8zxFjs',
  'AQVNwRA1Wn-kye4TOF2Cp8zxFjtgharP9Bk-Y4it',
];
const WORDS = ['request', 'served', 'cache', 'miss', 'upstream', 'timeout', 'retry', 'user', 'ok', 'bytes', 'latency'];

let seed = 1;
const random = (n) => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
};

const plainLine = () => {
  const words = Array.from({ length: 8 + random(12) }, () => WORDS[random(WORDS.length)]);
  return `2024-05-01 12:${String(random(60)).padStart(2, '0')}:00.000 INFO [worker-${random(16)}] GET /api/v1/users 200 ${words.join(' ')}\n`;
};
const secretLine = () => `2024-05-01 12:00:00.000 INFO [auth] credentials="${SECRETS[random(SECRETS.length)]}" accepted\n`;

function build(bytes, lineFor) {
  const lines = [];
  let size = 0;
  while (size < bytes) {
    const line = lineFor(size);
    lines.push(line);
    size += line.length;
  }
  return lines.join('');
}

function timeIt(fn, minMs) {
  let runs = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  do {
    fn();
    ++runs;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  } while (elapsed < minMs);
  return elapsed / runs;
}

const buildDir = path.dirname(modulePath);
// The busy log of `mib` MiB, written into the system's temporary folder once
// per build of the generator.
const busyLog = (mib) => {
  const generator = path.join(buildDir, 'internal', 'searchers', 'busy_log_gen');
  const file = path.join(os.tmpdir(), `veskler-busy-log-1-${mib}M-${Math.round(fs.statSync(generator).mtimeMs)}.log`);
  if (!fs.existsSync(file)) {
    execFileSync(generator, ['1', `${mib}M`, file], { stdio: 'ignore' });
  }
  return file;
};

// The findings of the busy log of `mib` MiB as JSON, written beside it.
const findingsFile = (mib) => `${busyLog(mib)}.findings.json`;

// What stays resident once one call's result is gone: the text and the
// collected heap are there before and after. "json": the same findings made
// by V8 alone from their JSON text (written by another process: a search here
// would grow the heap before the count).
const memoryKept = (fn, mib) => {
  const resident = () => {
    global.gc();
    global.gc();
    return process.memoryUsage.rss();
  };
  const text = fs.readFileSync(busyLog(mib), 'latin1');
  veskler.search('warm up token=glpat-Ab3dE-gH1jK_mN0pQrSt');
  const json = fn === 'json' ? fs.readFileSync(findingsFile(mib), 'latin1') : '';
  // Called in a function of its own: a result left in the running frame's
  // registers would still be reachable at the measurement.
  const callAndDrop = () => {
    if (fn === 'json') {
      JSON.parse(json);
    } else {
      veskler[fn](text);
    }
  };
  const before = resident();
  callAndDrop();
  return ((resident() - before) / 2 ** 20).toFixed(1);
};

if (!isMainThread && workerData.kept) {
  const { fn, mib, answer } = workerData.kept;
  answer[1] = Math.round(Number(memoryKept(fn, mib)) * 10);
  Atomics.store(answer, 0, 1);
  Atomics.notify(answer, 0);
  process.exit(0);
}

// --memory-kept FN MIB process: one call in a fresh process, which also
// builds what the process shares (the expressions' caches, code, the main
// thread's heap); thread: one call in a worker thread of a process that has
// made the same call on its main thread already, so the process-wide part is
// there before the count: what each further thread keeps.
if (process.argv[3] === '--memory-kept') {
  const [fn, mib, where] = [process.argv[4], Number(process.argv[5]), process.argv[6]];
  if (where === 'process') {
    console.log(memoryKept(fn, mib));
    process.exit(0);
  }
  memoryKept(fn, mib);
  // The main thread waits without running anything: the worker's answer is
  // tenths of a MiB in shared memory.
  const answer = new Int32Array(new SharedArrayBuffer(8));
  new Worker(__filename, { argv: [modulePath], workerData: { modulePath, kept: { fn, mib, answer } } });
  Atomics.wait(answer, 0, 0, 120000);
  console.log(Atomics.load(answer, 0) === 1 ? (answer[1] / 10).toFixed(1) : 'no answer');
  process.exit(0);
}

if (process.argv[3] === '--memory') {
  const status = (key) => Number(fs.readFileSync('/proc/self/status', 'utf8').match(new RegExp(`${key}:\\s+(\\d+)`))[1]) * 1024;
  const text = build(64 << 20, (size) => (size % 10000 < 200 ? secretLine() : plainLine()));
  veskler.mask('warm up');
  fs.writeFileSync('/proc/self/clear_refs', '5');  // the peak starts again from here
  const before = status('VmRSS');
  const result = veskler.mask(text);
  const peak = status('VmHWM') - before;
  console.log(`mask 64 MiB: peak ${(peak / 2 ** 20).toFixed(0)} MiB above the size before the call, ` +
              `${(peak / Buffer.byteLength(text)).toFixed(2)}x the input (${result.secrets.length} secrets)`);
  process.exit(0);
}

let next = 0;
const log = !isMainThread ? '' : build(16 << 20, (size) => {
  if (size >= next) {
    next = size + 5000 + random(10000);
    return secretLine();
  }
  return plainLine();
});
const everyLine = !isMainThread ? '' : build(4 << 20, secretLine);
const lineWith = '2024-05-01 12:00:00.000 INFO [api] GET /v1/projects token=glpat-Ab3dE-gH1jK_mN0pQrSt '.padEnd(199, 'x') + '\n';
const lineWithout = '2024-05-01 12:00:00.000 INFO [api] GET /v1/projects user=42 session=active '.padEnd(199, 'x') + '\n';

// The plain JavaScript way: one alternation of the token patterns.
const ALTERNATION = new RegExp([
  '3:\\d{10}\\.\\d+\\.[0-9a-fA-F]{1,2}\\.[\\w.:%|-]+',
  '3:(?:serv|user):[\\w-]+:[\\w-]{48,}',
  'x-amz-signature=[0-9a-z]{64}',
  'AQVN[A-Za-z0-9_-]{36}',
  'ey[JKL][A-Za-z0-9_-]{13,}\\.ey[JKL][A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{20,}',
  'gl(?:pat|ptt)-[0-9a-zA-Z_-]{20}',
  '[a-z0-9]{3,20}://[a-zA-Z0-9_-]{3,20}:[^$][^:@/\\s]{3,40}@[a-z0-9.-]{10,}',
  'kv_[A-Za-z0-9+/=_]{40,}',
  'kh0:[A-Za-z0-9_-]{8,}:[^:]{8,}:[a-f0-9]{8}',
].join('|'), 'g');
const regexpSearch = (text) => Array.from(text.matchAll(ALTERNATION), (m) => m.index);

const mbps = (text, ms) => Buffer.byteLength(text) / 1e6 / (ms / 1e3);

// The C++ engine in a child process, one timed run per request.
function startEngine() {
  const child = spawn(path.join(buildDir, 'bench', 'module_bench_engine'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    ask: async (request) => {
      child.stdin.write(`${request}\n`);
      const { value } = await lines.next();
      if (value === undefined || value.startsWith('error')) throw new Error(`module_bench_engine: ${value}`);
      return value.split(' ').map(Number);
    },
    end: () => child.stdin.end(),
  };
}

async function busyLogs() {
  const engine = startEngine();
  const now = () => process.hrtime.bigint();
  const ms = (since) => Number(now() - since) / 1e6;
  for (const [mib, rounds] of [[1, 15], [16, 7], [64, 4], [256, 3]]) {
    const file = busyLog(mib);
    let text = fs.readFileSync(file, 'latin1');
    await engine.ask(`load ${file}`);
    const best = { search: Infinity, mask: Infinity, cpp: Infinity, set: Infinity, fetch: Infinity, fresh: Infinity };
    let found = 0;
    let cppFound = 0;
    // The first round warms up and counts for nothing.
    for (let round = -1; round < rounds; ++round) {
      const note = (key, time) => {
        if (round >= 0) best[key] = Math.min(best[key], time);
      };
      let start = now();
      found = veskler.search(text).secrets.length;
      note('search', ms(start));
      const [cpp, count] = await engine.ask('search');
      note('cpp', cpp);
      cppFound = count;
      start = now();
      veskler.mask(text);
      note('mask', ms(start));
      note('set', (await engine.ask('setpass'))[0]);
      start = now();
      baseline.fetch(text);
      note('fetch', ms(start));
      start = now();
      baseline.fetchFresh(text);
      note('fresh', ms(start));
    }
    const rate = (time) => `${(Buffer.byteLength(text) / 1e3 / time).toFixed(0)} MB/s`;
    console.log(`busy log ${String(mib).padStart(3)} MiB (${found} secrets${found === cppFound ? '' : `, C++ ${cppFound}!`}): ` +
                `search ${rate(best.search)} ${(best.cpp / best.search).toFixed(2)}x C++ Search ` +
                `(floor ${(best.cpp / (best.cpp + best.fresh)).toFixed(2)}x), ` +
                `mask ${rate(best.mask)} ${(best.cpp / best.mask).toFixed(2)}x C++ Search; ` +
                `C++ Search ${rate(best.cpp)} ${(best.set / best.cpp).toFixed(2)}x the bare set pass (${rate(best.set)}); ` +
                `UTF-8 fetch into a warm buffer ${best.fetch.toFixed(1)} ms, into fresh memory ${best.fresh.toFixed(1)} ms, ` +
                `${(best.fresh / best.cpp * 100).toFixed(0)} % of C++ Search`);
    if (mib === 64) {
      fs.writeFileSync(findingsFile(mib), JSON.stringify(veskler.search(text)), 'latin1');
    }
    text = null;
  }
  engine.end();
  const kept = (fn, mib, where) => execFileSync(process.execPath, ['--expose-gc', __filename, modulePath, '--memory-kept', fn,
                                                                String(mib), where], { encoding: 'utf8' }).trim();
  for (const where of ['process', 'thread']) {
    const calls = [16, 64].flatMap((mib) => ['search', 'mask'].map((fn) => `${fn} of ${mib} MiB ${kept(fn, mib, where)} MiB`));
    console.log(`resident memory kept after one call on the busy log ${where === 'process' ? 'in a fresh process' : 'by a further thread'}: ` +
                `${calls.join(', ')}; V8 alone making the findings of 64 MiB from JSON: ${kept('json', 64, where)} MiB`);
  }
  console.log(`load average ${os.loadavg().map((load) => load.toFixed(1)).join(' ')} on ${os.cpus().length} cores`);
}

if (isMainThread && process.argv[3] === '--busy') {
  busyLogs();
} else if (isMainThread) {
  for (const [name, text] of [['16 MiB log, a secret every ~10 KiB', log], ['4 MiB, a secret on every line', everyLine]]) {
    const regexp = timeIt(() => regexpSearch(text), 2000);
    console.log(`regexp ${name}: ${mbps(text, regexp).toFixed(1)} MB/s`);
    const times = {};
    for (const fn of ['search', 'mask']) {
      const ms = (times[fn] = timeIt(() => veskler[fn](text), 2000));
      console.log(`${fn.padEnd(6)} ${name}: ${mbps(text, ms).toFixed(1)} MB/s, ${(ms / regexp).toFixed(2)}x the regexp's time`);
    }
    console.log(`mask/search ${name}: ${(times.mask / times.search).toFixed(2)}x search's time`);
    // The least a masked copy costs: the UTF-8 bytes made into a new string.
    const copy = timeIt(() => baseline.copy(text), 2000);
    console.log(`copy   ${name}: ${mbps(text, copy).toFixed(1)} MB/s; mask takes ` +
                `${(times.mask / (times.search + copy)).toFixed(2)}x the time of search and copy together`);
  }

  const perCall = (fn, line) => timeIt(() => {
    for (let i = 0; i < 10000; ++i) fn(line);
  }, 2000) * 1e3 / 10000;
  for (const [name, line] of [['200-byte line with a secret', lineWith], ['200-byte line without a secret', lineWithout]]) {
    const empty = perCall(baseline.empty, line);
    console.log(`empty  ${name}: ${empty.toFixed(3)} µs per call`);
    // The least a call that reads the text must do: fetch its UTF-8 bytes.
    const utf8 = perCall(baseline.utf8, line);
    console.log(`utf8   ${name}: ${utf8.toFixed(3)} µs per call`);
    for (const fn of ['search', 'mask']) {
      const us = perCall(veskler[fn], line);
      console.log(`${fn.padEnd(6)} ${name}: ${us.toFixed(3)} µs per call, ${(us / empty).toFixed(2)}x the empty call, ` +
                  `${(us / utf8).toFixed(2)}x the UTF-8 fetch`);
    }
  }

  // A log with a few non-ASCII characters is a two-byte string in V8.
  const twoByte = log.slice(0, log.length >> 1) + 'café ✓' + log.slice(log.length >> 1);
  const convert = timeIt(() => baseline.utf8(twoByte), 2000);
  const searchTwoByte = timeIt(() => veskler.search(twoByte), 2000);
  console.log(`two-byte 16 MiB log: conversion to UTF-8 ${convert.toFixed(1)} ms, search ${searchTwoByte.toFixed(1)} ms ` +
              `(${(searchTwoByte / convert).toFixed(2)}x the conversion)`);

  // Peak memory in a fresh process, so that nothing measured earlier counts.
  console.log(execFileSync(process.execPath, [__filename, modulePath, '--memory'], { encoding: 'utf8' }).trim());

  // Every worker builds its text, waits for the others, then masks; the
  // throughput is all their bytes over the span from first start to last end.
  // Beside it, the share of the workers' time spent waiting for a CPU: on a
  // machine busy with other work that, not the module, bounds the scaling.
  const throughput = async (threads) => {
    const ready = new Int32Array(new SharedArrayBuffer(4));
    const reports = await Promise.all(Array.from({ length: threads }, () => new Promise((resolve, reject) => {
      const worker = new Worker(__filename, { argv: [modulePath], workerData: { modulePath, milliseconds: 1500, threads, ready } });
      worker.once('message', resolve);
      worker.once('error', reject);
    })));
    const seconds = (Math.max(...reports.map((r) => r.end)) - Math.min(...reports.map((r) => r.start))) / 1e3;
    const sum = (key) => reports.reduce((total, r) => total + r[key], 0);
    return { mbps: sum('bytes') / 1e6 / seconds, waiting: sum('waiting') / (sum('end') - sum('start')) };
  };
  (async () => {
    const one = await throughput(1);
    const eight = await throughput(8);
    const waiting = (reading) => `${(reading.waiting * 100).toFixed(0)} %`;
    console.log(`mask in worker threads: 1 thread ${one.mbps.toFixed(1)} MB/s, 8 threads ${eight.mbps.toFixed(1)} MB/s ` +
                `(${(eight.mbps / one.mbps).toFixed(2)}x) on ${os.cpus().length} cores; time waiting for a CPU ` +
                `${waiting(one)} and ${waiting(eight)}, load average ${os.loadavg()[0].toFixed(1)}`);
    await busyLogs();
  })();
} else {
  // A worker: mask its own 4 MiB log for a while and report the bytes.
  const { performance } = require('node:perf_hooks');
  const now = () => performance.timeOrigin + performance.now();
  const text = build(4 << 20, (size) => (size % 10000 < 200 ? secretLine() : plainLine()));
  veskler.mask('warm up');
  // Every arrival wakes the waiting workers; all start once the last has come.
  Atomics.add(workerData.ready, 0, 1);
  Atomics.notify(workerData.ready, 0);
  for (let seen; (seen = Atomics.load(workerData.ready, 0)) < workerData.threads;) Atomics.wait(workerData.ready, 0, seen);
  // The second field of the thread's schedstat: nanoseconds spent runnable but not running.
  const fs = require('node:fs');
  const waited = () => Number(fs.readFileSync('/proc/thread-self/schedstat', 'utf8').split(' ')[1]) / 1e6;
  const waitedBefore = waited();
  // Long enough for each worker's compiler and collector to settle.
  const start = now();
  let rounds = 0;
  for (; now() - start < workerData.milliseconds; ++rounds) veskler.mask(text);
  const end = now();
  parentPort.postMessage({ bytes: Buffer.byteLength(text) * rounds, start, end, waiting: waited() - waitedBefore });
}
