# Shared build settings and the two helpers every module uses.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers need these relaxations to hit the cache.
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC)

if(MIRVALO_SANITIZE OR MIRVALO_FUZZ)
  # The sanitizer and fuzzing builds are for finding faults, not for speed: -O1 and line tables
  # only (enough for the sanitizers' stack traces, and libFuzzer's own advice) compile the
  # coroutine-heavy files in about half the time.
  foreach(_lang C CXX)
    set(CMAKE_${_lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endforeach()
endif()
if(MIRVALO_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
if(MIRVALO_TSAN)
  if(MIRVALO_SANITIZE)
    message(FATAL_ERROR "MIRVALO_TSAN y MIRVALO_SANITIZE no se pueden combinar")
  endif()
  # -Wno-tsan: Asio's fences, which the tool does not model, warn in every file.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# mirvalo_sources(<out var> <folder>)
# Every .cpp of <folder>. A .cpp in a subfolder belongs to the target of that subfolder's own
# CMakeLists.txt, or to the tests when it sits in a tests/ folder; any other stops the
# configuration instead of being left out of every build without a word.
function(mirvalo_sources out folder)
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS RELATIVE "${folder}" "${folder}/*.cpp")
  set(_mine "")
  foreach(_file IN LISTS _all)
    get_filename_component(_dir "${_file}" DIRECTORY)
    if(_dir STREQUAL "")
      list(APPEND _mine "${folder}/${_file}")
      continue()
    endif()
    # The first folder below <folder> decides.
    string(REGEX REPLACE "/.*" "" _top "${_dir}")
    if(NOT _top STREQUAL "tests" AND NOT EXISTS "${folder}/${_top}/CMakeLists.txt")
      message(FATAL_ERROR "${folder}/${_file}: un fuente en una subcarpeta sin CMakeLists.txt no entra en "
                          "ningún objetivo; muévalo o dé a la carpeta su propio CMakeLists.txt")
    endif()
  endforeach()
  set(${out} ${_mine} PARENT_SCOPE)
endfunction()

# mirvalo_library(<name> [DEPS <public deps>...] [PRIVATE_DEPS <deps>...] [EXCLUDE <file names>...])
# A static library from every .cpp of the calling folder (its tests/ folder and the subfolders
# that are targets of their own excluded).
function(mirvalo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  mirvalo_sources(_sources "${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(_excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM _sources "${CMAKE_CURRENT_SOURCE_DIR}/${_excluded}")
  endforeach()
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# mirvalo_tests(<name> [DIR <folder>] [DEPS <deps>...] [LABEL <label>] [TIMEOUT <seconds>] [SERIAL])
# One GoogleTest program from every .cpp of the calling folder's tests/ folder, linked with
# the shared test support (tests/support); each test case becomes one CTest test, listed
# when CTest runs (no test program runs at build time). LABEL gives its tests a CTest label,
# TIMEOUT their limit (120 s when absent), SERIAL runs each alone, with no other test beside it.
function(mirvalo_tests name)
  if(NOT MIRVALO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "DIR;LABEL;TIMEOUT" "DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  endif()
  file(GLOB _sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} MirvaloTestSupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
      MIRVALO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      MIRVALO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(_properties TIMEOUT 120)
  if(ARG_TIMEOUT)
    set(_properties TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_LABEL)
    list(APPEND _properties LABELS ${ARG_LABEL})
  endif()
  if(ARG_SERIAL)
    list(APPEND _properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ${_properties})
endfunction()

# mirvalo_check_includes(<target> <module folder> ALLOWED <areas>...)
# Keeps the areas of a module layered: the sources and headers of <target> (the files directly
# in the calling folder) may include headers of the module's areas named in ALLOWED and of
# their own area, and of no other area nor of the module's top level. Checked before the
# target compiles, so an include against the grain fails the build.
function(mirvalo_check_includes target module)
  cmake_parse_arguments(ARG "" "" "ALLOWED" ${ARGN})
  file(GLOB _files CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  file(RELATIVE_PATH _self "${PROJECT_SOURCE_DIR}/${module}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(_stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}.includes")
  # Lists travel to the script joined with "|": a ";" would split the argument.
  string(REPLACE ";" "|" _allowed "${_self};${ARG_ALLOWED}")
  string(REPLACE ";" "|" _list "${_files}")
  add_custom_command(OUTPUT "${_stamp}"
      COMMAND ${CMAKE_COMMAND} "-DMODULE=${module}" "-DALLOWED=${_allowed}"
              "-DFILES=${_list}" "-DSTAMP=${_stamp}" -P "${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake"
      DEPENDS ${_files} "${PROJECT_SOURCE_DIR}/cmake/CheckIncludes.cmake"
      COMMENT "Comprobando las inclusiones de ${target}" VERBATIM)
  add_custom_target(${target}_includes DEPENDS "${_stamp}")
  add_dependencies(${target} ${target}_includes)
endfunction()

# mirvalo_runs_programs(<target> <MACRO>=<program target>...)
# <target> runs the programs named: each is built before it, and its path reaches the code as
# the macro, a string literal.
function(mirvalo_runs_programs target)
  foreach(_pair IN LISTS ARGN)
    string(REPLACE "=" ";" _parts "${_pair}")
    list(GET _parts 0 _macro)
    list(GET _parts 1 _program)
    add_dependencies(${target} ${_program})
    target_compile_definitions(${target} PRIVATE ${_macro}="$<TARGET_FILE:${_program}>")
  endforeach()
endfunction()
