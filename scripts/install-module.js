#!/usr/bin/env node
// The npm install step: builds the native module alone, in Release, with
// CMake, into build/Release/veskler.node. It installs no Debian package: when
// a tool or a system library is missing, or a tool is not on PATH, it stops
// and names the Debian packages. Node-API headers and node-addon-api come from
// npm (this package's dependencies, which npm installs first, except into a
// linked checkout: there they come from the checkout's lock file through
// npm ci), so the build itself downloads nothing.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const buildDir = path.join(root, 'build', 'Release');

// What the module's build needs from Debian, and how to tell it is there
// where dpkg is not.
const NEEDS = [
  { pkg: 'cmake', command: 'cmake' },
  { pkg: 'g++', command: 'c++' },
  { pkg: 'make', command: 'make' },
  { pkg: 'pkg-config', command: 'pkg-config' },
  { pkg: 'protobuf-compiler', command: 'protoc' },
  { pkg: 'libprotobuf-dev', pkgConfig: 'protobuf' },
  { pkg: 'libre2-dev', pkgConfig: 're2' },
  { pkg: 'libhyperscan-dev', pkgConfig: 'libhs' },
  { pkg: 'zlib1g-dev', pkgConfig: 'zlib' },
  { pkg: 'libcrcutil-dev', pkgConfig: 'libcrcutil' },
  { pkg: 'libbz2-dev', file: '/usr/include/bzlib.h' },
  { pkg: 'libbrotli-dev', pkgConfig: 'libbrotlienc' },
  { pkg: 'liblz4-dev', pkgConfig: 'liblz4' },
  { pkg: 'libsnappy-dev', file: '/usr/include/snappy.h' },
  { pkg: 'libzstd-dev', pkgConfig: 'libzstd' },
  { pkg: 'lzma-dev', file: '/usr/include/lzma/LzmaEnc.c' },
  { pkg: 'rapidjson-dev', file: '/usr/include/rapidjson/reader.h' },
  { pkg: 'libssl-dev', pkgConfig: 'openssl' },
];

function succeeds(command, args) {
  const result = spawnSync(command, args, { stdio: 'ignore' });
  return !result.error && result.status === 0;
}

function onPath(command) {
  return succeeds('/bin/sh', ['-c', 'command -v "$0"', command]);
}

function installed(pkg) {
  const result = spawnSync('dpkg-query', ['-W', '-f=${Status}', pkg], { encoding: 'utf8' });
  return !result.error && result.status === 0 && result.stdout.includes('install ok installed');
}

// What the build lacks: packages that are not installed, and commands that
// are not on PATH although their package is. Without dpkg, a package is
// missing when its command, pkg-config module or file is.
function missingNeeds() {
  const dpkg = onPath('dpkg-query');
  const packages = [];
  const commands = [];
  for (const need of NEEDS) {
    const { pkg, command, pkgConfig, file } = need;
    if (dpkg ? !installed(pkg) :
      command ? !onPath(command) : pkgConfig ? !succeeds('pkg-config', ['--exists', pkgConfig]) : !fs.existsSync(file)) {
      packages.push(pkg);
    } else if (command && !onPath(command)) {
      commands.push(need);
    }
  }
  return { packages, commands };
}

function fail(message) {
  console.error(`veskler: ${message}`);
  process.exit(1);
}

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { stdio: 'inherit', ...options });
  if (result.error && result.error.code === 'ENOENT') {
    const need = NEEDS.find((candidate) => candidate.command === command);
    fail(`the command ${command} is not on PATH${need ? ` (Debian package ${need.pkg})` : ''}`);
  }
  if (result.error || result.status !== 0) {
    fail(`${command} ${args.join(' ')} failed${result.error ? `: ${result.error.message}` : ''}`);
  }
}

// The folder of an npm package as Node resolves it from this package, or null.
function packageDir(name) {
  try {
    return path.dirname(require.resolve(`${name}/package.json`, { paths: [root] }));
  } catch {
    return null;
  }
}

