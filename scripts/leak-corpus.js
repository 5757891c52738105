#!/usr/bin/env node
// Measures the README's list of where `mask` leaves a secret in clear: random
// texts of real-looking tokens of every kind (S3 keys and URLs of forms and
// shapes that the engine does not look for among them), joined by boundary
// bytes (raw and percent-encoded), line ends, words and bytes that are no
// boundary, go through the README's two recipes (maskLines after one mask of
// the whole text, and maskThoroughly). A model of the README's rules, kept
// here apart from the engine, gives every token the state that one mask of
// the whole text (the first call of both recipes) and each recipe should
// leave it in: it replays the calls, each on the text that the call before
// it left, and reads each rule in that text:
// - a token is matched after a boundary byte with one after it that pairs
//   (raw before it: a raw one but "=", an escape or the end; an escape
//   before it: an escape but %3D, or the end; a line's ends, in a call over
//   a line), or at the start of the whole text with whitespace, a backslash
//   or the end after it, and so is a token of its pattern right after that
//   byte; a match takes the byte (or escape) after it in its form, which
//   then does not stand before the next token of its pattern;
// - JWT and ticket signatures run on over letters, digits, "-" and "_", a
//   Nimbra cookie or token over "=" up to two;
// - a URL's scheme runs back over the lower-case letters and digits before
//   its "://", 3 to 20 of them, to a raw boundary byte (the "%" of an escape
//   among them: the escape's digits are then the scheme's) or to an escape;
//   its user and password have the pattern's lengths and bytes; its host
//   runs on over lower-case letters, digits, "." and "-" to the last place,
//   10 bytes in at least, before a boundary byte (so it ends before a token
//   masked by an earlier call);
// - a call finds one S3 signature, the first whose key, separator and
//   signature are of a form it looks for (on one line, in a call over a line);
// - once masked, a glptt- token, a generated password or a Nimbra cookie or
//   token ending in "=" no longer has its pattern's shape; other tokens keep
//   it, and take the byte after them again.
// The engine is asked for nothing but the calls' results on each text: the
// tokens made here pass their kinds' own checks (checksums, decoded headers)
// by construction, which the model takes as given. It prints the counts, each
// token left in clear put down to a rule (first: not found by the model even
// with every other token of the text made a non-token, and why), every token
// whose state the model and the module disagree on (the exit status is then
// 1), and why the second of two tokens of one pattern one boundary byte apart
// was masked all the same.
//
//   node scripts/leak-corpus.js [TEXTS [SEED]]   (60000 texts, seed 1)
//
// once the module is built (scripts/mask-sample.sh).

'use strict';

const path = require('node:path');
const veskler = require(path.join(__dirname, '..'));

// The recipes, as the README defines them, each from the text that one mask
// of the whole text gives (maskUntilSame of that text is maskUntilSame of
// the text given).
const maskUntilSame = (text) => { let t = text; for (let m = veskler.mask(t).masked; m !== t; m = veskler.mask(t).masked) t = m; return t; };
const maskLines = (text) => text.split('\n').map((line) => maskUntilSame(`\n${line}`).slice(1)).join('\n');
const RECIPES = { maskLines: (first) => maskLines(first), maskThoroughly: (first) => maskLines(maskUntilSame(first)) };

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

