'use strict';

// The npm install step stops with the missing tool and its Debian package
// named, or with a wrong VESKLER_BUILD_JOBS named, before it builds anything.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const SCRIPT = path.join(__dirname, 'install-module.js');

// A folder for PATH holding every command the build needs but the ones left out.
function pathWithout(t, ...left) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veskler-path-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const command of ['dpkg-query', 'cmake', 'c++', 'make', 'pkg-config', 'protoc']) {
    const found = spawnSync('/bin/sh', ['-c', 'command -v "$0"', command], { encoding: 'utf8' }).stdout.trim();
    if (!left.includes(command) && found) {
      fs.symlinkSync(found, path.join(dir, command));
    }
  }
  return dir;
}

// The install step with PATH `dir` and the variables of `env` (undefined: unset).
function install(dir, env = {}, script = SCRIPT) {
  return spawnSync(process.execPath, [script],
    { env: { ...process.env, PATH: dir, ...env }, encoding: 'utf8', timeout: 60000 });
}

test('a command missing from PATH is named with its Debian package', (t) => {
  const child = install(pathWithout(t, 'cmake'));
  assert.equal(child.status, 1);
  assert.match(child.stderr, /^veskler: cannot build the native module: /);
  assert.match(child.stderr, /the command cmake is not on PATH, although its Debian package cmake is installed/);
  assert.doesNotMatch(child.stderr, /ENOENT/);
});

test('without dpkg, a command missing from PATH is a missing package', (t) => {
  const child = install(pathWithout(t, 'dpkg-query', 'cmake', 'c++'));
  assert.equal(child.status, 1);
  assert.match(child.stderr, /missing cmake, g\+\+(,|\.)/);
  assert.match(child.stderr, /sudo apt-get install cmake g\+\+/);
});

test('the build runs VESKLER_BUILD_JOBS jobs, by default one per available core', (t) => {
  // A cmake that only writes down its arguments.
  const dir = pathWithout(t, 'cmake');
  const log = path.join(dir, 'cmake.log');
  fs.writeFileSync(path.join(dir, 'cmake'), '#!/bin/sh\necho "$@" >> "$CMAKE_LOG"\n', { mode: 0o755 });
  for (const [jobs, expected] of [[undefined, String(os.availableParallelism())], ['3', '3'], ['04', '4']]) {
    fs.rmSync(log, { force: true });
    const child = install(dir, { CMAKE_LOG: log, VESKLER_BUILD_JOBS: jobs });
    assert.equal(child.status, 0, child.stderr);
    const build = fs.readFileSync(log, 'utf8').split('\n').find((line) => line.startsWith('--build'));
    assert.match(build, new RegExp(`--target veskler_node -j ${expected}$`));
  }
});

test('a VESKLER_BUILD_JOBS that is not a whole number of jobs, 1 or more, is refused by name', (t) => {
  const dir = pathWithout(t, 'cmake');
  const log = path.join(dir, 'cmake.log');
  fs.writeFileSync(path.join(dir, 'cmake'), '#!/bin/sh\necho "$@" >> "$CMAKE_LOG"\n', { mode: 0o755 });
  for (const jobs of ['0', '00', 'abc', '-2', '2.5', '4 ', '0x4']) {
    const child = install(dir, { CMAKE_LOG: log, VESKLER_BUILD_JOBS: jobs });
    assert.equal(child.status, 1, jobs);
    assert.equal(child.stderr, `veskler: VESKLER_BUILD_JOBS is "${jobs}": it must be a whole number of build jobs, ` +
                               '1 or more, or unset for one per core\n');
    assert.equal(fs.existsSync(log), false, `${jobs}: cmake ran`);
  }
});

test('the build hashes paths relative to the folder of the package and its dependencies for ccache', (t) => {
  const dir = pathWithout(t, 'cmake');
  const log = path.join(dir, 'cmake.log');
  fs.writeFileSync(path.join(dir, 'cmake'), '#!/bin/sh\necho "$CCACHE_BASEDIR $CCACHE_NOHASHDIR" >> "$CMAKE_LOG"\n',
                   { mode: 0o755 });
  // The package installed in a project, its dependencies beside it.
  const modules = path.join(dir, 'project', 'node_modules');
  fs.mkdirSync(path.join(modules, 'veskler', 'scripts'), { recursive: true });
  fs.copyFileSync(SCRIPT, path.join(modules, 'veskler', 'scripts', 'install-module.js'));
  for (const name of ['node-addon-api', 'node-api-headers']) {
    fs.mkdirSync(path.join(modules, name));
    fs.writeFileSync(path.join(modules, name, 'package.json'), JSON.stringify({ name }));
  }
  const checkout = path.join(__dirname, '..');
  for (const [script, env, expected] of [
    [SCRIPT, {}, `${checkout} 1`],
    [path.join(modules, 'veskler', 'scripts', 'install-module.js'), {}, `${modules} 1`],
    [SCRIPT, { CCACHE_BASEDIR: '/elsewhere', CCACHE_NOHASHDIR: '0' }, '/elsewhere 0'],
  ]) {
    fs.rmSync(log, { force: true });
    const child = install(dir, { CMAKE_LOG: log, CCACHE_BASEDIR: undefined, CCACHE_NOHASHDIR: undefined, ...env }, script);
    assert.equal(child.status, 0, child.stderr);
    assert.deepEqual(fs.readFileSync(log, 'utf8').trim().split('\n'), [expected, expected]);
  }
});
