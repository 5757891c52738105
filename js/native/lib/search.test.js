'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { veskler } = require('./load-module');

const JWT = 'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c';
const GITLAB = 'glpat-Ab3dE-gH1jK_mN0pQrSt';
const S3_SIGNATURE = '5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7';
const SESSION = '3:1712345678.5.0.1712345678000:AbCdEf:1a.100.2:1|1130000020853523.-1.0|61:10493.123456.AbCdEfGhIjKlMnOpQrStUvWxYz0';
const ROBO = 'kv_BSpPdJm+4wgtUnecweYLMFV6n8TpDjNYfaLH7BE2QXo=_QwErTyUpAsDfGhJkZx7_4287206602';
const HOMO = 'kh0:DQDxU2USCW5vdGlmeS0xNw:Pa55w0rd!x:ad7bc8d9';
const OAUTH = 'AQECAwQFBgcIAAAQaBA1Wn-kye4TOF2Cp8zxFjs';
const NIMBRA_KEY = 'AQVNwRA1Wn-kye4TOF2Cp8zxFjtgharP9Bk-Y4it';

const byteLength = (text) => Buffer.byteLength(text, 'utf8');

// The finding of `secret` (the raw capture) found in `text`, masked from
// `maskOffset` for `maskLen` bytes.
function finding(text, type, typeName, secret, maskOffset, maskLen) {
  const from = byteLength(text.slice(0, text.indexOf(secret)));
  return {
    type,
    typeName,
    secret,
    secretPos: { from, len: byteLength(secret) },
    maskPos: { from: from + maskOffset, len: maskLen },
  };
}

test('exports mask then search', () => {
  assert.deepEqual(Object.keys(veskler), ['mask', 'search']);
});

test('real-looking texts give exact findings and masked output', () => {
  const cases = [
    {
      text: `2024-05-01 12:00:00 DEBUG Authorization: Bearer ${JWT}`,
      findings: (t) => [finding(t, 512, 'JwtToken', JWT, 112, 43)],
      masked: `2024-05-01 12:00:00 DEBUG Authorization: Bearer ${JWT.slice(0, 112)}${'X'.repeat(43)}`,
    },
    {
      text: `git clone https://oauth2:${GITLAB}@gitlab.example.com/group/repo.git`,
      // The token is a GitLab token and the password of a URL at once.
      findings: (t) => [
        finding(t, 1024, 'Gitlab', GITLAB, 6, 20),
        finding(t, 8192, 'UrlPassword', `https://oauth2:${GITLAB}@gitlab.example`, 15, 26),
      ],
      masked: `git clone https://oauth2:${'X'.repeat(26)}@gitlab.example.com/group/repo.git`,
    },
    {
      text: `{"url":"https://b.s3.amazonaws.com/k?X-Amz-Signature=${S3_SIGNATURE}","user":"bob"}`,
      findings: (t) => [finding(t, 8, 'S3Presign', S3_SIGNATURE, 0, 64)],
      masked: `{"url":"https://b.s3.amazonaws.com/k?X-Amz-Signature=${'X'.repeat(64)}","user":"bob"}`,
    },
    {
      text: `Cookie: Session_id=${SESSION}; yandexuid=1`,
      findings: (t) => [finding(t, 2, 'BrSession', SESSION, SESSION.length - 27, 27)],
      masked: `Cookie: Session_id=${SESSION.slice(0, -27)}${'X'.repeat(27)}; yandexuid=1`,
    },
    {
      text: `password: ${ROBO}`,
      findings: (t) => [finding(t, 2048, 'BrRoboPassword', ROBO, 48, 30)],
      masked: `password: ${ROBO.slice(0, 48)}${'X'.repeat(30)}`,
    },
    {
      text: `{"pwd": "${HOMO}"}`,
      findings: (t) => [finding(t, 4096, 'BrHomoPassword', HOMO, 27, 19)],
      masked: `{"pwd": "${HOMO.slice(0, 27)}${'X'.repeat(19)}"}`,
    },
    {
      text: `client=${OAUTH} key=${NIMBRA_KEY}`,
      findings: (t) => [finding(t, 1, 'BrOAuth', OAUTH, 18, 21), finding(t, 32, 'NimbraApiKey', NIMBRA_KEY, 4, 36)],
      masked: `client=${OAUTH.slice(0, 18)}${'X'.repeat(21)} key=AQVN${'X'.repeat(36)}`,
    },
    {
      text: 'db=postgres://admin:S3cr3tPass@db.example.com:5432',
      findings: (t) => [finding(t, 8192, 'UrlPassword', 'postgres://admin:S3cr3tPass@db.example.com', 17, 10)],
      masked: `db=postgres://admin:${'X'.repeat(10)}@db.example.com:5432`,
    },
    { text: 'GET /index.html 200 user=42', findings: () => [], masked: 'GET /index.html 200 user=42' },
  ];
  for (const { text, findings, masked } of cases) {
    const expected = findings(text);
    assert.deepEqual(veskler.search(text), { secrets: expected }, text);
    assert.deepEqual(veskler.mask(text), { secrets: expected, masked }, text);
  }
});