// S3 keys with their separators, the signature's alphabet and what follows
// it: the forms found, then forms not looked for.
const S3_FORMS = [
  ['X-Amz-Signature=', LOWER + DIGITS, ''], ['x-amz-signature: ', LOWER + DIGITS, ''], ['X-Amz-Signature ', LOWER + DIGITS, ''],
  ['"X-Amz-Signature": "', LOWER + DIGITS, '"'], ["'x-amz-signature'='", LOWER + DIGITS, "'"], ['X-Amz-Signature\\=', LOWER + DIGITS, ''],
  ['%22X-Amz-Signature%22%3A%22', LOWER + DIGITS, '%22'], ['"X-Amz-Signature" =>\n  "', LOWER + DIGITS, '"'],
  ['X-Amz-Signature%3D', LOWER + DIGITS, ''], ['x-amz-signature:', LOWER + DIGITS, ''], ['X-Amz-Signature  ', LOWER + DIGITS, ''],
  ['X-Amz-Signature = ', LOWER + DIGITS, ''], ['X-Amz-Signature=', DIGITS + 'ABCDEF', ''],
];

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
  s3: () => { const [key, alphabet, after] = pick(S3_FORMS); return [key + chars(alphabet, 64), key.length, 64, after]; },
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
    const head = `${pick(['postgres', 'redis', 'mysql', 'amqp', 'https', 'mongodb', 'ftp', 'ws'])}://${chars(`${WORD}-`, 3 + below(12))}:`;
    const password = chars(`${ALNUM}!#$^&*()_+-=.,;~[]{}`, 6 + below(20));
    const host = `${chars(LOWER + DIGITS, 2 + below(8))}.${pick(['example.com', 'internal', 'svc.cluster.local', 'corp.example.org', 'io'])}`;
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
const among = (set, c) => typeof c === 'string' && c.length === 1 && set.includes(c);
// How the bytes between two tokens on one line read: one raw boundary byte, one percent-encoded, or else.
function joint(between, kind) {
  // a URL's scheme takes in the lower-case letters and digits before its "://",
  // so after an escape of digits it stands after a raw byte as well
  if (kind === 'url' && /^%[0-9]{2}$/.test(between)) return 'both';
  if (kind === 'url' && decoded(between) === null) between = between.replace(/[a-z0-9]*$/, '');
  if (between.length === 1 && among(RIGHT, between) && between !== '\n') return 'raw';
  return among(RIGHT, decoded(between)) ? 'percent' : 'other';
}

// A URL's scheme: the lower-case letters and digits right before its "://",
// from `from` to `to`; the pattern takes 3 to 20 of them.
function schemeRun(t, tk) {
  const to = t.indexOf('://', tk.start);
  let from = to;
  while (from > 0 && /[a-z0-9]/.test(t[from - 1])) --from;
  return { from, to };
}
const schemeFits = (from, to) => to - from >= 3 && to - from <= 20;
// A URL's user and password as its pattern takes them: 3 to 20 letters,
// digits, "_" or "-"; 4 to 41 bytes, the first not "$", the others not ":",
// "@", "/" or whitespace.
function urlShape(t, tk) {
  const user = t.slice(t.indexOf('://', tk.start) + 3, tk.from - 1);
  return /^[\w-]{3,20}$/.test(user) && /^[^$][^:@/ \t\n\f\r]{3,40}$/.test(t.slice(tk.from, tk.from + tk.len));
}
// An S3 key with its separator and signature as the engine looks for them:
// "X-Amz-Signature" in any case; "=" or "\=", one blank, or ": " after any
// whitespace; or a quote (", ' or %22, each after any backslashes) on either
// side of ":", "%3A", "=" or "=>", with any whitespace around it; then 64
// lower-case letters and digits. A call over a line sees only what stands on it.
const SPACE = '[ \\t\\n\\f\\r]';
const S3_SEPARATOR = new RegExp(`^(?:=|\\\\=| |${SPACE}*: |${['"', "'", '%22'].map((q) => `\\\\*${q}${SPACE}*(?::|%3[Aa]|=>?)${SPACE}*\\\\*${q}`).join('|')})$`);
function s3Form(t, tk, whole) {
  const key = tk.start + t.slice(tk.start, tk.from).search(/x-amz-signature/i);
  return key >= tk.start && S3_SEPARATOR.test(t.slice(key + 15, tk.from)) && /^[0-9a-z]{64}$/.test(t.slice(tk.from, tk.from + tk.len))
    && (whole || !t.slice(key, tk.from).includes('\n'));
}

