#!/usr/bin/env node
// Measures the README's list of where `mask` leaves a secret in clear: random
// texts of real-looking tokens of every kind, joined by boundary bytes (raw
// and percent-encoded), line ends, words and bytes that are no boundary, go
// through the README's two recipes (maskLines after one mask of the whole
// text, and maskThoroughly). Each token left in clear is put down to a rule:
// - it is not found even with every other token of the text made into a
//   non-token (its first byte changed, a URL's "://" or an S3 key broken):
//   its own boundary bytes, URL shape or S3 form;
// - or a model of the README's rules, kept here apart from the engine, says
//   why: it replays the recipe's calls, each on the text that the call
//   before it left. In a call, a token's match takes the byte after it in
//   the form (after a raw or after a percent-encoded byte) that found it;
//   JWT and ticket signatures run on over letters, digits, "-" and "_", and
//   a URL's host over lower-case letters, digits, "." and "-" (so it ends
//   before a token masked by an earlier call); at the very start of the
//   whole text a token is found only when whitespace, a backslash or the
//   end follows it, and so is a token of its pattern right after that byte;
//   a call finds one S3 signature, the first whose key and value stand as
//   written; and once masked, a glptt- token, a generated password or a
//   Nimbra cookie or token ending in "=" no longer has its pattern's shape.
// It prints the counts, every token where the model and the module disagree
// (the exit status is then 1), and why the second of two tokens of one
// pattern one boundary byte apart was masked all the same.
//
//   node scripts/leak-corpus.js [TEXTS [SEED]]   (60000 texts, seed 1)

'use strict';

const path = require('node:path');
const veskler = require(path.join(__dirname, '..'));

// The recipes, as the README defines them.
const maskUntilSame = (text) => { let t = text; for (let m = veskler.mask(t).masked; m !== t; m = veskler.mask(t).masked) t = m; return t; };
const maskLines = (text) => text.split('\n').map((line) => maskUntilSame(`\n${line}`).slice(1)).join('\n');
const maskThoroughly = (text) => maskLines(maskUntilSame(text));
const RECIPES = { maskLines: (text) => maskLines(veskler.mask(text).masked), maskThoroughly };

// xorshift64: the same texts on every machine.
let state = BigInt(process.argv[3] ?? 1) * 0x9E3779B97F4A7C15n + 1n;
const MASK64 = (1n << 64n) - 1n;
function next() { state ^= (state << 13n) & MASK64; state ^= state >> 7n; state ^= (state << 17n) & MASK64; return state; }
const below = (n) => Number(next() % BigInt(n));
const pick = (items) => items[below(items.length)];
const chars = (alphabet, n) => Array.from({ length: n }, () => pick(alphabet)).join('');
const bytes = (n) => Buffer.from(Array.from({ length: n }, () => below(256)));
const nonZero = (n) => { for (;;) { const b = bytes(n); if (b.some((x) => x)) return b; } };
const bigEndian = (value, width) => { const b = Buffer.alloc(width); b.writeUIntBE(value, 0, width); return b; };
const LOWER = 'abcdefghijklmnopqrstuvwxyz', UPPER = LOWER.toUpperCase(), DIGITS = '0123456789', HEX = '0123456789abcdef';
const ALNUM = UPPER + LOWER + DIGITS, WORD = `${ALNUM}_`, WORD_DASH = `${WORD}-`;
const mixedCase = (s) => /[a-z]/.test(s) && /[A-Z]/.test(s);
const mixed = (alphabet, n) => { for (;;) { const s = chars(alphabet, n); if (mixedCase(s)) return s; } };
// CRC-32 (zlib's) and CRC-32C of bytes: reflected, all ones in and out.
function crc(polynomial) {
  const table = Array.from({ length: 256 }, (_, n) => { let c = n; for (let k = 0; k < 8; ++k) c = c & 1 ? polynomial ^ (c >>> 1) : c >>> 1; return c >>> 0; });
  return (b) => { let c = 0xFFFFFFFF; for (const x of b) c = table[(c ^ x) & 0xFF] ^ (c >>> 8); return (c ^ 0xFFFFFFFF) >>> 0; };
}
const crc32 = crc(0xEDB88320), crc32c = crc(0x82F63B78);
const oauthHeader = (kind) => Buffer.concat([Buffer.from([kind]), nonZero(8), bigEndian(1 + below(10000000), 4)]);
const oauthNumbered = (size) => { const body = Buffer.concat([oauthHeader(1 + below(19)), nonZero(8), bytes(size - 25)]); return `k${below(10)}_${Buffer.concat([body, bigEndian(crc32(body), 4)]).toString('base64url')}`; };
const lastPart = (t, separator) => { const from = t.lastIndexOf(separator) + 1; return [t, from, t.length - from]; };
const afterSecond = (t, separator) => { const from = t.indexOf(separator, t.indexOf(separator) + 1) + 1; return [t, from, t.length - from]; };
const dotted = (kind) => lastPart(`${kind}1.${mixed(WORD_DASH, 20 + below(20))}${'='.repeat(below(3))}.${mixed(WORD_DASH, 86)}${'='.repeat(below(3))}`, '.');