test('result objects keep their key order', () => {
  const { secrets, masked } = veskler.mask(`token=${GITLAB}`);
  assert.equal(masked, 'token=glpat-' + 'X'.repeat(20));
  assert.deepEqual(Object.keys(veskler.mask(GITLAB)), ['secrets', 'masked']);
  assert.deepEqual(Object.keys(secrets[0]), ['type', 'typeName', 'secret', 'secretPos', 'maskPos']);
  assert.deepEqual(Object.keys(secrets[0].secretPos), ['from', 'len']);
  assert.deepEqual(Object.keys(secrets[0].maskPos), ['from', 'len']);
});

test('empty text', () => {
  assert.deepEqual(veskler.search(''), { secrets: [] });
  assert.deepEqual(veskler.mask(''), { secrets: [], masked: '' });
});

test('offsets count UTF-8 bytes', () => {
  const text = `пароль → ${GITLAB} ok`;
  const [found] = veskler.search(text).secrets;
  assert.equal(found.secretPos.from, byteLength('пароль → '));
  assert.equal(veskler.mask(text).masked, `пароль → glpat-${'X'.repeat(20)} ok`);
});

test('overlapping findings are all listed and masked', () => {
  const text = `${GITLAB} ${GITLAB}`;
  const { secrets, masked } = veskler.mask(text);
  assert.equal(secrets.length, 3);
  assert.deepEqual(secrets[1], secrets[2]);
  assert.equal(masked, `glpat-${'X'.repeat(20)} glpat-${'X'.repeat(20)}`);
});

test('a decoded secret that is not UTF-8 keeps its raw span', () => {
  const text = 'postgres://admin:p%FFss@db.example.com';
  const [found] = veskler.search(text).secrets;
  assert.equal(found.secret, 'postgres://admin:p\uFFFDss@db.example.com');
  assert.deepEqual(found.secretPos, { from: 0, len: text.length });
  assert.deepEqual(found.maskPos, { from: 17, len: 6 });
});

test('masked text is the same for lone surrogates with and without findings', () => {
  // A lone surrogate has no UTF-8 form: it comes back as U+FFFD either way
  // (Node's own UTF-8 conversion is the reference); pairs stay.
  for (const lone of ['\uD800', '\uDC00', 'a\uDBFFb', '\uDC00\uD800', '\uD800\uD83D\uDE00\uDE00', '\uDFFF\uFFFD']) {
    for (const secret of ['', ` ${GITLAB}`]) {
      const text = `x ${lone} y${secret}`;
      const expected = `x ${Buffer.from(lone).toString()} y${secret ? ` glpat-${'X'.repeat(20)}` : ''}`;
      assert.equal(veskler.mask(text).masked, expected, JSON.stringify(text));
    }
  }
  // Well-formed text without findings, U+FFFD and pairs included, is unchanged.
  for (const text of ['plain', 'pair \uD83D\uDE00 ok', 'real \uFFFD char']) {
    assert.equal(veskler.mask(text).masked, text);
  }
});

test('masked text is the UTF-8 form with every mask span as X, decoded again', () => {
  // The reference: Node's own UTF-8 bytes of the text, masked, and decoded.
  const reference = (text, secrets) => {
    const bytes = Buffer.from(text, 'utf8');
    for (const { maskPos } of secrets) bytes.fill('X', maskPos.from, maskPos.from + maskPos.len);
    return bytes.toString('utf8');
  };
  const url = `https://oauth2:${GITLAB}@gitlab.example.com`;
  const texts = [
    '',
    'no secret here',
    GITLAB,
    `${GITLAB}${GITLAB}`,
    `${GITLAB} ${GITLAB}`,
    `git clone ${url}/repo.git and ${url} again`,
    `key=${NIMBRA_KEY} client=${OAUTH}`,
    `a=${JWT}\nb=${SESSION}\nc=${ROBO}\nd=${HOMO}\n`,
    `пароль → ${GITLAB} ok`,
    `café ${GITLAB} 😀 ${GITLAB}`,
    'db=postgres://admin:pässwörd€@db.example.com:5432',
    `x \uD800 y ${GITLAB}`,
    `${GITLAB}\uDC00`,
    `\uDBFF${GITLAB} pair \uD83D\uDE00`,
    `latin1 ÿé ${GITLAB}`,
    `token=${GITLAB}`.repeat(1000) + ' tail',
  ];
  for (const text of texts) {
    const { secrets, masked } = veskler.mask(text);
    assert.deepEqual(secrets, veskler.search(text).secrets, JSON.stringify(text));
    assert.equal(masked, reference(text, secrets), JSON.stringify(text));
  }
});

