#!/usr/bin/env bash
# Serve start and memory benchmark: the time from the spawn of `tavo --serve --vault DIR` to its
# address at 1k, 10k and 30k notes beside the same start without a vault, and the resident memory
# of tavo-cli on the 10k vault settled and after ordinary work (TAVO_BENCH_SIZES sets the sizes).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build >/dev/null
# shellcheck disable=SC2086
TAVO_BIN=build/bin/tavo node apps/desktop/web/bench/serve-start.bench.mjs ${TAVO_BENCH_SIZES:-1000 10000 30000}
