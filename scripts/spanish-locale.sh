# Sourced by the test scripts. Number reading and writing is tested under es_ES.UTF-8 as well; a
# system without that locale gets it made from the locales package into the given build tree.
spanish_locale() {
  if ! locale -a 2>/dev/null | grep -qix 'es_ES\.utf-\?8'; then
    mkdir -p "$1/locale"
    localedef -i es_ES -f UTF-8 "$1/locale/es_ES.UTF-8" ||
      echo "no se pudo generar es_ES.UTF-8; sus pruebas fallarán" >&2
    export LOCPATH=$PWD/$1/locale
  fi
}
