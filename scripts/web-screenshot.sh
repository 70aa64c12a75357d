#!/usr/bin/env bash
# Takes the README's picture of boardsim's web view with headless Chromium (the same
# harness as the browser tests) into docs/web-view.png. Needs a build (build/, or
# BUILD_DIR) and Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${BUILD_DIR:-build}")
export BOARDSIM="$build/bin/boardsim" WEB_NODE_MODULES="$build/web/node_modules"
export CHROMIUM="${CHROMIUM:-$(command -v chromium || true)}" ASAN_OPTIONS=detect_leaks=0
exec node tests/web/browser/screenshot.mjs "$PWD/docs/web-view.png"
