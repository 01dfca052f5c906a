#!/usr/bin/env bash
# Page benchmarks: the editor's keystroke and diff figures and the sync pill under 2,000 transfer
# statuses (vitest bench), the page's start with an open vault, opening and typing in a 936 KB note
# beside a 5 KB one, the 2D and 3D graph canvases, a
# streamed chat answer, and the pill during a real sync run that pulls about 2,000 objects
# (Chromium against `tavo --serve`, the chat also against the Gemini stand-in, the sync run against
# the sync stand-in; TAVO_BENCH_SYNC_COMMITS sets its commit count, 1,000 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build >/dev/null
(cd apps/desktop/web && npx --no-install vitest bench --run src/editor/editor.bench.ts)
(cd apps/desktop/web && npx --no-install vitest bench --run --mode test src/sync/pill.bench.tsx)
TAVO_BIN=build/bin/tavo node apps/desktop/web/e2e/tree-open.bench.mjs
TAVO_BIN=build/bin/tavo node apps/desktop/web/bench/large-note.bench.mjs
TAVO_BIN=build/bin/tavo node apps/desktop/web/bench/graph-canvas.bench.mjs
TAVO_BIN=build/bin/tavo node apps/desktop/web/bench/ai-stream.bench.mjs
TAVO_BIN=build/bin/tavo node apps/desktop/web/bench/sync-pill.bench.mjs
