# Sourced by scripts/fuzz.sh and scripts/sanitize.sh: configures the one clang tree both use, built
# with AddressSanitizer and UBSan (and libFuzzer's coverage hooks, which the unit tests ignore).
# Sharing it means CI compiles the sources a second time, not a third.
#
# Sets `sanitized_build` to the tree's directory.
sanitized_build=${PASSEPARTOUT_FUZZ_BUILD_DIR:-$root/build-fuzz}
sanitized_launcher=()
# As in scripts/build.sh: another clone of the repository reuses the cached objects.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
command -v ccache >/dev/null && sanitized_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$sanitized_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPASSEPARTOUT_FUZZ=ON \
  -DPASSEPARTOUT_BENCHMARKS=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  "${sanitized_launcher[@]}" >/dev/null