// Where the engine's match of a token ends in `t`: the signatures of JWTs and
// tickets go on over the letters, digits, "-" and "_" after them, a Nimbra
// cookie or token over "=" up to two, and a URL's host over lower-case
// letters, digits, "." and "-", back to the last place, 10 bytes into the
// host at least, before a boundary byte or the end; null for a URL whose
// host has no such place.
const RUNS_ON = new Set(['jwt', 'qvrService', 'qvrUser']);
function matchEnd(t, tk) {
  if (RUNS_ON.has(tk.kind)) return tk.end + /^[\w-]*/.exec(t.slice(tk.end))[0].length;
  if (/^nimbra(Cookie|Token)$/.test(tk.kind)) {
    const padding = /=*$/.exec(t.slice(tk.start, tk.end))[0].length;
    return tk.end + Math.min(/^=*/.exec(t.slice(tk.end))[0].length, 2 - padding);
  }
  if (tk.kind !== 'url') return tk.end;
  const hostStart = t.indexOf('@', tk.from + tk.len) + 1;
  for (let end = tk.end + /^[a-z0-9.-]*/.exec(t.slice(tk.end))[0].length; end >= hostStart + 10; --end) {
    if (end === t.length || among(RIGHT, t[end])) return end;
  }
  return null;
}

