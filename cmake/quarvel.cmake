# Shared helpers: every directory is one library target; tests mirror the source tree.

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)

# Warnings are errors in our own code only.
set(QUARVEL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports coroutine frame allocations as mismatched new/delete, and at -O3 flags libstdc++'s own
  # string copies as overlapping (-Wrestrict): both are false alarms.
  list(APPEND QUARVEL_WARNINGS -Wno-mismatched-new-delete -Wno-restrict)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Checks the lock annotations of lib/core/thread_annotations.h (g++ has no such analysis).
  list(APPEND QUARVEL_WARNINGS -Wthread-safety)
endif()

# quarvel_use_tcmalloc(<target>): tcmalloc replaces malloc for the whole executable (the bundle runs with it,
# and so do the load-test servers that stand for it). Sanitizer builds bring an allocator of their own and
# go without; QUARVEL_HAVE_TCMALLOC tells the code which one it got.
function(quarvel_use_tcmalloc target)
  if(QUARVEL_SANITIZE OR QUARVEL_TSAN OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    return()
  endif()
  pkg_check_modules(GPERFTOOLS_TCMALLOC REQUIRED IMPORTED_TARGET GLOBAL libtcmalloc)
  target_link_libraries(${target} PRIVATE PkgConfig::GPERFTOOLS_TCMALLOC)
  target_compile_definitions(${target} PUBLIC QUARVEL_HAVE_TCMALLOC)
endfunction()

# Unity batches: the sources of a library or test are compiled a few at a time as one translation unit. Most of
# what a source costs to compile is the headers and templates it shares with its neighbours (Asio, the JSON library,
# the test framework), so a batch costs little more than its largest member. The batch files include each source by
# its path from the source root, so that the compiler cache finds them under the same key in every clone (CMake's
# own unity build writes absolute paths). Sources of one target therefore must not define the same name twice in
# an unnamed namespace; a target or source file that cannot share a translation unit sets the property
# QUARVEL_NO_UNITY. Turn it off (-DQUARVEL_UNITY=OFF) for a compile command per source file (clangd, clang-tidy).
option(QUARVEL_UNITY "Compile the sources of each target in batches" ON)
set(QUARVEL_UNITY_BATCH 8 CACHE STRING "Most sources in one unity batch")

function(_quarvel_unity target)
  get_target_property(_off ${target} QUARVEL_NO_UNITY)
  if(NOT QUARVEL_UNITY OR _off)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  set(_batched "")
  set(_includes "")
  foreach(_src IN LISTS _sources)
    if(NOT _src MATCHES "\\.(cpp|cc)$")
      continue()
    endif()
    get_source_file_property(_src_off ${_src} QUARVEL_NO_UNITY)
    if(_src_off)
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${_dir} NORMALIZE OUTPUT_VARIABLE _abs)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${_abs} _generated)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${_abs} _ours)
    if(_generated OR NOT _ours)
      continue()
    endif()
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_abs})
    list(APPEND _batched ${_src})
    list(APPEND _includes ${_rel})
  endforeach()
  list(LENGTH _includes _count)
  if(_count LESS 2)
    return()
  endif()
  set(_batch 0)
  set(_in_batch 0)
  set(_content "")
  set(_files "")
  foreach(_rel IN LISTS _includes)
    string(APPEND _content "#include \"${_rel}\"\n")
    math(EXPR _in_batch "${_in_batch} + 1")
    math(EXPR _count "${_count} - 1")
    if(_in_batch EQUAL QUARVEL_UNITY_BATCH OR _count EQUAL 0)
      set(_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity_${_batch}.cpp)
      file(CONFIGURE OUTPUT ${_file} CONTENT "${_content}")
      list(APPEND _files ${_file})
      math(EXPR _batch "${_batch} + 1")
      set(_in_batch 0)
      set(_content "")
    endif()
  endforeach()
  set_source_files_properties(${_batched} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${_files})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # An included source counts as a header to g++, which then reports its classes that use types of its unnamed
    # namespace; each such source is still in one translation unit only.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Batches a target's sources once its directory has added all of them.
function(_quarvel_unity_later target)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _quarvel_unity [[${target}]])")
endfunction()

