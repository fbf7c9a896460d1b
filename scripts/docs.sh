#!/usr/bin/env bash
# Writes the configuration reference, docs/configuration.md and the man page
# packaging/natbridged.ini.5, from the daemon's key table
# (lobby/server/configkeys.cpp). Run it after changing a key's row; a test
# fails while either file differs from what the table renders.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh cmake ninja-build g++
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNB_BUILD_TESTS=OFF >/dev/null
ninja -j "$(nproc)" -C build/release natbridge-configdoc
./build/release/natbridge-configdoc md >docs/configuration.md
./build/release/natbridge-configdoc man >packaging/natbridged.ini.5
echo "wrote docs/configuration.md and packaging/natbridged.ini.5"