// npm installs a local folder (npm install /path/to/checkout) as a link and
// runs this script in it without installing the folder's own dependencies:
// a checkout then installs them from its lock file, as npm ci would in it.
function installFromLock() {
  if (!fs.existsSync(path.join(root, 'package-lock.json'))) {
    return;
  }
  console.log('veskler: installing the npm packages of the build into this folder from its package-lock.json');
  const env = { ...process.env };
  delete env.npm_config_local_prefix;  // the project that installs this package
  const npmArgs = ['ci', '--prefix', root, '--omit=dev', '--ignore-scripts', '--no-audit', '--no-fund'];
  if (process.env.npm_execpath) {
    run(process.execPath, [process.env.npm_execpath, ...npmArgs], { env });
  } else {
    run('npm', npmArgs, { env });
  }
}

// The number of build jobs: VESKLER_BUILD_JOBS when set, else one per core
// that the process may use.
function buildJobs() {
  const asked = process.env.VESKLER_BUILD_JOBS;
  if (asked === undefined || asked === '') {
    return String(os.availableParallelism ? os.availableParallelism() : os.cpus().length);
  }
  if (!/^0*[1-9][0-9]*$/.test(asked)) {
    fail(`VESKLER_BUILD_JOBS is "${asked}": it must be a whole number of build jobs, 1 or more, or unset ` +
         'for one per core');
  }
  return asked.replace(/^0+/, '');
}
const jobs = buildJobs();

const missing = missingNeeds();
if (missing.packages.length > 0 || missing.commands.length > 0) {
  const problems = [];
  if (missing.packages.length > 0) {
    const them = missing.packages.length > 1 ? 'them' : 'it';
    problems.push(`missing ${missing.packages.join(', ')}. Install ${them}:\n  sudo apt-get install ${missing.packages.join(' ')}`);
  }
  for (const { command, pkg } of missing.commands) {
    problems.push(`the command ${command} is not on PATH, although its Debian package ${pkg} is installed: ` +
                  'put its folder on PATH.');
  }
  fail(`cannot build the native module: ${problems.join('\n')}\nThen run npm install again.`);
}

const DEPENDENCIES = ['node-addon-api', 'node-api-headers'];
if (DEPENDENCIES.some((name) => !packageDir(name))) {
  installFromLock();
}
const [addonApi, apiHeaders] = DEPENDENCIES.map((name) =>
  packageDir(name) || fail(`the npm package ${name} is missing; install this package with npm, which brings it`));

// The deepest folder that holds all of `folders`.
function commonFolder(folders) {
  const parts = folders.map((folder) => path.resolve(folder).split(path.sep));
  let common = 0;
  while (common < parts[0].length && parts.every((other) => other[common] === parts[0][common])) {
    ++common;
  }
  return parts[0].slice(0, common).join(path.sep) || path.sep;
}

// Where ccache compiles (CMake puts it before the compiler when the machine
// has it), paths under the package and its two npm dependencies (beside it
// in a project's node_modules) are hashed relative to the build folder, as
// the checkout's scripts have them: an install in another folder reuses what
// an earlier one compiled. A caller's own settings stay.
const base = commonFolder([root, addonApi, apiHeaders]);
const buildEnv = { CCACHE_BASEDIR: base === path.sep ? root : base, CCACHE_NOHASHDIR: '1', ...process.env };
run('cmake', [
  '-S', root,
  '-B', buildDir,
  '-DCMAKE_BUILD_TYPE=Release',
  '-DVESKLER_BUILD_TESTS=OFF',
  '-DVESKLER_BUILD_BENCHMARKS=OFF',
  // Warnings are errors only where asked (the test command's package test).
  `-DVESKLER_WERROR=${process.env.VESKLER_WERROR === 'ON' ? 'ON' : 'OFF'}`,
  `-DVESKLER_NODE_ADDON_API_DIR=${addonApi}`,
  `-DVESKLER_NODE_API_HEADERS_DIR=${path.join(apiHeaders, 'include')}`,
], { env: buildEnv });
run('cmake', ['--build', buildDir, '--target', 'veskler_node', '-j', jobs], { env: buildEnv });
