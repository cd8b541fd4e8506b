# The rule compiler: library velk_compiler (YAML rule source -> every file
# form, engine runs for tests and explanations) and the velk_rules tool.
# Build-side only: full C++, never linked into the engine libraries. Its
# sources are listed with the module in cmake/velk_layers.cmake.
find_package(yaml-cpp REQUIRED)

velk_module_sources(compiler VELK_COMPILER_SRCS)
set(VELK_RULES_MAIN ${PROJECT_SOURCE_DIR}/compiler/main.cpp)
list(REMOVE_ITEM VELK_COMPILER_SRCS ${VELK_RULES_MAIN})
# The safe installer (installer/) is its own module and library,
# velk_installer (cmake/velk_installer.cmake).
add_library(velk_compiler STATIC ${VELK_COMPILER_SRCS})
target_include_directories(velk_compiler PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velk_compiler PUBLIC velk_rulewriter velk_all velk_provenance yaml-cpp PkgConfig::PCRE PkgConfig::HS)
# A target name: resolved when the build is generated, whichever of the two
# files is included first.
target_link_libraries(velk_compiler PUBLIC velk_installer)

add_executable(velk_rules ${VELK_RULES_MAIN})
target_link_libraries(velk_rules PRIVATE velk_compiler)
target_compile_definitions(velk_rules PRIVATE VELK_RULES_DEFAULT_ROOT="${VELK_OPTS_DIR}")
install(TARGETS velk_rules RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(VELK_BUILD_TESTS)
  # A flow-check tool fixed to a build-tree options directory, into which
  # the compiler's test installs the starter rules.
  set(VELK_RULES_TOOL_OPTS_DIR ${PROJECT_BINARY_DIR}/rules-test-opts/)
  add_executable(velk_flow_check_rules ${VELK_TOOL_SRC})
  target_link_libraries(velk_flow_check_rules PRIVATE velk_engine_static)
  target_include_directories(velk_flow_check_rules PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(velk_flow_check_rules PRIVATE VELK_TOOL_OPTS_DIR="${VELK_RULES_TOOL_OPTS_DIR}")

  velk_test_program(compiler SOURCES cli_test.cpp differential_test.cpp translate_test.cpp whole_args_test.cpp bounded_test.cpp
    LINK velk_compiler)
  add_dependencies(test_compiler velk_rules velk_flow_check_rules)
  target_compile_definitions(test_compiler PRIVATE VELK_RULES_BIN="$<TARGET_FILE:velk_rules>"
    VELK_RULES_TOOL_BIN="$<TARGET_FILE:velk_flow_check_rules>"
    VELK_RULES_TOOL_OPTS_DIR="${VELK_RULES_TOOL_OPTS_DIR}")
  # The starter rule set's own cases, through the tool, as CI runs them.
  add_test(NAME velk_rules_test_starter_rules COMMAND velk_rules test ${PROJECT_SOURCE_DIR}/rules --forms dump,flat)
endif()

if(VELK_BUILD_BENCH AND benchmark_FOUND)
  add_executable(bench_compiler ${PROJECT_SOURCE_DIR}/bench/bench_compiler.cpp)
  target_link_libraries(bench_compiler PRIVATE velk_compiler benchmark::benchmark Threads::Threads)
  target_compile_definitions(bench_compiler PRIVATE VELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_executable(bench_arguments ${PROJECT_SOURCE_DIR}/bench/bench_arguments.cpp)
  target_link_libraries(bench_arguments PRIVATE velk_compiler benchmark::benchmark Threads::Threads)
  target_compile_definitions(bench_arguments PRIVATE VELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_executable(bench_include ${PROJECT_SOURCE_DIR}/bench/bench_include.cpp)
  target_link_libraries(bench_include PRIVATE velk_compiler Threads::Threads)
  target_compile_definitions(bench_include PRIVATE VELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

# The WordPress page harness's peer: ModSecurity v3 and the Core Rule Set
# (Debian's libmodsecurity-dev, installed by scripts/setup).
if(VELK_BUILD_BENCH)
  find_library(VELK_MODSECURITY_LIB modsecurity)
  find_path(VELK_MODSECURITY_INCLUDE modsecurity/modsecurity.h)
  if(VELK_MODSECURITY_LIB AND VELK_MODSECURITY_INCLUDE)
    add_executable(modsec_request ${PROJECT_SOURCE_DIR}/bench/modsec_request.cpp)
    target_include_directories(modsec_request PRIVATE ${VELK_MODSECURITY_INCLUDE} ${PROJECT_SOURCE_DIR})
    target_link_libraries(modsec_request PRIVATE ${VELK_MODSECURITY_LIB})
  endif()
endif()

# A fuzz build instruments the engine's objects; programs that link them
# need the sanitizer runtime (cmake/velk_modules.cmake does the same for
# the programs it declares).
if(VELK_BUILD_FUZZ AND VELK_FUZZ_SAN)
  foreach(tgt velk_rules velk_flow_check_rules test_compiler bench_compiler bench_include)
    if(TARGET ${tgt})
      target_link_options(${tgt} PRIVATE ${VELK_FUZZ_SAN})
    endif()
  endforeach()
endif()
