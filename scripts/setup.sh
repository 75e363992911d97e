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
  python3
  gnuplot-nox
)

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
