#!/bin/sh
# Fails when any program or shared object under the build folder needs
# libibverbs or leaves a verbs symbol for the loader to bind: the library is
# only ever opened at run time. The stand-in's own folders are skipped. One
# readelf and one nm read every file: a process per file costs minutes on a
# busy machine.
set -eu
build=$1
list=$(mktemp)
trap 'rm -f "$list"' EXIT
find "$build" -type f \( -perm -u+x -o -name '*.so*' -o -name '*.node' \) \
  -not -path '*/ibverbs_stand_in*' -not -path '*/CMakeFiles/*' > "$list"
[ -s "$list" ] || { echo "no binaries under $build"; exit 1; }
# Files that are not ELF (scripts) only make the tools complain on stderr.
report=$(tr '\n' '\0' < "$list" | xargs -0 readelf -d 2>/dev/null | awk '
  /^File: / { file = substr($0, 7); checked++ }
  /NEEDED.*libibverbs/ { print "needs libibverbs: " file }
  END { print "checked " checked " binaries" }')
report="$report
$(tr '\n' '\0' < "$list" | xargs -0 nm -A -D --undefined-only 2>/dev/null |
  awk '$NF ~ /^ibv_[a-z_0-9]*(@|$)/ && $(NF-1) == "U" { sub(/:[^:]*$/, "", $1); print "binds a verbs symbol at load: " $1 }')"
echo "$report" | grep -v '^$'
checked=$(echo "$report" | sed -n 's/^checked \([0-9]*\) binaries$/\1/p')
[ "${checked:-0}" -gt 0 ] && ! echo "$report" | grep -q '^needs libibverbs\|^binds a verbs symbol'
