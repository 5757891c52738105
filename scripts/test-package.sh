#!/usr/bin/env bash
# Packs the npm tarball, installs it into an empty folder (its install script
# builds the module there), and loads it with require and with import. Only
# the npm registry is reached (through npm's cache when it holds the
# dependencies), and the install must not fetch Node headers.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tarball=$(npm pack --silent --pack-destination "$work")
mkdir "$work/app" "$work/cache"
cd "$work/app"
echo '{"name": "app", "version": "1.0.0", "private": true}' > package.json
# node-gyp would put downloaded headers under the cache folder: it must stay empty.
XDG_CACHE_HOME="$work/cache" VESKLER_BUILD_JOBS="${JOBS:-$(nproc)}" \
  npm install --no-audit --no-fund --prefer-offline --foreground-scripts "$work/$tarball"
if [ -n "$(ls -A "$work/cache")" ]; then
  echo "the install fetched Node headers"; exit 1
fi
if find node_modules/veskler -name '*_test.cpp' -o -name '*.test.js' | grep -q .; then
  echo "the package ships tests"; exit 1
fi

token='glpat-Ab3dE-gH1jK_mN0pQrSt'
expected="Gitlab 6 26|token=glpat-$(printf 'X%.0s' {1..20})"
check='
  const found = search("token=" + TOKEN).secrets.map((s) => `${s.typeName} ${s.secretPos.from} ${s.secretPos.len}`);
  console.log(found.join(",") + "|" + mask("token=" + TOKEN).masked);'
required=$(TOKEN="$token" node -e "const TOKEN = process.env.TOKEN; const { search, mask } = require('veskler'); $check")
imported=$(TOKEN="$token" node --input-type=module -e "const TOKEN = process.env.TOKEN; import { search, mask } from 'veskler'; $check")
for got in "$required" "$imported"; do
  if [ "$got" != "$expected" ]; then
    echo "expected: $expected"; echo "got:      $got"; exit 1
  fi
done
echo "package: require and import work"
