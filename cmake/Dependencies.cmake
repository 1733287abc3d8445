# Finds every library the build needs. A plain `cmake` on a machine without them names the
# Debian packages that are missing and how to get them, all at once, instead of stopping at
# the first one.

set(_missing "")

# mirvalo_find(<Debian packages> <find_package arguments>...)
macro(mirvalo_find packages)
  find_package(${ARGN} QUIET)
  if(NOT ${ARGV1}_FOUND)
    list(APPEND _missing ${packages})
  endif()
endmacro()

mirvalo_find("libboost1.81-dev;libboost-json1.81-dev" Boost 1.81.0 EXACT CONFIG COMPONENTS json)
mirvalo_find(libssl-dev OpenSSL 3)
mirvalo_find(libicu-dev ICU COMPONENTS uc i18n data)
mirvalo_find(libsqlite3-dev SQLite3)
mirvalo_find(libfmt-dev fmt)
mirvalo_find(libcli11-dev CLI11 CONFIG)
mirvalo_find(pkg-config PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(UUID QUIET IMPORTED_TARGET uuid)
  if(NOT UUID_FOUND)
    list(APPEND _missing uuid-dev)
  endif()
endif()
find_package(Threads REQUIRED)
if(MIRVALO_TESTS)
  mirvalo_find("googletest;libgtest-dev;libgmock-dev" GTest)
endif()
if(MIRVALO_BENCH)
  mirvalo_find(libbenchmark-dev benchmark)
endif()

if(_missing)
  list(REMOVE_DUPLICATES _missing)
  list(JOIN _missing " " _packages)
  message(FATAL_ERROR "Faltan paquetes para compilar: ${_packages}\n"
                      "Instálelos con scripts/setup.sh, que instala todo lo que el proyecto necesita, "
                      "o con: sudo apt-get install ${_packages}")
endif()
