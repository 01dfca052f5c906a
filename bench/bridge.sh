#!/usr/bin/env bash
# Loopback bridge and tavo-cli benchmark: a page call beside a bare loopback HTTP exchange,
# requests per second at 1, 16 and 64 clients, and the graph snapshot of a 10,000-note vault in
# process, through tavo-cli and through the bridge into Node and the page (TAVO_BENCH_NOTES sets
# the note count; TAVO_BIN_BEFORE and TAVO_CLI_BEFORE name other binaries measured in turn with
# these in the same run).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build >/dev/null
TAVO_BIN=build/bin/tavo node apps/desktop/web/bench/bridge.bench.mjs "${TAVO_BENCH_NOTES:-10000}"
