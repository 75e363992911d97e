#!/usr/bin/env bash
# Installs everything drovantis needs to build, run and test on Debian 12.
# Idempotent; run as root.
set -euo pipefail

packages=(
  build-essential
  cmake
  libboost-program-options-dev
  ocl-icd-opencl-dev
  ocl-icd-libopencl1
  opencl-headers
  opencl-clhpp-headers
  pocl-opencl-icd
  libgtest-dev
  nlohmann-json3-dev
  python3
  gnuplot-nox
  jq
  # The record's schema tests, the manual page and the Debian package.
  python3-jsonschema
  man-db
  groff-base
  dpkg-dev
  file
  # The Slurm job's test on a one-node Slurm, and Oclgrind as the node's second device.
  munge
  slurmctld
  slurmd
  slurm-client
  oclgrind
  # Mesa's rusticl: a real driver whose event timers lie, for the timer checks' tests.
  mesa-opencl-icd
  # promtool, which checks the fleet report's metrics file.
  prometheus
  # The peer bench/run_bench.py measures beside drovantis on the same device.
  clpeak
  # A real browser for the fleet page's tests (driven by selenium, below).
  chromium
  chromium-driver
)

export DEBIAN_FRONTEND=noninteractive
# Waits for another apt or dpkg to finish instead of failing on its lock.
# The timeout covers dpkg's lock; the lists lock of `apt-get update` is waited for by
# trying again, for at most ten minutes too.
wait_for_lock=(-o DPkg::Lock::Timeout=600)
for attempt in $(seq 60); do
  apt-get "${wait_for_lock[@]}" update && break
  [ "$attempt" -lt 60 ] || exit 1
  echo "setup.sh: apt-get update failed (its lock held?); again in 10 s" >&2
  sleep 10
done
apt-get "${wait_for_lock[@]}" install -y --no-install-recommends "${packages[@]}"

# The tests run under the python3 found first on PATH. Where that is not Debian's own (a
# pyenv, say), Debian's python3-jsonschema is not on its path: give it the module too.
# setup.sh runs as root on purpose: pip's warning about that is silenced, by the variable
# rather than --root-user-action, which a pip before 22.1 would refuse.
export PIP_ROOT_USER_ACTION=ignore
if ! python3 -c 'import jsonschema' 2>/dev/null; then
  python3 -m pip install --quiet jsonschema
fi
# The same for selenium, which drives Debian's chromium in the fleet page's tests.
if ! python3 -c 'import selenium' 2>/dev/null; then
  python3 -m pip install --quiet selenium
fi
