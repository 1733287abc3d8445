#!/usr/bin/env bash
# Installs Mirvalo on this machine, as root: a Release build of the programs, signed with a team key
# and laid out as <prefix>/Mirvalo.app (Contents/MacOS and Contents/Resources), the vendor allowlist
# seed, product.json and the example service sealed by the vendor key in Resources, the daemon's
# system unit and the agent's user unit. Run it again to replace the programs: the keys, the anchors
# file and every user's data stay. scripts/uninstall.sh undoes exactly what it wrote. Nothing is
# downloaded: the packages the build needs must already be there (scripts/setup.sh).
#
# Usage: scripts/install.sh [options]
#   --prefix DIR            folder of Mirvalo.app (default /opt)
#   --keys DIR              root-only folder of the keys made here and of the install record
#                           (default /etc/mirvalo/keys)
#   --systemd DIR           systemd's configuration folder: the units go to DIR/system and DIR/user
#                           (default /etc/systemd; systemctl runs only for that one, and only where
#                           systemd runs)
#   --daemon-root DIR       mirvalod's state root, where its teams file goes (default /var/lib/Mirvalo)
#   --team-key FILE --team-certificate FILE
#                           sign with this team key and certificate instead of ones made here; the
#                           certificate's anchor must be in the anchors file or the file absent
#   --team-id ID            Team ID of a team certificate made here (default mirvalo-local)
#   --from-build DIR        take the programs from this already built tree instead of building
#
# The anchors file is the one the programs were built to read (MIRVALO_CODESIGN_ANCHORS_FILE).
set -euo pipefail
umask 022
here=$(cd "$(dirname "$0")/.." && pwd)

prefix=/opt keys=/etc/mirvalo/keys systemd=/etc/systemd daemon_root=/var/lib/Mirvalo
team_key="" team_certificate="" team_id=mirvalo-local build=""
vendor_key_id=mirvalo-local

