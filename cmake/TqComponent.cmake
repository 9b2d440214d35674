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
if(TQ_SANITIZE)
  target_compile_options(tq_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                            -fno-sanitize-recover=undefined)
  target_link_options(tq_flags INTERFACE -fsanitize=address,undefined)
endif()
if(TQ_TSAN)
  # Asio's handler memory recycling uses fences, which ThreadSanitizer does not model; g++ says
  # so at every use.
  target_compile_options(tq_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(tq_flags INTERFACE -fsanitize=thread)
endif()

# tq_component(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A component is one library with a public include/ folder and private sources in src/.
function(tq_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC tq_flags ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tq_tests(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest executable per component; each test case becomes a ctest test.
function(tq_tests name)
  if(NOT TQ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE tq_flags ${ARG_DEPS} tq-core-testing GTest::gmock
                                        GTest::gtest_main)
  # Each test carries its program's name as a label, so that a run can pick programs (ctest -L).
  set(labels ${name} ${ARG_LABELS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 LABELS "${labels}" ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()
