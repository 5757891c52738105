#!/usr/bin/env bash
# Installs the package into empty folders the three ways a user does, its
# install script building the module each time: from a fresh clone (npm
# install /path/to/clone, which npm links without installing the clone's
# dependencies), from the tarball of npm pack, and by name from a registry (a
# local one serving that tarball and the dependencies' tarballs of the lock
# file) with --ignore-scripts, then npm rebuild. Each install is loaded with
# require and with import; in the tarball's every import form that tsc
# accepts is also run. Only the npm registry is reached (through npm's cache
# when it holds the packages), and no install may fetch Node headers. The
# three builds share their compiled objects through ccache, with each other
# and with the test command's normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

work=$(mktemp -d)
registry_pid=
cleanup() {
  if [ -n "$registry_pid" ]; then kill "$registry_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# ccache hashes the builds' paths relative to $work, where they are alike,
# and keeps its usual cache although the installs get a cache folder of their own.
export CCACHE_BASEDIR="$work"
if command -v ccache >/dev/null 2>&1; then
  CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
  export CCACHE_DIR
fi
export VESKLER_BUILD_JOBS="${JOBS:-$(nproc)}"
# The installs build as the test command's normal build does (build/Release,
# Release, warnings as errors, Ninja where it is installed), so the first
# takes the objects that build compiled from ccache as well.
export VESKLER_WERROR=ON
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null 2>&1; then
  export CMAKE_GENERATOR=Ninja
fi
mkdir "$work/xdg-cache"

# A fresh clone: the files git has, as they stand in this checkout.
mkdir "$work/clone"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
  if [ -e "$file" ]; then printf '%s\0' "$file"; fi
done | xargs -0 cp --parents -t "$work/clone"

tarball=$(npm pack --silent --pack-destination "$work")

mkdir "$work/registry"
cp "$work/$tarball" "$work/registry/"
for dep in node-addon-api node-api-headers; do
  version=$(node -p "require('./package-lock.json').packages['node_modules/$dep'].version")
  (cd "$work/registry" && npm pack --silent --prefer-offline "$dep@$version" >/dev/null)
done
python3 scripts/npm-registry.py "$work/registry" > "$work/registry.url" &
registry_pid=$!
for _ in $(seq 100); do
  if [ -s "$work/registry.url" ]; then break; fi
  sleep 0.1
done
registry=$(head -n 1 "$work/registry.url")

# install FOLDER NPM-INSTALL-ARGUMENTS...: an empty project in FOLDER that
# installs the package.
install() {
  local dir=$1
  shift
  mkdir "$dir"
  echo '{"name": "app", "version": "1.0.0", "private": true}' > "$dir/package.json"
  # node-gyp would put downloaded headers under the cache folder: it must stay empty.
  (cd "$dir" && XDG_CACHE_HOME="$work/xdg-cache" \
    timeout 1800 npm install --no-audit --no-fund --prefer-offline --foreground-scripts "$@")
}

token='glpat-Ab3dE-gH1jK_mN0pQrSt'
expected="Gitlab 6 26|token=glpat-$(printf 'X%.0s' {1..20})"
check='
  const found = search("token=" + TOKEN).secrets.map((s) => `${s.typeName} ${s.secretPos.from} ${s.secretPos.len}`);
  console.log(found.join(",") + "|" + mask("token=" + TOKEN).masked);'

# loads FOLDER: the package installed there, with require and with import.
loads() {
  local required imported
  required=$(cd "$1" && TOKEN="$token" node -e "const TOKEN = process.env.TOKEN; const { search, mask } = require('veskler'); $check")
  imported=$(cd "$1" && TOKEN="$token" node --input-type=module -e "const TOKEN = process.env.TOKEN; import { search, mask } from 'veskler'; $check")
  for got in "$required" "$imported"; do
    if [ "$got" != "$expected" ]; then
      echo "$1: expected: $expected"; echo "$1: got:      $got"; exit 1
    fi
  done
}

install "$work/from-clone" "$work/clone"
loads "$work/from-clone"
echo "package: installed from a clone, require and import work"

install "$work/from-tarball" "$work/$tarball"
loads "$work/from-tarball"
if find "$work/from-tarball/node_modules/veskler" -name '*_test.cpp' -o -name '*.test.js' | grep -q .; then
  echo "the package ships tests"; exit 1
fi
node scripts/check-import-forms.js "$work/from-tarball"
echo "package: installed from its tarball, require and import work, the declarations match the entry points"

# From the registry without its install script, as npm does with scripts it
# was not allowed to run: require names npm rebuild, which builds the module.
version=$(node -p "require('./package.json').version")
install "$work/from-registry" --ignore-scripts --registry "$registry/" --cache "$work/npm-cache" "veskler@$version"
if unbuilt=$(cd "$work/from-registry" && node -e "require('veskler')" 2>&1) ||
   ! grep -q 'run npm rebuild veskler in the project that installed it' <<< "$unbuilt"; then
  echo "require of the package installed without its scripts:"; echo "$unbuilt"; exit 1
fi
(cd "$work/from-registry" && XDG_CACHE_HOME="$work/xdg-cache" timeout 1800 npm rebuild --foreground-scripts veskler)
loads "$work/from-registry"
echo "package: installed from a registry without its scripts, built by npm rebuild, require and import work"

if [ -n "$(ls -A "$work/xdg-cache")" ]; then
  echo "an install fetched Node headers"; exit 1
fi