# quarvel_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(quarvel_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  _quarvel_unity_later(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUARVEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
  # One target builds every library of lib/ and pkg/, and kubesim's (a cluster's worth of threads),
  # whatever its name: CI's clang stage checks their lock annotations as it compiles them.
  file(RELATIVE_PATH _dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(_dir MATCHES "^(lib|pkg)/" OR _dir MATCHES "^tools/kubesim(/|$)")
    if(NOT TARGET quarvel_locked_libraries)
      add_custom_target(quarvel_locked_libraries)
    endif()
    add_dependencies(quarvel_locked_libraries ${name})
  endif()
endfunction()

# Tests' own sources are compiled without optimisation: they are most of what CI compiles, their run time goes into
# the optimised libraries they test, and the sanitizer stage already runs them unoptimised.
set(QUARVEL_TEST_OPTIMIZATION "-O0" CACHE STRING "Optimisation flag of the tests' own sources")

# In the sanitizer build every library, the code the tests exercise, is compiled with AddressSanitizer and
# UndefinedBehaviorSanitizer. The tests' own sources keep AddressSanitizer (they own buffers and objects they hand
# to that code) but go without UndefinedBehaviorSanitizer's checks: those make a test source's compile about a
# third slower (31 against 22 s of CPU for the executor API test) and would only look at the test's own code.
set(_quarvel_test_sanitize "")
if(QUARVEL_SANITIZE)
  set(_quarvel_test_sanitize -fno-sanitize=undefined)
endif()

# CI runs the unit tests in its sanitizer build only: its optimised build turns them off, and so compiles and runs
# just the binaries, the benchmarks and the tests that start them. Their targets are still defined (directories
# adjust them after `quarvel_test`), but left out of the default build and of ctest.
option(QUARVEL_UNIT_TESTS "Build and register the tests labelled unit" ON)

# quarvel_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# Every test binary is registered with ctest once; labels are unit, integration or e2e, and the target
# quarvel_<label>_tests builds every test of a label.
function(quarvel_test name)
  cmake_parse_arguments(Q "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT Q_LABELS)
    set(Q_LABELS unit)
  endif()
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 300)
  endif()
  set(_skipped FALSE)
  if(NOT QUARVEL_UNIT_TESTS AND "unit" IN_LIST Q_LABELS)
    set(_skipped TRUE)
  endif()
  if(_skipped)
    add_executable(${name} EXCLUDE_FROM_ALL ${Q_SOURCES})
  else()
    add_executable(${name} ${Q_SOURCES})
  endif()
  _quarvel_unity_later(${name})
  target_compile_options(${name} PRIVATE ${QUARVEL_WARNINGS} ${QUARVEL_TEST_OPTIMIZATION} ${_quarvel_test_sanitize})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(_skipped)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${Q_LABELS}" TIMEOUT ${Q_TIMEOUT})
  # One target per label builds just the tests of that label (the sanitizer stage runs only the unit tests).
  foreach(_label IN LISTS Q_LABELS)
    if(NOT TARGET quarvel_${_label}_tests)
      add_custom_target(quarvel_${_label}_tests)
    endif()
    add_dependencies(quarvel_${_label}_tests ${name})
  endforeach()
endfunction()

# quarvel_test_paths(<target> NAME path [NAME path ...]): the paths a test needs outside its binary (the source
# tree, test data, the programs it starts; generator expressions such as $<TARGET_FILE:kubesim> work). They go
# into `<test binary>.paths` beside the binary, which the test reads when it runs, and each NAME becomes a
# compile definition that reads as a `const char*` (test/support/test_paths.h). The paths hold the clone's
# location: as compile definitions of the test's sources they would make those miss the compiler cache in
# every other clone. The file is written when the build is configured.
function(quarvel_test_paths target)
  set(_args ${ARGN})
  list(LENGTH _args _count)
  math(EXPR _odd "${_count} % 2")
  if(_count EQUAL 0 OR _odd)
    message(FATAL_ERROR "quarvel_test_paths(${target}): expected NAME path pairs")
  endif()
  set(_content "")
  set(_definitions "")
  while(_args)
    list(POP_FRONT _args _name _path)
    string(APPEND _content "${_name}=${_path}\n")
    list(APPEND _definitions "${_name}=::quarvel::test_support::TestPath(\"${_name}\")")
  endwhile()
  file(GENERATE OUTPUT "$<TARGET_FILE:${target}>.paths" CONTENT "${_content}")
  target_compile_definitions(${target} PRIVATE ${_definitions})
  target_link_libraries(${target} PRIVATE quarvel_test_support_paths)
endfunction()

# Adds every immediate sub-directory of the current source directory that has a CMakeLists.txt.
macro(quarvel_add_subdirectories)
  file(GLOB _quarvel_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _quarvel_children)
  foreach(_child IN LISTS _quarvel_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS
                                                             ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# Layering: lib/ holds platform facilities that know nothing of the system built on them, so no target
# defined under lib/ may link one defined under pkg/. Checked once every directory is configured (a target
# may name a dependency before its directory is read); a violation stops the configuration.
function(_quarvel_targets_under dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    _quarvel_targets_under(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

function(quarvel_check_layering)
  _quarvel_targets_under(${PROJECT_SOURCE_DIR}/lib _lib_targets)
  set(_violations "")
  foreach(_target IN LISTS _lib_targets)
    get_target_property(_direct ${_target} LINK_LIBRARIES)
    get_target_property(_interface ${_target} INTERFACE_LINK_LIBRARIES)
    foreach(_dep IN LISTS _direct _interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _dep "${_dep}")
      if(NOT TARGET "${_dep}")
        continue()
      endif()
      get_target_property(_imported ${_dep} IMPORTED)
      if(_imported)
        continue()
      endif()
      get_target_property(_dep_dir ${_dep} SOURCE_DIR)
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_dep_dir})
      if(_rel STREQUAL "pkg" OR _rel MATCHES "^pkg/")
        list(APPEND _violations "${_target} -> ${_dep}")
      endif()
    endforeach()
  endforeach()
  if(_violations)
    list(REMOVE_DUPLICATES _violations)
    list(JOIN _violations "\n  " _text)
    message(FATAL_ERROR "lib/ targets must not link pkg/ targets:\n  ${_text}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL quarvel_check_layering)