die() { echo "install.sh: $*" >&2; exit 1; }
value() { [ $# -ge 2 ] && [ -n "$2" ] || die "$1 necesita un valor"; }
absolute() { if [[ $1 == /* ]]; then echo "$1"; else echo "$PWD/$1"; fi; }
while (($#)); do
  case $1 in
    --prefix) value "$@"; prefix=$2; shift 2 ;;
    --keys) value "$@"; keys=$2; shift 2 ;;
    --systemd) value "$@"; systemd=$2; shift 2 ;;
    --daemon-root) value "$@"; daemon_root=$2; shift 2 ;;
    --team-key) value "$@"; team_key=$(absolute "$2"); shift 2 ;;
    --team-certificate) value "$@"; team_certificate=$(absolute "$2"); shift 2 ;;
    --team-id) value "$@"; team_id=$2; shift 2 ;;
    --from-build) value "$@"; build=$(absolute "$2"); shift 2 ;;
    *) die "opción desconocida: $1" ;;
  esac
done
[ "$(id -u)" -eq 0 ] || die "hay que ejecutarlo como root"
for path in "$prefix" "$keys" "$systemd" "$daemon_root"; do
  [[ $path == /* ]] || die "las carpetas van en rutas absolutas: $path"
  [[ $path != *$'\n'* ]] || die "una ruta con saltos de línea no vale: $path"
done
if [ -n "$team_key" ] || [ -n "$team_certificate" ]; then
  [ -n "$team_key" ] && [ -n "$team_certificate" ] || die "--team-key y --team-certificate van juntos"
  [ -f "$team_key" ] && [ -f "$team_certificate" ] || die "no existe la clave o el certificado de equipo indicados"
fi

cd "$here"
source scripts/install-common.sh

# The programs: a Release build of their own, or an existing tree's.
if [ -z "$build" ]; then
  build=$PWD/build/install
  scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DMIRVALO_TESTS=OFF -DMIRVALO_BENCH=OFF \
    --target mirvalo-agentd mirvaloctl mirvalod Mirvalo mirvalo-codesign mirvalo-saludo
fi
build=$(cd "$build" && pwd)
agentd=$build/mirvalo_agentd/mirvalo-agentd ctl=$build/mirvaloctl/mirvaloctl daemon=$build/mirvalod/mirvalod
tray=$build/Mirvalo/Mirvalo codesign=$build/tools/codesign/mirvalo-codesign saludo=$build/examples/mirvalo-saludo
for program in "$agentd" "$ctl" "$daemon" "$tray" "$codesign" "$saludo"; do
  [ -x "$program" ] || die "falta el programa $program en $build"
done
anchors=$(sed -n 's/^MIRVALO_CODESIGN_ANCHORS_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ $anchors == /* ]] || die "$build no dice dónde leen sus programas el archivo de anclas"

# Everything that could refuse is checked before anything is written.
require_root_only "$(dirname "$anchors")" directory 755 "la carpeta del archivo de anclas"
require_root_only "$anchors" "regular file" 644 "el archivo de anclas"
require_root_only "$keys" directory 700 "la carpeta de claves"

record=$keys/install-record
# Remembers, once, a path this script created, for uninstall.sh; until the keys folder exists the
# lines wait in memory.
pending=()
created() { # path kind ("file", "dir", "tree", "anchors")
  pending+=("$2 $1")
  [ -d "$keys" ] || return 0
  local line
  for line in "${pending[@]}"; do
    grep -qxF "$line" "$record" 2>/dev/null || echo "$line" >>"$record"
  done
  pending=()
}
make_folder() { # path mode: creates a root-owned folder and the missing folders above it
  local missing=() at=$1
  while [ ! -e "$at" ]; do missing=("$at" "${missing[@]}"); at=$(dirname "$at"); done
  for at in "${missing[@]}"; do
    install -d -m "$2" -o root -g root "$at"
    created "$at" dir
  done
}

# Keys and certificate, made on first use and kept. A key is written 0600 by the signing tool in
# the root-only folder; the public keys it prints are not shown either. The new anchor goes into
# the anchors file: a file that was there is kept as it was before, for uninstall.sh to put back.
if [ ! -d "$keys" ]; then
  make_folder "$(dirname "$keys")" 0755
  make_folder "$keys" 0700
fi
if [ -z "$team_key" ]; then
  team_key=$keys/team.key team_certificate=$keys/team.cert
  if [ ! -e "$keys/anchor.key" ]; then
    if [ -e "$anchors" ]; then
      cp -p "$anchors" "$keys/anchors.before"
      created "$keys/anchors.before" file
      "$codesign" make-anchor --key "$keys/anchor.key" --anchors "$anchors" >/dev/null
      cp -p "$anchors" "$keys/anchors.after"
      created "$keys/anchors.after" file
      created "$anchors" anchors
    else
      make_folder "$(dirname "$anchors")" 0755
      "$codesign" make-anchor --key "$keys/anchor.key" --anchors "$anchors" >/dev/null
      created "$anchors" file
    fi
    created "$keys/anchor.key" file
  fi
  if [ ! -e "$team_key" ]; then
    "$codesign" make-key --out "$team_key" >/dev/null
    created "$team_key" file
  fi
  if [ ! -e "$team_certificate" ]; then
    "$codesign" issue --anchor-key "$keys/anchor.key" --key "$team_key" --team-id "$team_id" --out "$team_certificate"
    created "$team_certificate" file
  fi
fi
if [ ! -e "$keys/vendor.key" ]; then
  "$codesign" make-key --out "$keys/vendor.key" >/dev/null
  created "$keys/vendor.key" file
fi
team_id=$(json_member teamId "$team_certificate")
[ -n "$team_id" ] || die "el certificado $team_certificate no nombra equipo (Team ID)"
anchor=$(json_member anchorPublicKey "$team_certificate")
if [ ! -e "$anchors" ]; then
  make_folder "$(dirname "$anchors")" 0755
  printf '{"anchors": ["%s"]}\n' "$anchor" >"$anchors.tmp.$$"
  chmod 0644 "$anchors.tmp.$$"
  mv -f "$anchors.tmp.$$" "$anchors"
  created "$anchors" file
elif ! json_lists "$anchors" "$anchor"; then
  die "el archivo de anclas $anchors no lista el ancla del certificado $team_certificate ($anchor); añádela a mano"
fi

# The new bundle is laid out beside the installed one and swapped in with one rename; until then the
# installation in place is untouched, and a failure leaves only the half-made copy, removed on exit.
make_folder "$prefix" 0755
stage=$(mktemp -d "$prefix/.Mirvalo.app.XXXXXX")
trap 'rm -rf "$stage"' EXIT
app=$stage/Mirvalo.app contents=$stage/Mirvalo.app/Contents
install -d -m 0755 "$contents/MacOS" "$contents/Resources/vendor" "$contents/Resources/services"
for program in "$agentd" "$ctl" "$daemon" "$tray"; do
  install -m 0755 "$program" "$contents/MacOS/"
done
strip "$contents"/MacOS/*
"$codesign" sign --key "$team_key" --certificate "$team_certificate" "$contents"/MacOS/*
echo '{"bundleIdRoot": "net.kelvandor.mirvalo", "dataDirName": "Mirvalo", "id": "mirvalo", "name": "Mirvalo"}' \
  >"$contents/Resources/product.json"
"$codesign" vendor-seed --key "$keys/vendor.key" --key-id "$vendor_key_id" \
  --out "$contents/Resources/vendor/allowlist.json"

manifest=examples/saludo-manifest.json
service_id=$(json_member id "$manifest") service_version=$(json_member version "$manifest")
service=$contents/Resources/services/$service_id.mirvaloservice
install -d -m 0755 "$service/bin"
install -m 0644 "$manifest" "$service/manifest.json"
install -m 0755 "$saludo" "$service/bin/"
strip "$service/bin/mirvalo-saludo"
"$codesign" sign --key "$team_key" --certificate "$team_certificate" "$service/bin/mirvalo-saludo"
"$codesign" seal --key "$keys/vendor.key" --key-id "$vendor_key_id" --artifact-id "$service_id" --type service \
  --version "$service_version" --monotonic 1 --expires "$(date -u -d '+10 years' +%Y-%m-%dT%H:%M:%SZ)" "$service"
chmod -R a+rX,go-w "$app"

installed=$prefix/Mirvalo.app
if [ -e "$installed" ]; then
  exchange "$app" "$installed"
else
  mv -T "$app" "$installed"
  created "$installed" tree
fi
echo "· programas instalados en $installed (equipo $team_id)"

# The daemon's caller gate trusts the team the programs are signed by.
teams=$daemon_root/vendor/teams.json
if [ ! -e "$teams" ]; then
  make_folder "$daemon_root/vendor" 0755
  printf '{"revision": 1, "teamIds": ["%s"]}\n' "$team_id" >"$teams.tmp.$$"
  chmod 0644 "$teams.tmp.$$"
  mv -f "$teams.tmp.$$" "$teams"
  created "$teams" file
elif ! json_lists "$teams" "$team_id"; then
  echo "· aviso: $teams no nombra el equipo $team_id: mirvalod rechazará a los programas instalados" >&2
fi

# The units, as the launch layer registers them, and enabled as systemctl enable would.
install_unit() { # folder unit-name description program wanted-by
  local unit=$1/$2 wants=$1/$5.wants
  make_folder "$1" 0755
  [ -e "$unit" ] || created "$unit" file
  unit_text "$3" "$4" "$5" >"$unit.tmp.$$"
  chmod 0644 "$unit.tmp.$$"
  mv -f "$unit.tmp.$$" "$unit"
  make_folder "$wants" 0755
  if [ ! -L "$wants/$2" ]; then
    ln -s "$unit" "$wants/$2"
    created "$wants/$2" file
  fi
}
install_unit "$systemd/system" net.kelvandor.mirvalo.daemon.service \
  "Mirvalo — daemon de operaciones privilegiadas" "$installed/Contents/MacOS/mirvalod" multi-user.target
install_unit "$systemd/user" net.kelvandor.mirvalo.agentd.service \
  "Mirvalo — agente de la plataforma" "$installed/Contents/MacOS/mirvalo-agentd" default.target
if real_systemd "$systemd"; then
  systemctl daemon-reload
  systemctl restart net.kelvandor.mirvalo.daemon.service
  echo "· mirvalod en marcha; el agente arranca en la próxima sesión de cada usuario"
fi
echo "· unidades en $systemd/system y $systemd/user"
