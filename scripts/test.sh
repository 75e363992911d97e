#!/usr/bin/env bash
# Builds drovantis three times and runs its tests: a warnings-as-errors build runs everything,
# on the real drivers and on the scripted test driver; an AddressSanitizer +
# UndefinedBehaviorSanitizer build runs the unit tests and every suite on the test driver.
# It leaves out the real drivers (label pocl), whose own code those tools need not judge, and
# the suites that run no C++ of ours beyond what the first build ran (fleet, slurm, package).
# A ThreadSanitizer build runs only the suites where two threads meet (label threads): the
# run's thread and the guard that ends a run stuck in a call, the signals and the long runs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -DDROVANTIS_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -DDROVANTIS_WERROR=ON -DDROVANTIS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" --label-exclude "pocl|fleet|slurm|package"

cmake -S . -B build-tsan -DDROVANTIS_WERROR=ON -DDROVANTIS_TSAN=ON -DDROVANTIS_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
cmake --build build-tsan -j "$jobs" --target drovantis fakecl
ctest --test-dir build-tsan --output-on-failure -j "$jobs" --label-regex threads
