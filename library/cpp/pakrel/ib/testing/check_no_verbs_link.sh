#!/bin/sh
# Fails when any program or shared object under the build folder needs
# libibverbs or leaves a verbs symbol for the loader to bind: the library is
# only ever opened at run time. The stand-in's own folders are skipped.
set -eu
build=$1
checked=0
bad=0
for f in $(find "$build" -type f \( -perm -u+x -o -name '*.so*' -o -name '*.node' \) \
             -not -path '*/ibverbs_stand_in*' -not -path '*/CMakeFiles/*'); do
  head -c 4 "$f" 2>/dev/null | grep -q 'ELF' || continue
  checked=$((checked + 1))
  if readelf -d "$f" 2>/dev/null | grep -q 'NEEDED.*libibverbs'; then
    echo "needs libibverbs: $f"
    bad=1
  fi
  if nm -D --undefined-only "$f" 2>/dev/null | grep -qw 'U ibv_[a-z_0-9]*'; then
    echo "binds a verbs symbol at load: $f"
    bad=1
  fi
done
echo "checked $checked binaries"
[ "$checked" -gt 0 ] && [ "$bad" -eq 0 ]