// One call of `mask` as the model sees it, on `t`, the text that call
// receives (`text` as an earlier call left it, every byte it masked an "X";
// a line is read as the line after a line feed): whether the call matches
// token j (finds it, or, masked, it still has its pattern's shape) in the
// form after a raw or after a percent-encoded byte, or at the start of what
// is left of the text, and the text it gives back. Everything is read in
// `t`: the bytes around a token, a URL's scheme, where a match ends (a URL's
// host that ran on into a token ends before it once that token is masked;
// with `asGiven`, ends are read in `text`, as though no mask cut a match
// short) and whether an S3 key, separator and signature are of a form the
// call looks for.
function modelCall(text, t, tokens, whole, asGiven) {
  const memo = new Map();
  const remember = (key, compute) => { if (!memo.has(key)) { memo.set(key, false); memo.set(key, compute()); } return memo.get(key); };
  const stop = tokens.map((tk) => matchEnd(asGiven ? text : t, tk));
  // The token that runs into token j, if any; the one before j that is not run into.
  const into = tokens.map((tk, j) => tokens.findIndex((a, i) => i < j && RUNS_ON.has(a.kind) && stop[i] > tk.start));
  const before = (j) => { let i = j - 1; while (i >= 0 && into[i] >= 0) i = into[i]; return i; };
  // In a line, the line feeds around it are the text's start and end.
  const lineFeed = (at) => !whole && t[at] === '\n';
  const ends = (at) => at === t.length || lineFeed(at);
  const scheme = tokens.map((tk) => (tk.kind === 'url' ? schemeRun(t, tk) : null));
  const shaped = tokens.map((tk) => tk.kind !== 'url' || urlShape(t, tk));
  // Where token j's match starts after a raw byte or at the start: a URL's
  // scheme takes in the lower-case letters and digits before it, so it
  // starts where they do (nowhere when they are not 3 to 20).
  const startOf = (j) => {
    const s = scheme[j];
    return !s ? tokens[j].start : schemeFits(s.from, s.to) ? s.from : null;
  };
  // Where the byte before token j that each form needs stands; null where there is none.
  const rawBefore = (j) => {
    const start = startOf(j);
    if (start === null) return null;
    if (!whole && (start === 0 || t[start - 1] === '\n')) return start - 1;  // the line's own line feed
    return start > 0 && among(LEFT, t[start - 1]) ? start - 1 : null;
  };
  const escapeAt = (at) => at >= 0 && among(LEFT, decoded(t.slice(at, at + 3)));
  // After an escape a URL's scheme starts right after it, and the escape may
  // end in digits that the raw form reads as the scheme's (`%20redis://`).
  const percentBefore = (j) => {
    const s = scheme[j];
    if (!s) return escapeAt(tokens[j].start - 3) ? tokens[j].start - 3 : null;
    for (let at = s.from - 3; at < s.from; ++at) if (escapeAt(at) && schemeFits(at + 3, s.to)) return at;
    return null;
  };
  const form = (j, f) => {
    const at = stop[j];
    if (at === null || !shaped[j]) return false;
    return f === 'raw' ? rawBefore(j) !== null && (ends(at) || among(RIGHT, t[at]))
      : percentBefore(j) !== null && (ends(at) || among(RIGHT, decoded(t.slice(at, at + 3))));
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
  // of its text (its line) in a form it looks for.
  const line = (at) => (whole ? 0 : text.slice(0, at).split('\n').length);
  const firstS3 = (j) => remember(`s3 ${line(tokens[j].start)}`, () => tokens.findIndex((tk) =>
    tk.kind === 's3' && line(tk.start) === line(tokens[j].start) && s3Form(t, tk, whole)));
  const matchedIn = (j, f) => remember(`${j} ${f}`, () => (tokens[j].kind === 's3' ? f === 'raw' && firstS3(j) === j
    : form(j, f) && !lost(j) && !taken(j, f)));
  const matched = (j) => matchedIn(j, 'raw') || matchedIn(j, 'percent');
  // A call over the whole text finds a token at its start, then each token
  // of the pattern right after the byte that ended the one before, if
  // whitespace, a backslash or the end of the text follows it.
  const atStart = (j) => remember(`${j} start`, () => {
    const tk = tokens[j], at = stop[j], start = startOf(j);
    if (!whole || tk.kind === 's3' || at === null || start === null || !shaped[j] || !(at === t.length || among(BLANK, t[at])) || lost(j)) return false;
    if (start === 0) return true;
    const i = before(j);
    return i >= 0 && tokens[i].kind === tk.kind && stop[i] + 1 === start && atStart(i);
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
  return { whole, into, before, rawBefore, percentBefore, startOf, form, matchedIn, atStart, output };
}

// The model: the recipe's calls, each on the text the one before it left,
// as the recipe makes them (the whole text once, or until a call changes
// nothing for maskThoroughly; then each line after a line feed until a call
// changes nothing), and the text the last one gave back. `lone(j, whole)`:
// whether the model finds token j with no other token in the text, in a
// call over the whole text or over its line.
function model(text, tokens, thorough, lone, asGiven = false) {
  const calls = [];
  let current = text;
  const step = (whole) => {
    const call = modelCall(text, current, tokens, whole, asGiven);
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
  const foundAlone = (j) => lone(j, true) || lone(j, false);
  // Why the second of two tokens of one pattern one boundary byte apart, each
  // found alone, is masked all the same; null for a token that is not such a second.
  const secondMasked = (j) => {
    const i = before(j), a = tokens[i], b = tokens[j];
    if (!a || into[j] >= 0 || a.kind !== b.kind || a.kind === 's3' || !foundAlone(j) || !foundAlone(i)) return null;
    const f = joint(text.slice(a.stop, b.start), a.kind);
    if (f !== 'raw' && f !== 'percent') return null;
    if (a.start === 0) return 'the first starts the text';
    if (calls.some((call) => call.atStart(j))) return 'the second is found at the start of the text, after the byte that ended the first';
    if (notFoundAgain(text, a)) return `the first is not of its pattern's shape once masked (${a.kind})`;
    if (f === 'percent' && !calls[0].form(i, f)) return 'a raw byte stands before the first, a percent-encoded one between';
    if (calls.some((call) => !call.matchedIn(i, f) && lone(j, call.whole))) {
      return text[a.start - 1] === '\n' ? 'the first starts a line after a line that ends in one' : 'a pass that finds the second alone misses the first';
    }
    return 'never: every pass that finds the second alone matches the first through the same kind of byte';
  };
  return { masked, secondMasked, runInto: (j) => into[j] >= 0 };
}

// Why the model does not find token j alone in `a`, the text with every other token made a non-token.
function whyNotAlone(a, tk) {
  if (tk.kind === 's3') return 'an S3 signature in a form not looked for';
  const inLine = modelCall(a, a, [tk], false, false);
  if (tk.kind === 'url' && (inLine.startOf(0) === null || !urlShape(a, tk) || matchEnd(a, tk) === null)) return 'a URL password in a URL of another shape';
  if (inLine.rawBefore(0) === null && inLine.percentBefore(0) === null) return 'no boundary byte before it';
  return 'the byte after it does not pair with the one before';
}

const texts = Number(process.argv[2] ?? 60000);
const counts = new Map();
const add = (key) => counts.set(key, (counts.get(key) ?? 0) + 1);
const disagreements = [];
const disagree = (what, text, tokens, j, clear) => {
  add(`${what}: MODEL DISAGREES`);
  const tk = tokens[j], from = (tokens[j - 1] ?? tk).start;
  if (disagreements.length < 20) disagreements.push(`${what}, the model says ${clear ? 'masked' : 'in clear'}: ${JSON.stringify(text.slice(Math.max(0, from - 20), tk.end + 20))}`);
};
let total = 0;
for (let n = 0; n < texts; ++n) {
  const { text, tokens } = makeText();
  for (const tk of tokens) tk.stop = matchEnd(text, tk);
  total += tokens.length;
  // The model of each token with no other token in the text: the same for both recipes.
  const solo = new Map();
  const once = (key, compute) => { if (!solo.has(key)) solo.set(key, compute()); return solo.get(key); };
  const aloneText = (j) => once(`text ${j}`, () => alone(text, tokens, j));
  const lone = (j, whole) => once(`${j} ${whole}`, () => {
    const call = modelCall(aloneText(j), aloneText(j), [tokens[j]], whole, false);
    return call.matchedIn(0, 'raw') || call.matchedIn(0, 'percent') || call.atStart(0);
  });
  const foundAlone = (j) => lone(j, true) || lone(j, false);
  // One mask of the whole text, the first call of both recipes.
  const first = veskler.mask(text).masked;
  const firstModelled = modelCall(text, text, tokens, true, false).output();
  tokens.forEach((tk, j) => {
    const clear = inClear(first, text, tk);
    if (clear) add('mask: in clear');
    if (inClear(firstModelled, text, tk) !== clear) disagree('mask', text, tokens, j, clear);
  });
  for (const [recipe, run] of Object.entries(RECIPES)) {
    const out = run(first);
    const thorough = recipe === 'maskThoroughly';
    const { masked, secondMasked, runInto } = model(text, tokens, thorough, lone);
    tokens.forEach((tk, j) => {
      const clear = inClear(out, text, tk);
      const state = clear ? 'in clear' : 'masked';
      const prev = tokens[j - 1];
      if (masked(j) === clear) disagree(recipe, text, tokens, j, clear);
      const between = prev ? text.slice(prev.end, tk.start) : '';
      const afterHost = tk.kind === 'url' && prev?.kind === 'url' && /^[a-z0-9.-]*$/.test(between);
      const s3RunInto = tk.kind === 's3' && runInto(j);
      // A URL whose host runs on into the token after it, in clear only because an earlier call masked that token.
      const cut = () => tk.kind === 'url' && tokens[j + 1]?.start < tk.stop && model(text, tokens, thorough, lone, true).masked(j);
      if (clear) {
        add(`${recipe}: in clear`);
        add(`${recipe}: in clear, ${!foundAlone(j) ? `not found alone either: ${whyNotAlone(aloneText(j), tk)}`
          : s3RunInto ? 'an S3 signature whose key a JWT or ticket masked'
          : afterHost ? 'a URL right after the host of a URL before it'
          : tk.kind === 's3' ? 'a further S3 signature whose key and value stand on two lines'
          : cut() ? 'a URL whose host ran into a token that an earlier call masked'
          : 'taken by a token of its pattern one boundary byte before it'}`);
      }
      if (!foundAlone(j)) return;
      if (s3RunInto) add(`${recipe}: an S3 signature whose key a JWT or ticket runs into: ${state}`);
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
