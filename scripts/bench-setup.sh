# The start the board's benchmark scripts share (sourced from the top of the tree):
# builds boardsim and cardtool on the fast preset unless BENCH_BUILD=0, sets $bin and
# $images (BENCH_BIN, BENCH_IMAGES), and makes the scratch directory $work, removed at
# exit, with a blank formatted card $work/blank.img.
bin=${BENCH_BIN:-build-fast/bin}
images=${BENCH_IMAGES:-build-fast/firmware}
if [ "${BENCH_BUILD:-1}" != 0 ]; then
  scripts/setup-deps.sh
  cmake --preset fast >/dev/null
  cmake --build --preset fast -j "${BENCH_JOBS:-3}" --target boardsim cardtool >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/cardtool" format "$work/blank.img" >/dev/null
