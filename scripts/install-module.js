#!/usr/bin/env node
// The npm install step: builds the native module alone, in Release, with
// CMake, into build/Release/veskler.node. It installs nothing itself: when a
// tool or a system library is missing it stops and names the Debian packages
// to install. Node-API headers and node-addon-api come from npm (this
// package's dependencies), so nothing is downloaded here.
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
];

function succeeds(command, args) {
  const result = spawnSync(command, args, { stdio: 'ignore' });
  return !result.error && result.status === 0;
}

function missingPackages() {
  if (succeeds('dpkg-query', ['--version'])) {
    return NEEDS.filter(({ pkg }) => {
      const result = spawnSync('dpkg-query', ['-W', '-f=${Status}', pkg], { encoding: 'utf8' });
      return !(result.status === 0 && result.stdout.includes('install ok installed'));
    }).map(({ pkg }) => pkg);
  }
  return NEEDS.filter(({ command, pkgConfig, file }) => {
    if (command) {
      return !succeeds('sh', ['-c', `command -v ${command}`]);
    }
    return pkgConfig ? !succeeds('pkg-config', ['--exists', pkgConfig]) : !fs.existsSync(file);
  }).map(({ pkg }) => pkg);
}

function fail(message) {
  console.error(`veskler: ${message}`);
  process.exit(1);
}

function run(command, args) {
  const result = spawnSync(command, args, { stdio: 'inherit' });
  if (result.error || result.status !== 0) {
    fail(`${command} ${args.join(' ')} failed${result.error ? `: ${result.error.message}` : ''}`);
  }
}

// The folder of an npm package as Node resolves it from this package.
function packageDir(name) {
  try {
    return path.dirname(require.resolve(`${name}/package.json`, { paths: [root] }));
  } catch {
    return fail(`the npm package ${name} is missing; install this package with npm, which brings it`);
  }
}

const missing = missingPackages();
if (missing.length > 0) {
  fail(
    `cannot build the native module: missing ${missing.join(', ')}.\n` +
      `Install them, then run npm install again:\n  sudo apt-get install ${missing.join(' ')}`,
  );
}

const jobs = process.env.VESKLER_BUILD_JOBS || String(os.availableParallelism ? os.availableParallelism() : os.cpus().length);
run('cmake', [
  '-S', root,
  '-B', buildDir,
  '-DCMAKE_BUILD_TYPE=Release',
  '-DVESKLER_BUILD_TESTS=OFF',
  '-DVESKLER_BUILD_BENCHMARKS=OFF',
  `-DVESKLER_NODE_ADDON_API_DIR=${packageDir('node-addon-api')}`,
  `-DVESKLER_NODE_API_HEADERS_DIR=${path.join(packageDir('node-api-headers'), 'include')}`,
]);
run('cmake', ['--build', buildDir, '--target', 'veskler_node', '-j', jobs]);
