#!/usr/bin/env bash
# Installs the dependencies, then configures and builds the VST3 plug-in.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps
export CCACHE_SLOPPINESS=time_macros CCACHE_BASEDIR="$PWD"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target VornInstruments_VST3
echo "VST3 bundle: $PWD/build/plugin/VornInstruments_artefacts/Release/VST3/VORN Instruments.vst3"
