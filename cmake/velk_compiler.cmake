# The rule compiler: library velk_compiler (YAML rule source -> every file
# form, engine runs for tests and explanations) and the velk_rules tool.
# Build-side only: full C++, never linked into the engine libraries.
find_package(yaml-cpp REQUIRED)

set(VELK_COMPILER_SRCS
  ${CMAKE_SOURCE_DIR}/compiler/build.cpp
  ${CMAKE_SOURCE_DIR}/compiler/cases.cpp
  ${CMAKE_SOURCE_DIR}/compiler/flat.cpp
  ${CMAKE_SOURCE_DIR}/compiler/logscan.cpp
  ${CMAKE_SOURCE_DIR}/compiler/run.cpp
  ${CMAKE_SOURCE_DIR}/compiler/source.cpp)
# The safe installer lives in compiler/install.cpp; until it is in the tree
# a stand-in refuses every install.
if(EXISTS ${CMAKE_SOURCE_DIR}/compiler/install.cpp)
  list(APPEND VELK_COMPILER_SRCS ${CMAKE_SOURCE_DIR}/compiler/install.cpp)
else()
  list(APPEND VELK_COMPILER_SRCS ${CMAKE_SOURCE_DIR}/compiler/install_unbuilt.cpp)
endif()
add_library(velk_compiler STATIC ${VELK_COMPILER_SRCS})
target_include_directories(velk_compiler PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(velk_compiler PUBLIC velk_rulewriter velk_all yaml-cpp PkgConfig::PCRE PkgConfig::HS)

add_executable(velk_rules ${CMAKE_SOURCE_DIR}/compiler/main.cpp)
target_link_libraries(velk_rules PRIVATE velk_compiler)
target_compile_definitions(velk_rules PRIVATE VELK_RULES_DEFAULT_ROOT="${VELK_OPTS_DIR}")

if(VELK_BUILD_TESTS AND TARGET test_compiler)
  # A flow-check tool fixed to a build-tree options directory, into which
  # the compiler's test installs the starter rules.
  set(VELK_RULES_TOOL_OPTS_DIR ${CMAKE_BINARY_DIR}/rules-test-opts/)
  add_executable(velk_flow_check_rules ${CMAKE_SOURCE_DIR}/tool/velk_flow_check.cpp)
  target_link_libraries(velk_flow_check_rules PRIVATE velk_engine_static)
  target_include_directories(velk_flow_check_rules PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(velk_flow_check_rules PRIVATE VELK_TOOL_OPTS_DIR="${VELK_RULES_TOOL_OPTS_DIR}")

  target_link_libraries(test_compiler PRIVATE velk_compiler)
  add_dependencies(test_compiler velk_rules velk_flow_check_rules)
  target_compile_definitions(test_compiler PRIVATE VELK_RULES_BIN="$<TARGET_FILE:velk_rules>"
    VELK_RULES_TOOL_BIN="$<TARGET_FILE:velk_flow_check_rules>"
    VELK_RULES_TOOL_OPTS_DIR="${VELK_RULES_TOOL_OPTS_DIR}")
  # The starter rule set's own cases, through the tool, as CI runs them.
  add_test(NAME velk_rules_test_starter_rules
           COMMAND velk_rules test ${CMAKE_SOURCE_DIR}/rules)
endif()

if(TARGET bench_compiler)
  target_link_libraries(bench_compiler PRIVATE velk_compiler)
  target_include_directories(bench_compiler PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(bench_compiler PRIVATE VELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