// Each kind is one pattern: [token, where the part that mask hides starts, its length, text after the token].
const MAKERS = {
  oauth0: () => { for (;;) { const t = Buffer.concat([oauthHeader(1 + below(3)), bytes(16)]).toString('base64url'); if (/[A-Za-z0-9]$/.test(t)) return [t, 18, 21]; } },
  oauth1: () => [oauthNumbered(41), 31, 27],
  oauth2: () => [oauthNumbered(43), 34, 27],
  oauth3: () => lastPart(`1.${Array.from({ length: 5 }, () => 1 + below(99999)).join('.')}.${chars(WORD_DASH, 16)}.${chars(WORD_DASH, 8 + below(30))}.${mixed(ALNUM, 22)}`, '.'),
  oauth4: () => lastPart(`2.${Array.from({ length: 7 }, () => 1 + below(99999)).join('.')}.${chars(WORD_DASH, 16)}.${chars(WORD_DASH, 8 + below(30))}.${mixed(ALNUM, 22)}`, '.'),
  session: () => lastPart(`3:${1700000000 + below(99999999)}.${below(100)}.${chars(HEX, 1 + below(2))}.${below(2) ? `${below(9999)}:${chars(WORD, 6)}:${chars(HEX, 2)}` : below(9999)}` +
    `${below(2) ? `.${chars(WORD, 3)}` : ''}|${1000000000 + below(999999999)}.-${below(9)}.${below(9)}|${below(99)}:${below(99999)}.${below(999999)}.${mixed(`${ALNUM}-_`, 27)}`, '.'),
  qvrService: () => lastPart(`3:serv:${mixed(WORD_DASH, 18)}:${mixed(WORD_DASH, 200 + below(80))}`, ':'),
  qvrUser: () => lastPart(`3:user:${mixed(WORD_DASH, 18)}:${mixed(WORD_DASH, 200 + below(80))}`, ':'),
  s3: () => { const key = pick(['X-Amz-Signature=', 'x-amz-signature: ', 'X-Amz-Signature ', '"X-Amz-Signature": "', "'x-amz-signature'='"]); return [key + chars(LOWER + DIGITS, 64), key.length, 64, /["']$/.test(key) ? key.at(-1) : '']; },
  nimbraKey: () => [Buffer.concat([Buffer.from([1, 5, 0x4D, 0xC0 | below(32)]), bytes(26)]).toString('base64url'), 4, 36],
  nimbraCookie: () => dotted('c'),
  nimbraToken: () => dotted('t'),
  jwt: () => {
    const header = Buffer.from(JSON.stringify({ alg: pick(['HS256', 'RS256', 'ES256']), typ: 'JWT', kid: chars(ALNUM, below(12)) })).toString('base64url');
    for (;;) {
      const payload = Buffer.from(JSON.stringify({ sub: chars(ALNUM, 4 + below(20)), iat: 1600000000 + below(99999999) })).toString('base64url');
      // its last quantum is read as plain base64
      if (!/[-_]/.test(payload.slice(payload.length - (payload.length % 4 || 4)))) return lastPart(`${header}.${payload}.${bytes(32).toString('base64url')}`, '.');
    }
  },
  glpat: () => [`glpat-${chars(WORD_DASH, 20)}`, 6, 20],
  glptt: () => [`glptt-${chars(HEX, 40)}`, 6, 40],
  glrt: () => [`GR1348941${chars(WORD_DASH, 20)}`, 9, 20],
  url: () => {
    const head = `${pick(['postgres', 'redis', 'mysql', 'amqp', 'https', 'mongodb', 'ftp'])}://${chars(`${WORD}-`, 3 + below(12))}:`;
    const password = chars(`${ALNUM}!#^&*()_+-=.,;~[]{}`, 6 + below(20));
    const host = `${chars(LOWER + DIGITS, 2 + below(8))}.${pick(['example.com', 'internal', 'svc.cluster.local', 'corp.example.org'])}`;
    return [`${head}${password}@${host}`, head.length, password.length, pick(['', '', ':5432', ':6379/0', '/app'])];
  },
  robo: () => {
    for (;;) {
      const body = bytes(30 + 3 * below(4)).toString('base64');
      const head = `kv_${body}_${chars('QWERTYUPASDFGHJKLZXCVBNMqwertyuiopasdfghjkzxcvbnm123456789', 15 + below(6))}`;
      const crc = crc32(Buffer.from(head));
      if (mixedCase(body) && crc >= 10000000) return afterSecond(`${head}_${crc}`, '_');
    }
  },
  homo: () => {
    const notify = chars(WORD, 3 + below(10));
    const meta = Buffer.concat([Buffer.from([0x0D]), bigEndian(1 + below(0xFFFFFFF), 4).reverse(), Buffer.from([0x12, notify.length]), Buffer.from(notify)]);
    const head = `kh0:${meta.toString('base64url')}:${chars(`${ALNUM}~!@#$^*()_+{}?><;,.`, 8 + below(10))}:`;
    return afterSecond(head + crc32c(Buffer.from(head)).toString(16).padStart(8, '0'), ':');
  },
};
const KINDS = Object.keys(MAKERS);
// Masked, these no longer have their pattern's shape.
const notFoundAgain = (t, tk) => ['glptt', 'robo', 'homo'].includes(tk.kind) || (/^nimbra(Cookie|Token)$/.test(tk.kind) && t[tk.stop - 1] === '=');

const pct = (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0')}`;
function separator() {
  switch (below(10)) {
    case 0: case 1: case 2: return pick([' ', ' ', ',', ';', '"', "'", '|', '\t', '&', ')', '.', ':', '\\', '\r', '%', '=', '@']);
    case 3: case 4: return pct(pick([' ', ',', '"', ';', '|', '&', "'", ':', '=']));
    case 5: return pick(['\n', '\r\n', '\n\n']);
    case 6: return pick(['  ', ', ', '", "', '%22%2C%22', ' = ', '&b=']);
    case 7: return pick(['-', '/', '_', '+', '%2c', 'x']);
    default: return pick([' and ', ' token=', ' Bearer ', '; key=', ' [', '%20Bearer%20']);
  }
}

// A text of 1 to 28 tokens, each of the kind before it half the time.
function makeText() {
  let text = pick(['', '', 'x ', 'token=', '"', '%22', 'path/', 'Authorization: Bearer ', '\n', 'a %22']);
  const tokens = [];
  let kind = pick(KINDS);
  for (let i = 0, n = 1 + below(28); i < n; ++i) {
    if (i > 0) {
      text += separator();
      if (below(2)) kind = pick(KINDS);
    }
    const [token, from, len, after = ''] = MAKERS[kind]();
    tokens.push({ kind, start: text.length, end: text.length + token.length, from: text.length + from, len });
    text += token + after;
  }
  return { text: text + pick(['', '', '\n', ' end', '"', '%22', '=', ',x']), tokens };
}

const inClear = (out, text, tk) => out.substr(tk.from, tk.len) === text.substr(tk.from, tk.len);

// The text with every token but the j-th made into a non-token of the same bytes' classes.
function alone(text, tokens, j) {
  let out = '';
  let at = 0;
  tokens.forEach((tk, i) => {
    let token = text.slice(tk.start, tk.end);
    if (i !== j) {
      token = tk.kind === 'url' ? token.replace('://', ':_/')
        : tk.kind === 's3' ? token.replace(/(signatur)e/i, '$1f')
        : { A: 'B', k: 'j', 1: '5', 2: '6', 3: '4', c: 'd', t: 'u', e: 'f', g: 'f', G: 'F' }[token[0]] + token.slice(1);
    }
    out += text.slice(at, tk.start) + token;
    at = tk.end;
  });
  return out + text.slice(at);
}

const LEFT = '!#$&()*%,.\\:;<=>?@[]^{|}~\'`" \f\n\r\t\v\x1c\x1d\x1e\x1f';
const RIGHT = LEFT.replace('=', '');
// The bytes after which a token at the start of the text lets the next of its pattern start.
const BLANK = ' \f\n\r\t\v\x1c\x1d\x1e\x1f\\';
const decoded = (s) => (/^%[0-9A-F]{2}$/.test(s) ? String.fromCharCode(parseInt(s.slice(1), 16)) : null);
// How the bytes between two tokens on one line read: one raw boundary byte, one percent-encoded, or else.
function joint(between, kind) {
  // a URL's scheme takes in the lower-case letters and digits before its "://",
  // so after an escape of digits it stands after a raw byte as well
  if (kind === 'url' && /^%[0-9]{2}$/.test(between)) return 'both';
  if (kind === 'url' && decoded(between) === null) between = between.replace(/[a-z0-9]*$/, '');
  if (between.length === 1 && RIGHT.includes(between) && between !== '\n') return 'raw';
  return RIGHT.includes(decoded(between)) && decoded(between) !== null ? 'percent' : 'other';
}

// Where the engine's match of a token ends: the signatures of JWTs and
// tickets go on over the letters, digits, "-" and "_" after them, a Nimbra
// cookie or token over "=" up to two, and a URL's host over lower-case
// letters, digits, "." and "-", back to the last place before a boundary byte.
const RUNS_ON = new Set(['jwt', 'qvrService', 'qvrUser']);
function matchEnd(text, tk) {
  if (RUNS_ON.has(tk.kind)) return tk.end + /^[\w-]*/.exec(text.slice(tk.end))[0].length;
  if (/^nimbra(Cookie|Token)$/.test(tk.kind)) {
    const padding = /=*$/.exec(text.slice(tk.start, tk.end))[0].length;
    return tk.end + Math.min(/^=*/.exec(text.slice(tk.end))[0].length, 2 - padding);
  }
  if (tk.kind !== 'url') return tk.end;
  const hostStart = text.indexOf('@', tk.from + tk.len) + 1;
  for (let end = tk.end + /^[a-z0-9.-]*/.exec(text.slice(tk.end))[0].length; end >= hostStart + 10; --end) {
    if (end === text.length || RIGHT.includes(text[end])) return end;
  }
  return tk.end;
}

// One call of `mask` as the model sees it, on `t`, the text that call
// receives (`text` as an earlier call left it, every byte it masked an "X";
// a line is read as the line after a line feed): whether the call matches
// token j (finds it, or, masked, it still has its pattern's shape) in the
// form after a raw or after a percent-encoded byte, or at the start of what
// is left of the text, and the text it gives back. Where a match ends, and
// so which byte it takes, is read in `t`: a URL's host that ran on into a
// token ends before it once that token is masked (with `asGiven`, read in
// `text`, as though no mask cut a match short). `pairs(j, whole)`: whether
// token j is found with no other token in the text, by one mask of the whole
// text or by the passes over its lines.
function modelCall(text, t, tokens, pairs, whole, asGiven) {
  const memo = new Map();
  const remember = (key, compute) => { if (!memo.has(key)) { memo.set(key, false); memo.set(key, compute()); } return memo.get(key); };
  const stop = tokens.map((tk) => matchEnd(asGiven ? text : t, tk));
  // The token that runs into token j, if any; the one before j that is not run into.
  const into = tokens.map((tk, j) => tokens.findIndex((a, i) => i < j && RUNS_ON.has(a.kind) && stop[i] > tk.start));
  const before = (j) => { let i = j - 1; while (i >= 0 && into[i] >= 0) i = into[i]; return i; };
  // In a line, the line feeds around it are the text's start and end.
  const lineFeed = (at) => !whole && t[at] === '\n';
  const ends = (at) => at === t.length || lineFeed(at);
  // Where a URL's scheme may start: it takes in up to 20 lower-case letters and digits.
  const schemeStart = (j) => {
    const { start } = tokens[j];
    const run = /[a-z0-9]*$/.exec(t.slice(0, start))[0].length;
    return run + t.indexOf('://', start) - start <= 20 ? start - run : start;
  };
  // Where the byte before token j that each form needs stands; null where there is none.
  const rawBefore = (j) => {
    const start = tokens[j].kind === 'url' ? schemeStart(j) : tokens[j].start;
    if (!whole && (start === 0 || t[start - 1] === '\n')) return start - 1;  // the line's own line feed
    return start > 0 && LEFT.includes(t[start - 1]) ? start - 1 : null;
  };
  const percentBefore = (j) => {
    const escapeBefore = (at) => (LEFT.includes(decoded(t.slice(at - 3, at)) ?? 'no') ? at - 3 : null);
    return escapeBefore(tokens[j].start) ?? (tokens[j].kind === 'url' ? escapeBefore(schemeStart(j)) : null);
  };
  const form = (j, f) => {
    const at = stop[j];
    return f === 'raw' ? rawBefore(j) !== null && (ends(at) || RIGHT.includes(t[at]))
      : percentBefore(j) !== null && (ends(at) || RIGHT.includes(decoded(t.slice(at, at + 3)) ?? 'no'));
  };
  const unchanged = (from, to) => t.slice(from, to) === text.slice(from, to);
  const lost = (j) => notFoundAgain(text, tokens[j]) && !unchanged(tokens[j].from, tokens[j].from + tokens[j].len);
  // Whether the token before token j, matched, took the byte before j that form f needs.
  const taken = (j, f) => {
    const i = before(j);
    if (i < 0 || tokens[i].kind !== tokens[j].kind) return false;
    if (tokens[j].kind === 'url' && /^[a-z0-9.-]*$/.test(t.slice(tokens[i].end, tokens[j].start))) return matched(i);
    const at = f === 'raw' ? rawBefore(j) : percentBefore(j);
    return at === stop[i] && !lineFeed(at) && matchedIn(i, f);
  };
  // An S3 signature needs no boundary byte, but a call finds one: the first
  // of its text (its line) whose key and value stand as written.
  const line = (at) => (whole ? 0 : text.slice(0, at).split('\n').length);
  const firstS3 = (j) => remember(`s3 ${line(tokens[j].start)}`, () => tokens.findIndex((tk, k) =>
    tk.kind === 's3' && line(tk.start) === line(tokens[j].start) && pairs(k, whole) && unchanged(tk.start, tk.from + tk.len)));
  const matchedIn = (j, f) => remember(`${j} ${f}`, () => (tokens[j].kind === 's3' ? f === 'raw' && firstS3(j) === j
    : pairs(j, whole) && form(j, f) && !lost(j) && !taken(j, f)));
  const matched = (j) => matchedIn(j, 'raw') || matchedIn(j, 'percent');
  // A call over the whole text finds a token at its start, then each token
  // of the pattern right after the byte that ended the one before, if
  // whitespace, a backslash or the end of the text follows it.
  const atStart = (j) => remember(`${j} start`, () => {
    const tk = tokens[j];
    if (!whole || tk.kind === 's3' || !pairs(j, true) || !(stop[j] === t.length || BLANK.includes(t[stop[j]])) || lost(j)) return false;
    if (tk.start === 0) return true;
    const i = before(j);
    return i >= 0 && tokens[i].kind === tk.kind && stop[i] + 1 === tk.start && atStart(i);
  });
  // The text the call gives back: each match masks its token, the run-on of a JWT or ticket with it.
  const output = () => {
    const out = [...t];
    tokens.forEach((tk, j) => {
      if (!matched(j) && !atStart(j)) return;
      const to = tk.kind === 'url' ? tk.from + tk.len : Math.max(tk.from + tk.len, stop[j]);
      out.fill('X', tk.from, to);
    });
    return out.join('');
  };
  return { whole, into, before, form, matchedIn, atStart, output };
}

// The model: the recipe's calls, each on the text the one before it left,
// as the recipe makes them (the whole text once, or until a call changes
// nothing for maskThoroughly; then each line after a line feed until a call
// changes nothing), and the text the last one gave back.
function model(text, tokens, pairs, thorough, asGiven = false) {
  const calls = [];
  let current = text;
  const step = (whole) => {
    const call = modelCall(text, current, tokens, pairs, whole, asGiven);
    calls.push(call);
    const out = call.output();
    const changed = out !== current;
    current = out;
    return changed;
  };
  if (!thorough) step(true);
  while (thorough && step(true));
  while (step(false));
  const masked = (j) => !inClear(current, text, tokens[j]);
  // In the text as given: the token that runs into token j, if any.
  const { into, before } = calls[0];
  // Why the second of two tokens of one pattern one boundary byte apart, each
  // found alone, is masked all the same; null for a token that is not such a second.
  const secondMasked = (j) => {
    const i = before(j), a = tokens[i], b = tokens[j];
    if (!a || into[j] >= 0 || a.kind !== b.kind || a.kind === 's3' || !(pairs(j, true) || pairs(j, false)) || !(pairs(i, true) || pairs(i, false))) return null;
    const f = joint(text.slice(a.stop, b.start), a.kind);
    if (f !== 'raw' && f !== 'percent') return null;
    if (a.start === 0) return 'the first starts the text';
    if (calls.some((call) => call.atStart(j))) return 'the second is found at the start of the text, after the byte that ended the first';
    if (notFoundAgain(text, a)) return `the first is not of its pattern's shape once masked (${a.kind})`;
    if (f === 'percent' && !calls[0].form(i, f)) return 'a raw byte stands before the first, a percent-encoded one between';
    if (calls.some((call) => !call.matchedIn(i, f) && pairs(j, call.whole))) {
      return text[a.start - 1] === '\n' ? 'the first starts a line after a line that ends in one' : 'a pass that finds the second alone misses the first';
    }
    return 'never: every pass that finds the second alone matches the first through the same kind of byte';
  };
  return { masked, secondMasked, runInto: (j) => into[j] >= 0 };
}

const texts = Number(process.argv[2] ?? 60000);
const counts = new Map();
const add = (key) => counts.set(key, (counts.get(key) ?? 0) + 1);
const disagreements = [];
let total = 0;
for (let n = 0; n < texts; ++n) {
  const { text, tokens } = makeText();
  for (const tk of tokens) tk.stop = matchEnd(text, tk);
  total += tokens.length;
  for (const [recipe, run] of Object.entries(RECIPES)) {
    const out = run(text);
    const solo = new Map();
    const once = (key, compute) => { if (!solo.has(key)) solo.set(key, compute()); return solo.get(key); };
    const foundAlone = (j) => once(j, () => !inClear(run(alone(text, tokens, j)), text, tokens[j]));
    const pairs = (j, whole) => once(`${j} ${whole}`, () => !inClear(whole ? veskler.mask(alone(text, tokens, j)).masked : maskLines(alone(text, tokens, j)), text, tokens[j]));
    const { masked, secondMasked, runInto } = model(text, tokens, pairs, recipe === 'maskThoroughly');
    tokens.forEach((tk, j) => {
      const clear = inClear(out, text, tk);
      const prev = tokens[j - 1];
      const between = prev ? text.slice(prev.end, tk.start) : '';
      const afterHost = tk.kind === 'url' && prev?.kind === 'url' && /^[a-z0-9.-]*$/.test(between);
      const s3RunInto = tk.kind === 's3' && runInto(j);
      const expected = foundAlone(j) && masked(j);
      const state = clear ? 'in clear' : 'masked';
      // A URL whose host runs on into the token after it, in clear only because an earlier call masked that token.
      const cut = () => tk.kind === 'url' && tokens[j + 1]?.start < tk.stop && model(text, tokens, pairs, recipe === 'maskThoroughly', true).masked(j);
      if (clear) {
        add(`${recipe}: in clear`);
        add(`${recipe}: in clear, ${!foundAlone(j) ? 'not found alone either'
          : s3RunInto ? 'an S3 signature whose key a JWT or ticket masked'
          : afterHost ? 'a URL right after the host of a URL before it'
          : cut() ? 'a URL whose host ran into a token that an earlier call masked'
          : 'taken by a token of its pattern one boundary byte before it'}`);
      }
      if (!foundAlone(j)) return;
      if (s3RunInto) add(`${recipe}: an S3 signature whose key a JWT or ticket runs into: ${state}`);
      if (expected === clear) {
        add(`${recipe}: MODEL DISAGREES`);
        if (disagreements.length < 20) disagreements.push(`${recipe}, the model says ${expected ? 'masked' : 'in clear'}: ${JSON.stringify(text.slice(Math.max(0, (prev ?? tk).start - 20), tk.end + 20))}`);
      }
      const why = secondMasked(j);
      if (why) add(`${recipe}: second of two of one pattern one boundary byte apart, masked when ${why}: ${state}`);
      if (afterHost) add(`${recipe}: a URL right after the host of a URL before it: ${state}`);
    });
  }
}
console.log(`${texts} texts, ${total} tokens (seed ${process.argv[3] ?? 1})`);
for (const key of [...counts.keys()].sort()) console.log(`${String(counts.get(key)).padStart(9)}  ${key}`);
for (const text of disagreements) console.log(`model disagrees: ${text}`);
process.exitCode = disagreements.length ? 1 : 0;
