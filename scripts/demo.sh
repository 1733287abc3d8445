#!/usr/bin/env bash
# The main job: installs what the project needs, builds the agent, the example service, the
# control tool and the tray application (Release; nothing else) and runs the agent in development
# mode on a demo data root with the example service; with a display, the tray application starts
# beside it on the same root. The agent's log lines appear on this terminal; Ctrl-C stops the
# services and the agent in order, and the tray application with them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release --target mirvalo-agentd mirvalo-saludo mirvaloctl Mirvalo

root="$PWD/build/demo-root"
bundle=net.kelvandor.mirvalo.saludo.mirvaloservice
mkdir -p "$root/services"
rm -rf "${root:?}/services/$bundle"
cp -R "build/release/examples/services/$bundle" "$root/services/"
echo "Raíz de datos de la demostración: $root — Ctrl-C para parar." >&2
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  MIRVALO_ROOT="$root" build/release/Mirvalo/Mirvalo &
  app=$!
  trap 'kill "$app" 2>/dev/null || true' EXIT
  build/release/mirvalo_agentd/mirvalo-agentd --dev --root "$root"
else
  echo "Sin pantalla: la aplicación de bandeja no se abre." >&2
  exec build/release/mirvalo_agentd/mirvalo-agentd --dev --root "$root"
fi
