# Sourced by the scripts that build in a checkout (test.sh, mask-sample.sh),
# from its root: the compiler cache's keys, the generator, and the normal
# build's configuration, which test.sh gives build/Release (mask-sample.sh
# makes a new one with the module alone, compiled alike).

if command -v ccache >/dev/null 2>&1; then
  # Paths under the checkout are hashed relative to the build folder, and the
  # folder itself is left out of what debug information adds to the key: a
  # clone in another folder reuses what an earlier build of the same sources
  # compiled.
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  # A miss compiles once, taking the headers from the compiler's dependency
  # file, in place of running the preprocessor first: a sixteenth off an
  # empty cache's build. Lookups without it still find these objects.
  export CCACHE_DEPEND=1
fi

# New build folders get Ninja where it is installed: it starts a target's
# compiles before the libraries that it links are done. A folder keeps the
# generator it was made with.
generator=${CMAKE_GENERATOR:-}
if [ -z "$generator" ] && command -v ninja >/dev/null 2>&1; then
  generator=Ninja
fi
with_generator() {
  if [ -n "$generator" ]; then CMAKE_GENERATOR=$generator "$@"; else "$@"; fi
}

# The normal build: the package's own folder and build type, warnings as
# errors, with the tests and benchmarks unless given OFF.
configure_normal_build() {
  local extras=${1:-ON}
  with_generator cmake -S . -B build/Release -DCMAKE_BUILD_TYPE=Release "-DVESKLER_BUILD_TESTS=$extras" \
    "-DVESKLER_BUILD_BENCHMARKS=$extras" -DVESKLER_WERROR=ON
}
