// Speed of the module from Node: MB/s of search and mask on a 16 MiB log with
// a secret every ~10 KiB and on a text with a secret on every line, and the
// cost of one call on 200-byte log lines with and without a secret.
//
//   node bench/module_bench.js [path/to/veskler.node]

'use strict';

const path = require('node:path');
const veskler = require(path.resolve(process.argv[2] || path.join(__dirname, '..', 'build', 'veskler.node')));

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

let next = 0;
const log = build(16 << 20, (size) => {
  if (size >= next) {
    next = size + 5000 + random(10000);
    return secretLine();
  }
  return plainLine();
});
const everyLine = build(4 << 20, secretLine);
const lineWith = '2024-05-01 12:00:00.000 INFO [api] GET /v1/projects token=glpat-Ab3dE-gH1jK_mN0pQrSt '.padEnd(199, 'x') + '\n';
const lineWithout = '2024-05-01 12:00:00.000 INFO [api] GET /v1/projects user=42 session=active '.padEnd(199, 'x') + '\n';

for (const [name, text] of [['16 MiB log, a secret every ~10 KiB', log], ['4 MiB, a secret on every line', everyLine]]) {
  for (const fn of ['search', 'mask']) {
    const ms = timeIt(() => veskler[fn](text), 2000);
    console.log(`${fn.padEnd(6)} ${name}: ${(Buffer.byteLength(text) / 1e6 / (ms / 1e3)).toFixed(1)} MB/s`);
  }
}
for (const [name, line] of [['200-byte line with a secret', lineWith], ['200-byte line without a secret', lineWithout]]) {
  for (const fn of ['search', 'mask']) {
    const ms = timeIt(() => {
      for (let i = 0; i < 10000; ++i) veskler[fn](line);
    }, 2000);
    console.log(`${fn.padEnd(6)} ${name}: ${(ms * 1e3 / 10000).toFixed(2)} µs per call, ${(10000 / ms * 1e3).toFixed(0)} calls/s`);
  }
}
