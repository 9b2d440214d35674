# Compiler flags shared by every target of the project.
add_library(tq_flags INTERFACE)
target_compile_options(tq_flags INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# clang with g++ 12's standard library: clang (16 and later) implements the conditionally
# trivial special members that libstdc++ guards <expected> and <variant> with, but still
# announces an older concepts level; announce the one it has.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot build std::expected; use clang-16")
  endif()
  target_compile_options(tq_flags INTERFACE -D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
if(TQ_WERROR)
  target_compile_options(tq_flags INTERFACE -Werror)
endif()
# How much debug information the configurations that carry any (Debug, RelWithDebInfo) produce:
# "full" (-g) for a debugger, or "lines" (-g1: functions and line tables, all that a sanitizer's
# report or a backtrace needs). The full information costs about a third of the compile time of a
# coroutine-heavy file and most of the bytes every link copies, and changes no generated code;
# scripts/test asks for lines. (The option comes after the configuration's own -g, so it wins.)
set(TQ_DEBUG_INFO full CACHE STRING "Debug information of Debug and RelWithDebInfo: full or lines")
set_property(CACHE TQ_DEBUG_INFO PROPERTY STRINGS full lines)
if(TQ_DEBUG_INFO STREQUAL "lines")
  target_compile_options(tq_flags INTERFACE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
elseif(NOT TQ_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "TQ_DEBUG_INFO is full or lines, not ${TQ_DEBUG_INFO}")
endif()
# A unity build (scripts/test asks for one) compiles several sources as one; g++ then takes the
# anonymous-namespace types of the included sources for a header's and warns wherever a coroutine
# frame holds one, which in a single source it never does.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tq_flags INTERFACE -Wno-subobject-linkage)
endif()
# The linker of the Linux programs: mold (scripts/bootstrap installs it), several times faster
# than GNU ld on the large test programs; GNU ld where mold is missing. The Windows build keeps
# the toolchain's own.
if(NOT CMAKE_CROSSCOMPILING)
  find_program(TQ_MOLD mold)
  if(TQ_MOLD)
    target_link_options(tq_flags INTERFACE -fuse-ld=mold)
  endif()
endif()
if(TQ_SANITIZE)
  target_compile_options(tq_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                            -fno-sanitize-recover=undefined)
  # Without PIE the loader has no program to relocate at each start; under the sanitizers that
  # is a third of the start-up of every test case, and each case is a process of its own.
  target_link_options(tq_flags INTERFACE -fsanitize=address,undefined -no-pie)
endif()
if(TQ_TSAN)
  # Asio's handler memory recycling uses fences, which ThreadSanitizer does not model; g++ says
  # so at every use.
  target_compile_options(tq_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(tq_flags INTERFACE -fsanitize=thread)
endif()

# The platform folder of this build's sources: src/linux/ or src/windows/.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(TQ_PLATFORM windows)
else()
  set(TQ_PLATFORM linux)
endif()

# tq_component(<name> SOURCES ... [LINUX_SOURCES ...] [WINDOWS_SOURCES ...] [DEPS ...]
#              [PRIVATE_DEPS ...])
# A component is one library with a public include/ folder and private sources in src/. Sources
# listed for one platform are built only there; a component with no sources on a platform is
# its headers alone.
function(tq_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  string(TOUPPER ${TQ_PLATFORM} platform)
  set(sources ${ARG_SOURCES} ${ARG_${platform}_SOURCES})
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE tq_flags ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC tq_flags ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tq_tests(<name> SOURCES ... [LINUX_SOURCES ...] [WINDOWS_SOURCES ...] [DEPS ...] [LABELS ...]
#          [WINDOWS_EXCLUDE <gtest filter>])
# One GoogleTest executable per component; each test case becomes a ctest test. In the Windows
# tree the program runs under Wine (the toolchain's emulator), and its cases are listed when
# ctest runs; WINDOWS_EXCLUDE names cases that need what the Windows build does not have yet.
function(tq_tests name)
  if(NOT TQ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "WINDOWS_EXCLUDE"
                        "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  string(TOUPPER ${TQ_PLATFORM} platform)
  set(sources ${ARG_SOURCES} ${ARG_${platform}_SOURCES})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE tq_flags ${ARG_DEPS} tq-core-testing GTest::gmock
                                        GTest::gtest_main)
  # Each test carries its program's name as a label, so that a run can pick programs (ctest -L).
  set(labels ${name} ${ARG_LABELS})
  if(CMAKE_CROSSCOMPILING)
    set(filter "*")
    if(ARG_WINDOWS_EXCLUDE)
      set(filter "*-${ARG_WINDOWS_EXCLUDE}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "${filter}"
                         PROPERTIES TIMEOUT 300 LABELS "${labels}" ENVIRONMENT "${ARG_ENVIRONMENT}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 LABELS "${labels}" ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()