test('argument count errors', () => {
  for (const args of [[], ['a', 'b']]) {
    assert.throws(() => veskler.search(...args), {
      name: 'Error',
      message: 'Invalid arguments count, should be: (data : string)',
    });
    assert.throws(() => veskler.mask(...args), { message: 'Invalid arguments count, should be: (data : string)' });
  }
});

test('wrong argument types name the argument and both types', () => {
  const bytes = "Buffer or Uint8Array: decode it first, with buffer.toString('utf8') or new TextDecoder().decode(bytes)";
  const cases = [
    [42, 'number'],
    [null, 'null'],
    [undefined, 'undefined'],
    [{ data: 'x' }, 'object'],
    [Buffer.from('x'), bytes],
    [new Uint8Array(2), bytes],
    [Buffer.from('token=glpat-Ab3dE-gH1jK_mN0pQrSt').subarray(6), bytes],
    [new Uint16Array(2), 'object'],
    [new DataView(new ArrayBuffer(2)), 'object'],
  ];
  for (const [value, actual] of cases) {
    for (const fn of [veskler.search, veskler.mask]) {
      assert.throws(() => fn(value), (error) => {
        assert.ok(error instanceof TypeError, String(error));
        assert.match(error.message, /argument 0, data/);
        assert.match(error.message, /expected string/);
        assert.ok(error.message.endsWith(`, data: expected string, got ${actual}`), error.message);
        return true;
      });
    }
  }
});

test('a 64 MiB text is searched and masked', () => {
  const line = `2024-05-01 INFO request served in 5ms user=42 ok\n`;
  const text = line.repeat(Math.ceil((64 << 20) / line.length)) + `token=${GITLAB}\n`;
  assert.ok(byteLength(text) >= 64 << 20);
  const { secrets, masked } = veskler.mask(text);
  assert.equal(secrets.length, 1);
  assert.equal(secrets[0].secretPos.from, byteLength(text) - GITLAB.length - 1);
  assert.equal(masked.length, text.length);
  assert.ok(masked.endsWith(`token=glpat-${'X'.repeat(20)}\n`));
  assert.equal(veskler.search(text).secrets.length, 1);
});

test('texts around the size a thread keeps a buffer for are searched and masked alike', () => {
  // Up to 1 MiB a text goes into the thread's buffer, beyond it into a
  // mapping of its own, which a masked ASCII text keeps as its storage.
  const masked = `token=glpat-${'X'.repeat(20)}`;
  for (const bytes of [(1 << 20) - 64, (1 << 20) + 64, 3 << 20]) {
    for (const fill of ['a', 'é', '✓', '\ud800']) {
      const half = fill.repeat(Math.floor(bytes / 2 / byteLength(fill)));
      const text = `${half} token=${GITLAB} ${half}`;
      const result = veskler.mask(text);
      const from = byteLength(half) + ' token='.length;
      assert.deepEqual(result.secrets.map((s) => s.secretPos), [{ from, len: GITLAB.length }], `${bytes} ${fill}`);
      // A lone surrogate comes back as U+FFFD.
      const expected = fill === '\ud800' ? `${'\ufffd'.repeat(half.length)} ${masked} ${'\ufffd'.repeat(half.length)}`
        : `${half} ${masked} ${half}`;
      assert.ok(result.masked === expected, `${bytes} ${fill}`);
      assert.deepEqual(veskler.search(text).secrets, result.secrets);
    }
  }
});

test('masked texts stay whole while many others are made and dropped', () => {
  const text = `${'word '.repeat(600000)}token=${GITLAB}\n`;
  const expected = text.replace(GITLAB.slice(6), 'X'.repeat(20));
  const kept = [];
  for (let i = 0; i < 60; ++i) {
    const { masked } = veskler.mask(text);
    if (i % 10 === 0) kept.push(masked);
  }
  for (const masked of kept) {
    assert.ok(masked === expected);
  }
});
