#!/usr/bin/env bash
# Builds drovantis twice and runs its tests: a warnings-as-errors build runs everything,
# on PoCL and on the scripted test driver; an AddressSanitizer + UndefinedBehaviorSanitizer
# build runs every test that does not need PoCL, whose own code those tools need not judge.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -DDROVANTIS_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -DDROVANTIS_WERROR=ON -DDROVANTIS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" --label-exclude pocl
