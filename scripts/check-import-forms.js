#!/usr/bin/env node
// Checks that the package's type declarations describe what its two entry
// points export: every way of importing it, from an ES module and from a
// CommonJS one, is compiled with tsc --strict (module and module resolution
// "nodenext") and run with Node, and the compiler must accept exactly the
// forms that run.
//
//   node scripts/check-import-forms.js APP   (APP: a folder where veskler is installed)

'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const app = path.resolve(process.argv[2] || '');
if (!process.argv[2] || !fs.existsSync(path.join(app, 'node_modules', 'veskler'))) {
  console.error('usage: node scripts/check-import-forms.js APP (a folder where veskler is installed)');
  process.exit(2);
}
let tsc;
try {
  tsc = require.resolve('typescript/bin/tsc', { paths: [path.join(__dirname, '..')] });
} catch {
  console.error('check-import-forms: typescript is missing: run npm ci in the checkout');
  process.exit(2);
}

const TOKEN = 'glpat-Ab3dE-gH1jK_mN0pQrSt';
const EXPECTED = `Gitlab 6|token=glpat-${'X'.repeat(20)}`;
// Uses `search` and `mask` through the declared types.
const BODY = `
  const text: string = 'token=${TOKEN}';
  const found: string[] = search(text).secrets.map((s) => s.typeName + ' ' + s.secretPos.from);
  console.log(found.join(',') + '|' + mask(text).masked);`;

// File name (its extension makes it an ES or a CommonJS module) and source.
const FORMS = {
  'named.mts': `import { search, mask } from 'veskler';${BODY}`,
  'namespace.mts': `import * as veskler from 'veskler';\nconst { search, mask } = veskler;${BODY}`,
  'default.mts': `import veskler from 'veskler';\nconst { search, mask } = veskler;${BODY}`,
  'default-and-named.mts': `import veskler, { search } from 'veskler';\nconst { mask } = veskler;${BODY}`,
  'dynamic.mts': `const { search, mask } = await import('veskler');${BODY}`,
  'dynamic-default.mts': `const { search, mask } = (await import('veskler')).default;${BODY}`,
  'types.mts': `
    import type { Finding, MaskResult, SearchResult, SecretTypeName, Span } from 'veskler';
    import { search, mask } from 'veskler';
    const result: MaskResult = mask('token=${TOKEN}');
    const searched: SearchResult = search('token=${TOKEN}');
    const first: Finding = result.secrets[0];
    const name: SecretTypeName = first.typeName;
    const span: Span = first.secretPos;
    console.log(name + ' ' + span.from + '|' + result.masked + (searched.secrets.length === 1 ? '' : '!'));`,
  'import-require.cts': `import veskler = require('veskler');\nconst { search, mask } = veskler;${BODY}`,
  'named.cts': `import { search, mask } from 'veskler';${BODY}`,
  'namespace.cts': `import * as veskler from 'veskler';\nconst { search, mask } = veskler;${BODY}`,
  'default.cts': `import veskler from 'veskler';\nconst { search, mask } = veskler;${BODY}`,
  'dynamic.cts': `import('veskler').then(({ search, mask }) => {${BODY}\n});`,
  'dynamic-default.cts': `import('veskler').then(({ default: { search, mask } }) => {${BODY}\n});`,
};

const dir = fs.mkdtempSync(path.join(app, 'import-forms-'));
try {
  for (const [name, source] of Object.entries(FORMS)) {
    fs.writeFileSync(path.join(dir, name), `${source.trim()}\n`);
  }
  fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({
    compilerOptions: {
      strict: true, module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022', types: [], outDir: 'out',
    },
    include: ['*.mts', '*.cts'],
  }));

  // Errors name their file; every form is written out all the same.
  const compiled = spawnSync(process.execPath, [tsc, '-p', dir, '--pretty', 'false'], { encoding: 'utf8', timeout: 300000 });
  if (compiled.error) {
    throw compiled.error;
  }
  const errors = {};
  for (const line of compiled.stdout.split('\n')) {
    const match = line.match(/^(?:.*\/)?([\w-]+\.[mc]ts)\(\d+,\d+\): (error .*)$/);
    if (match) {
      (errors[match[1]] ??= []).push(match[2]);
    } else if (line.trim() && !line.startsWith(' ')) {
      throw new Error(`unexpected output of tsc: ${line}`);
    }
  }

  let mismatches = 0;
  for (const name of Object.keys(FORMS)) {
    const output = path.join(dir, 'out', name.replace(/ts$/, 'js'));
    const run = spawnSync(process.execPath, [output], { cwd: app, encoding: 'utf8', timeout: 60000 });
    const runs = run.status === 0 && run.stdout.trim() === EXPECTED;
    const accepted = !errors[name];
    const verdict = `${accepted ? 'accepted' : 'rejected'} by tsc, ${runs ? 'runs' : 'fails'} in Node`;
    console.log(`${accepted === runs ? 'ok  ' : 'FAIL'} ${name}: ${verdict}`);
    if (accepted !== runs) {
      ++mismatches;
      for (const error of errors[name] || []) {
        console.log(`       tsc: ${error}`);
      }
      const said = (run.stderr.split('\n').find((line) => /Error/.test(line)) || run.stdout).trim();
      console.log(`       node: exit ${run.status}: ${said}`);
    }
  }
  if (mismatches > 0) {
    console.error(`check-import-forms: the declarations differ from the entry points in ${mismatches} form(s)`);
    process.exitCode = 1;
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
