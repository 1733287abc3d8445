#!/usr/bin/env bash
# Writes the tray application's reference images anew from what the test program draws now
# (after a deliberate change of the views): builds the ASan test tree's test program and runs
# its image comparisons with MIRVALO_REWRITE_REFERENCES set. Review the new PNGs before committing.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVALO_SANITIZE=ON -DMIRVALO_BENCH=OFF \
  --target MirvaloAppTests
source scripts/spanish-locale.sh
spanish_locale build/test
MIRVALO_REWRITE_REFERENCES=1 Mirvalo/tests/with-display.sh build/test/Mirvalo/MirvaloAppTests \
  --gtest_brief=1 --gtest_filter='*Looks*'
git status --short Mirvalo/tests/references
