#!/usr/bin/env bash
# The main job: installs what the project needs, builds the agent, the example service and the
# control tool (Release; nothing else) and runs the agent in development mode on a demo data root with the
# example service. The agent's log lines appear on this terminal; Ctrl-C stops the services
# and the agent in order.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release --target mirvalo-agentd mirvalo-saludo mirvaloctl

root="$PWD/build/demo-root"
bundle=net.kelvandor.mirvalo.saludo.mirvaloservice
mkdir -p "$root/services"
rm -rf "${root:?}/services/$bundle"
cp -R "build/release/examples/services/$bundle" "$root/services/"
echo "Raíz de datos de la demostración: $root — Ctrl-C para parar." >&2
exec build/release/mirvalo_agentd/mirvalo-agentd --dev --root "$root"
