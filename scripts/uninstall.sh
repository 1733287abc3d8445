#!/usr/bin/env bash
# Removes, as root, exactly what scripts/install.sh wrote, as the record it keeps in the keys folder
# lists it: the application, the units, the keys and certificate made here, the daemon's teams file;
# an anchors file that was there before the installation gets its earlier content back. Folders the
# installation made are removed only when empty, so the data the programs wrote since stays; so does
# every user's data root.
#
# Usage: scripts/uninstall.sh [--keys DIR]   (the --keys given to install.sh; default /etc/mirvalo/keys)
set -euo pipefail
cd "$(dirname "$0")/.."

keys=/etc/mirvalo/keys
die() { echo "uninstall.sh: $*" >&2; exit 1; }
while (($#)); do
  case $1 in
    --keys) [ $# -ge 2 ] && [ -n "$2" ] || die "--keys necesita un valor"; keys=$2; shift 2 ;;
    *) die "opción desconocida: $1" ;;
  esac
done
[ "$(id -u)" -eq 0 ] || die "hay que ejecutarlo como root"
source scripts/install-common.sh

record=$keys/install-record
[ -f "$record" ] || die "no hay registro de instalación en $record: nada que desinstalar"
mapfile -t lines < <(tac "$record")

daemon_unit=/etc/systemd/system/net.kelvandor.mirvalo.daemon.service
if grep -qxF "file $daemon_unit" "$record" && real_systemd /etc/systemd; then
  systemctl disable --now net.kelvandor.mirvalo.daemon.service || true
fi

for line in "${lines[@]}"; do
  kind=${line%% *} path=${line#* }
  case $kind in
    tree) rm -rf -- "$path" ;;
    file) rm -f -- "$path" ;;
    dir)
      [ "$path" != "$keys" ] || rm -f -- "$record"
      [ ! -d "$path" ] || rmdir -- "$path" 2>/dev/null ||
        echo "· se deja $path: guarda archivos que no escribió la instalación"
      ;;
    anchors)
      if cmp -s "$keys/anchors.after" "$path"; then
        cp -p "$keys/anchors.before" "$path.tmp.$$"
        mv -f "$path.tmp.$$" "$path"
      else
        echo "· se deja $path como está: cambió después de la instalación (quita a mano el ancla de esta máquina)"
      fi
      ;;
    *) echo "· línea del registro desconocida, se pasa: $line" >&2 ;;
  esac
done
rm -f -- "$record"
if real_systemd /etc/systemd; then systemctl daemon-reload; fi
echo "· Mirvalo desinstalado"
