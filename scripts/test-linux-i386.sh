#!/usr/bin/env bash
# Builds the static Linux i386 kandrelo with its unit tests and runs the unit and
# end-to-end tests under qemu-user, the slow test past 4 GiB included.
#   KANDRELO_I386_CTEST  extra ctest arguments, e.g. "-LE slow" for a quick run
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
bash scripts/deps.sh --tests
KANDRELO_I386_TESTS=ON bash scripts/build-linux-i386-static.sh
echo "== i386 tests under qemu-i386-static"
# shellcheck disable=SC2086  # word splitting of the extra arguments is intended
ctest --test-dir build-linux-i386 --output-on-failure -j2 ${KANDRELO_I386_CTEST:-}
