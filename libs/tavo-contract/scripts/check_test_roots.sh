#!/bin/sh
# check_test_roots.sh <ca.pem> <bin dir> <test-bin dir>: fails when a program in <bin dir>
# holds the test CA; the CA must be found in <test-bin dir> when it has programs, so the search
# itself is shown to work.
set -eu
ca=$1 bin=$2 testbin=$3
mark=$(sed -n 2p "$ca")
found=$(grep -l -a -F -- "$mark" "$bin"/* 2>/dev/null || true)
if [ -n "$found" ]; then
  echo "test CA embedded in: $found"
  exit 1
fi
# A build without test programs (a partial build) has nothing to compare with.
[ -n "$(ls -A "$testbin" 2>/dev/null)" ] || exit 0
if ! grep -q -l -a -F -- "$mark" "$testbin"/* 2>/dev/null; then
  echo "test CA not found in any program of $testbin"
  exit 1
fi
