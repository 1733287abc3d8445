# What scripts/install.sh and scripts/uninstall.sh share. Sourced; `die` is the caller's.

# Refuses (through die) a path that exists but is not of `kind` ("directory", "regular file"), owned by
# root:root with exactly `mode`: a trust file or folder someone else owns or can write is never
# rewritten. Nothing at the path is fine.
require_root_only() { # path kind mode what
  [ -e "$1" ] || [ -L "$1" ] || return 0
  local found
  found=$(stat -c '%u:%g %a %F' -- "$1")
  [ "$found" = "0:0 $3 $2" ] ||
    die "$4 $1 ya existe con otro dueño o permisos ($found; se espera 0:0 $3 $2); no se toca"
}

# The text value of the first member `name` in a JSON file, "\/" read as "/".
json_member() { # name file
  sed -n "s/.*\"$1\" *: *\"\([^\"]*\)\".*/\1/p" "$2" | head -n 1 | sed 's#\\/#/#g'
}

# Whether the JSON file holds `text` as a string, written with or without "\/".
json_lists() { # file text
  grep -qF -e "\"$2\"" -e "\"${2//\//\\/}\"" "$1"
}

# A unit's text exactly as the launch layer writes it for `program`, so a later registration finds
# it already in place.
unit_text() { # description program wanted-by
  local quoted=$2
  quoted=${quoted//\\/\\\\}
  quoted=${quoted//\"/\\\"}
  quoted=${quoted//%/%%}
  quoted=${quoted//\$/\$\$}
  printf '[Unit]\nDescription=%s\n\n[Service]\nType=simple\nExecStart="%s"\nRestart=on-failure\n\n' "$1" "$quoted"
  printf '[Install]\nWantedBy=%s\n' "$3"
}

# Whether the units folder is the machine's own and systemd runs here: only then is systemctl called.
real_systemd() { # units folder
  [ "$1" = /etc/systemd ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null
}

# Swaps two folders in one step (renameat2 with RENAME_EXCHANGE), as the platform swap does.
exchange() { # a b
  perl -MPOSIX -e '
    my %number = (x86_64 => 316, aarch64 => 276);
    my $call = $number{(POSIX::uname())[4]} // die "sin renameat2 conocido en esta arquitectura\n";
    syscall($call, -100, $ARGV[0], -100, $ARGV[1], 2) == 0 or die "no se pudo intercambiar $ARGV[0] y $ARGV[1]: $!\n";
  ' "$1" "$2"
}
