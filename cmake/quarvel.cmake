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

# quarvel_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(quarvel_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUARVEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${Q_DEPS} PRIVATE ${Q_PRIVATE_DEPS})
endfunction()

# quarvel_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# Every test binary is registered with ctest once; labels are unit, integration or e2e.
function(quarvel_test name)
  cmake_parse_arguments(Q "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT Q_LABELS)
    set(Q_LABELS unit)
  endif()
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 300)
  endif()
  add_executable(${name} ${Q_SOURCES})
  target_compile_options(${name} PRIVATE ${QUARVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${Q_LABELS}" TIMEOUT ${Q_TIMEOUT})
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
