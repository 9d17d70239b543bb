# Project-wide compile settings and the helpers that every component uses.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(PYXA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(PYXA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# libFuzzer needs coverage of the parsers, not only of the targets' own files: in the fuzz build
# every library is instrumented (the sanitizer runtime supplies the coverage hooks elsewhere).
if(PYXA_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

set(PYXA_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/../fuzz/replay_main.cpp)
set(PYXA_FUZZ_FLAGS_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../fuzz/default_flags.cpp)

# pyxa_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS unit|integration|e2e] [TIMEOUT s]
#                [RESOURCE_LOCK lock] [RUN_SERIAL])
# One GoogleTest program; its cases are listed when ctest runs, each a ctest test. Cases that
# name the same lock do not run at the same time (for example those that encode live video);
# RUN_SERIAL cases run alone (the whole system in real time).
function(pyxa_add_gtest name)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gmock_main Threads::Threads)
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_RUN_SERIAL)
    list(APPEND lock RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${lock}
               ENVIRONMENT "LC_ALL=C.UTF-8;QT_QPA_PLATFORM=offscreen")
endfunction()

# pyxa_add_fuzzer(<name> SOURCES ... [LIBS ...] CORPUS <dir> [MAX_LEN bytes] [QUIET])
# With PYXA_FUZZ and clang: a libFuzzer program, whose inputs grow to MAX_LEN bytes and whose
# standard error stream (the parsers' log) is discarded with QUIET, unless its command line says
# otherwise. Otherwise a program that replays every file of the seed corpus through the target;
# that replay is a ctest test labelled "fuzz".
function(pyxa_add_fuzzer name)
  cmake_parse_arguments(F "QUIET" "CORPUS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(PYXA_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    if(F_MAX_LEN OR F_QUIET)
      target_sources(${name} PRIVATE ${PYXA_FUZZ_FLAGS_SOURCE})
    endif()
    if(F_MAX_LEN)
      target_compile_definitions(${name} PRIVATE PYXA_FUZZ_MAX_LEN=${F_MAX_LEN})
    endif()
    if(F_QUIET)
      target_compile_definitions(${name} PRIVATE PYXA_FUZZ_QUIET)
    endif()
  else()
    add_executable(${name} ${F_SOURCES} ${PYXA_FUZZ_REPLAY_MAIN})
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  if(F_CORPUS)
    add_test(NAME fuzz_replay.${name} COMMAND ${name} ${F_CORPUS})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endfunction()

# pyxa_c_string(<out> <value>): the value as the inside of a C string literal, for settings of the
# build written into generated headers.
function(pyxa_c_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# pyxa_public_headers(<target> <prefix> [HEADERS <file> ...])
# Publishes a library's own headers, and only those, to the targets that link it: each header
# (every *.h of the current folder unless HEADERS names them) is linked into an include root of
# the library's own in the build tree, under <prefix>/ (one named with its subfolder keeps it). A header of a library that a target does
# not link is then not found, so every dependency shows in CMake. Headers left out stay private
# to the folder (its sources include them by their plain name).
function(pyxa_public_headers target prefix)
  cmake_parse_arguments(H "" "" "HEADERS" ${ARGN})
  if(NOT H_HEADERS)
    file(GLOB H_HEADERS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  # Made anew at every configure, so that a removed or renamed header is gone from it.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${prefix})
  foreach(header IN LISTS H_HEADERS)
    get_filename_component(folder ${root}/${prefix}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${prefix}/${header} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# pyxa_plugin_link(<objects> <module> <library> ...)
# A plug-in (a MODULE built from the OBJECT library <objects>) takes the host's layers (Core
# Foundation, Core Media, dispatch, the host clock, the system log) from the program that loads it,
# and must not bring a second copy of them. So it links the archives of the libraries named here
# and nothing they link in turn: their calls into the host's layers stay undefined in the shared
# object and resolve to the host's copy. <objects> compiles with those libraries' headers.
function(pyxa_plugin_link objects module)
  foreach(lib IN LISTS ARGN)
    target_include_directories(${objects} PUBLIC $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    target_link_libraries(${module} PRIVATE $<TARGET_FILE:${lib}>)
    add_dependencies(${module} ${lib})
  endforeach()
endfunction()
