#!/bin/bash
# Runs one process of a GoogleTest program for ctest (cmake/TestBatches.cmake):
#   run_tests.sh COUNT PROGRAM --gtest_filter=A.x:B.y ...
# It passes when the program exits with 0 and its summary says it ran COUNT
# tests (a skipped test ran too), the number its filter names: a filter that
# matches fewer, or a program that ends with 0 before its summary, fails. The
# output passes through as it comes; a program killed by a signal kills this
# script with the same signal, so ctest reports it as before. (bash without
# env, and one process beside the program: a process is most of the cost of
# a test here.)
set -uo pipefail
count=$1
shift
# A copy of the output in a file that no name leads to, even once killed.
copy=${TMPDIR:-/tmp}/run_tests.$$
exec 4>"$copy" 5<"$copy"
rm -f "$copy"
"$@" 4>&- 5<&- 2>&1 | tee /dev/fd/4
status=${PIPESTATUS[0]}
# Signals that end a process (not those that stop it or are ignored).
case $status in
  129 | 130 | 131 | 132 | 133 | 134 | 135 | 136 | 137 | 138 | 139 | 140 | 141 | 142 | 143 | 152 | 153 | 159)
    ulimit -c 0
    trap - "$((status - 128))"
    kill -s "$((status - 128))" $$
    ;;
esac
if [ "$status" -ne 0 ]; then
  exit "$status"
fi
# The last summary is the program's own: a child process's may come before it.
mapfile -t -u 5 lines
summary='\[==========\] ([0-9]+) tests? from [0-9]+ test suites? ran\.'
ran=
for ((i = ${#lines[@]} - 1; i >= 0; --i)); do
  if [[ ${lines[i]} =~ $summary ]]; then
    ran=${BASH_REMATCH[1]}
    break
  fi
done
if [ -z "$ran" ]; then
  echo "run_tests.sh: the program ended with 0 before its summary" >&2
  exit 1
fi
if [ "$ran" != "$count" ]; then
  echo "run_tests.sh: $ran of the $count tests that the command names ran" >&2
  exit 1
fi
