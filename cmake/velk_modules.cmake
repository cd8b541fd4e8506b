# Every engine module is one folder compiled into one OBJECT library; the
# public static and shared libraries are made of all of them. The modules,
# their layer order and their source lists are declared once, in
# cmake/velk_layers.cmake: a new source file is listed there.
include(${PROJECT_SOURCE_DIR}/cmake/velk_module_decl.cmake)
include(${PROJECT_SOURCE_DIR}/cmake/velk_layers.cmake)

set(VELK_ENGINE_FLAGS -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden)

# The sources of module m, as absolute paths, in out.
function(velk_module_sources m out)
  set(list "")
  foreach(src IN LISTS VELK_MODULE_${m}_SOURCES)
    list(APPEND list ${PROJECT_SOURCE_DIR}/${VELK_MODULE_${m}_DIR}/${src})
  endforeach()
  set(${out} ${list} PARENT_SCOPE)
endfunction()

# Internal code has one include root, the top of the source tree: every
# internal include names its module folder ("ruledb/loader.h",
# "include/velk/records.h").
set(VELK_MODULE_TARGETS "")
foreach(m IN LISTS VELK_LAYER_ORDER)
  if(NOT VELK_MODULE_${m}_ENGINE)
    continue()
  endif()
  set(tgt velk_${m})
  velk_module_sources(${m} srcs)
  add_library(${tgt} OBJECT ${srcs})
  target_compile_options(${tgt} PRIVATE ${VELK_ENGINE_FLAGS})
  target_compile_definitions(${tgt} PRIVATE VELK_BUILDING_ENGINE=1
    VELK_OPTS_DIR_DEFAULT="${VELK_OPTS_DIR}")
  target_include_directories(${tgt} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${tgt} PUBLIC PkgConfig::PCRE PkgConfig::HS OpenSSL::Crypto)
  list(APPEND VELK_MODULE_TARGETS ${tgt})
endforeach()

set(VELK_ENGINE_OBJECTS "")
foreach(tgt IN LISTS VELK_MODULE_TARGETS)
  list(APPEND VELK_ENGINE_OBJECTS $<TARGET_OBJECTS:${tgt}>)
endforeach()

# The public libraries: same objects, two packagings.
add_library(velk_engine_static STATIC ${VELK_ENGINE_OBJECTS})
set_target_properties(velk_engine_static PROPERTIES OUTPUT_NAME velk_engine)
add_library(velk_engine SHARED ${VELK_ENGINE_OBJECTS})
set_target_properties(velk_engine PROPERTIES OUTPUT_NAME velk_engine
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
foreach(lib velk_engine_static velk_engine)
  target_include_directories(${lib} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # The shared library needs its dependencies only at its own link; the
  # static one hands them on to whoever links it.
  if(lib STREQUAL "velk_engine")
    target_link_libraries(${lib} PRIVATE PkgConfig::PCRE PkgConfig::HS OpenSSL::Crypto)
  else()
    target_link_libraries(${lib} PUBLIC $<BUILD_INTERFACE:PkgConfig::PCRE> $<BUILD_INTERFACE:PkgConfig::HS>
      $<BUILD_INTERFACE:OpenSSL::Crypto> $<INSTALL_INTERFACE:pcre> $<INSTALL_INTERFACE:hs>
      $<INSTALL_INTERFACE:crypto> $<INSTALL_INTERFACE:stdc++> $<INSTALL_INTERFACE:m>)
  endif()
endforeach()
target_link_options(velk_engine PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL)

# Internal link bundle for tests, tools and benchmarks: every module's objects
# with hidden symbols still reachable.
add_library(velk_all INTERFACE)
target_link_libraries(velk_all INTERFACE ${VELK_MODULE_TARGETS} ${VELK_ENGINE_OBJECTS})

# Rule-file writers (full C++: exceptions and the standard library allowed).
# The twin-region builder stands on the storage layer alone, so the lower
# layers' tests can use it without the upper modules.
velk_module_sources(rulewriter RULEWRITER_SRCS)
set(VELK_TWIN_REGION_SRC ${PROJECT_SOURCE_DIR}/rulewriter/twin_region.cpp)
list(REMOVE_ITEM RULEWRITER_SRCS ${VELK_TWIN_REGION_SRC})
add_library(velk_rulewriter_base STATIC ${VELK_TWIN_REGION_SRC})
target_include_directories(velk_rulewriter_base PUBLIC ${PROJECT_SOURCE_DIR})
add_library(velk_rulewriter STATIC ${RULEWRITER_SRCS})
target_include_directories(velk_rulewriter PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velk_rulewriter PUBLIC velk_rulewriter_base velk_all PkgConfig::PCRE PkgConfig::HS OpenSSL::Crypto
  Threads::Threads)

# The flow-check tool. velk_flow_check reads the compiled-in options
# directory and is installed. The same source is built twice more, each for
# a fixed options directory inside the build tree, and never installed:
# velk_flow_check_test for the tool's end-to-end tests, velk_flow_check_demo
# for velk_demo, which writes a sample rule set there and runs it.
set(VELK_TOOL_SRC ${PROJECT_SOURCE_DIR}/tool/velk_flow_check.cpp)
add_executable(velk_flow_check ${VELK_TOOL_SRC})
target_link_libraries(velk_flow_check PRIVATE velk_engine_static)
install(TARGETS velk_flow_check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(VELK_TOOL_OPTS_DIR_test ${PROJECT_BINARY_DIR}/tool-test-opts/)
set(VELK_TOOL_OPTS_DIR_demo ${PROJECT_BINARY_DIR}/demo-opts/)
foreach(variant test demo)
  add_executable(velk_flow_check_${variant} ${VELK_TOOL_SRC})
  target_link_libraries(velk_flow_check_${variant} PRIVATE velk_engine_static)
  target_include_directories(velk_flow_check_${variant} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(velk_flow_check_${variant} PRIVATE
    VELK_TOOL_OPTS_DIR="${VELK_TOOL_OPTS_DIR_${variant}}")
endforeach()

add_executable(velk_demo ${PROJECT_SOURCE_DIR}/tool/demo.cpp)
target_link_libraries(velk_demo PRIVATE velk_rulewriter velk_all)
target_compile_definitions(velk_demo PRIVATE VELK_DEMO_OPTS_DIR="${VELK_TOOL_OPTS_DIR_demo}"
  VELK_DEMO_TOOL="$<TARGET_FILE:velk_flow_check_demo>")
add_dependencies(velk_demo velk_flow_check_demo)

install(FILES ${PROJECT_SOURCE_DIR}/include/velk_engine.h ${PROJECT_SOURCE_DIR}/include/brp_storage.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/velk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The pkg-config file finds its prefix from its own place, so an installed
# tree can be moved (or installed with --prefix) and still be used.
file(RELATIVE_PATH VELK_PC_PREFIX_REL ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/velk_engine.pc.in ${PROJECT_BINARY_DIR}/velk_engine.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velk_engine.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The CMake package (find_package(velk_engine): velk::velk_engine, the
# shared library, and velk::velk_engine_static) beside the pkg-config file.
install(TARGETS velk_engine velk_engine_static EXPORT velk_engine_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT velk_engine_targets NAMESPACE velk:: FILE velk_engine-targets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velk_engine)
include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/velk_engine-config.cmake.in
  ${PROJECT_BINARY_DIR}/velk_engine-config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velk_engine)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velk_engine-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velk_engine-config.cmake ${PROJECT_BINARY_DIR}/velk_engine-config-version.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velk_engine)

if(VELK_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)

  # One test program per folder under tests/; a new test file is listed in
  # its program here. The lower layers link only what they stand on.
  # velk_test_program(<folder> SOURCES <file>... [LINK <target>...])
  function(velk_test_program name)
    cmake_parse_arguments(T "" "" "SOURCES;LINK;PROPERTIES" ${ARGN})
    set(srcs "")
    foreach(src IN LISTS T_SOURCES)
      list(APPEND srcs ${PROJECT_SOURCE_DIR}/tests/${name}/${src})
    endforeach()
    add_executable(test_${name} ${srcs})
    if(T_LINK)
      target_link_libraries(test_${name} PRIVATE ${T_LINK})
    else()
      target_link_libraries(test_${name} PRIVATE velk_rulewriter velk_all)
    endif()
    target_link_libraries(test_${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(test_${name} PRIVATE VELK_BUILD_DIR="${PROJECT_BINARY_DIR}"
      VELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # Parameterised cases are listed by their index or generated name, never
    # by the printed parameter (raw bytes, pointers).
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES NO_PRETTY_TYPES
      PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
  endfunction()

  velk_test_program(util SOURCES memory_test.cpp paths_test.cpp strings_test.cpp file_test.cpp pcre_filter_test.cpp
    LINK velk_util)
  velk_test_program(storage SOURCES allocator_test.cpp dump_test.cpp inspection_test.cpp mapped_dump_test.cpp
    LINK velk_util velk_storage velk_rulewriter_base)
  velk_test_program(containers
    SOURCES map_test.cpp region_dump_test.cpp region_map_test.cpp rev_ordered_set_test.cpp
    LINK velk_util velk_storage velk_containers velk_rulewriter_base)
  velk_test_program(context SOURCES config_fuzz_regress_test.cpp counters_test.cpp env_test.cpp
    flow_test.cpp inputs_test.cpp log_test.cpp params_test.cpp path_facts_test.cpp script_test.cpp)
  velk_test_program(ruledb SOURCES records_roundtrip_test.cpp whitelist_test.cpp)
  velk_test_program(loader SOURCES byte_order_test.cpp loader_test.cpp lock_test.cpp
    script_recognizer_test.cpp script_rules_test.cpp non_regular_test.cpp relocation_damage_test.cpp fault_classes_test.cpp)
  velk_test_program(detection SOURCES danger_test.cpp domain_test.cpp fp_test.cpp heuristics_test.cpp
    param_check_test.cpp regex_budget_test.cpp result_test.cpp rule_match_test.cpp targets_test.cpp)
  velk_test_program(flatdb SOURCES load_test.cpp scan_test.cpp verify_installed_test.cpp)
  velk_test_program(checks SOURCES chain_check_test.cpp file_queries_test.cpp flat_checks_test.cpp
    rinit_check_test.cpp)
  # The C test includes the public headers as a consumer does.
  velk_test_program(capi SOURCES c_header_test.c headers_test.cpp)
  target_include_directories(test_capi PRIVATE ${PROJECT_SOURCE_DIR}/include)
  velk_test_program(exports SOURCES exports_test.cpp)
  add_dependencies(test_exports velk_engine)
  # The tool variant reads one fixed options directory in the build tree.
  velk_test_program(tool SOURCES tool_test.cpp PROPERTIES RESOURCE_LOCK velk_tool_test_opts_dir)
  add_dependencies(test_tool velk_flow_check_test)
  target_compile_definitions(test_tool PRIVATE VELK_TOOL_TEST_BIN="$<TARGET_FILE:velk_flow_check_test>"
    VELK_TOOL_TEST_OPTS_DIR="${VELK_TOOL_OPTS_DIR_test}")

  # Every include points down the layer order of cmake/velk_layers.cmake.
  add_test(NAME layering COMMAND ${CMAKE_COMMAND} -DVELK_SOURCE_DIR=${PROJECT_SOURCE_DIR}
    -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
  # ... and the check finds each kind of fault planted in a small tree.
  add_test(NAME layering_finds_faults COMMAND ${CMAKE_COMMAND}
    -DVELK_SOURCE_DIR=${PROJECT_SOURCE_DIR}/tests/layering
    -DVELK_LAYERS_FILE=${PROJECT_SOURCE_DIR}/tests/layering/layers.cmake
    -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
  set_tests_properties(layering_finds_faults PROPERTIES PASS_REGULAR_EXPRESSION
    "7 fault\\(s\\).*low/a.cpp: includes high/b.h of module high, which lies above low.*belongs to no module.*not listed in the SOURCES.*high/c: a unit \\(header and source\\) that includes a unit which includes it back")

  # A consumer project built against an installed tree, through the CMake
  # package and through pkg-config.
  add_test(NAME installed_package COMMAND ${PROJECT_SOURCE_DIR}/tests/package/run
    ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/tests/package/consumer)
  set_tests_properties(installed_package PROPERTIES TIMEOUT 600)
endif()

if(VELK_BUILD_BENCH)
  find_package(benchmark QUIET)
  if(benchmark_FOUND)
    foreach(name bench_checks bench_hot_paths bench_inputs bench_load bench_match_rules bench_reliability bench_restore)
      add_executable(${name} ${PROJECT_SOURCE_DIR}/bench/${name}.cpp)
      target_link_libraries(${name} PRIVATE velk_rulewriter velk_all benchmark::benchmark Threads::Threads)
    endforeach()
  endif()
endif()

if(VELK_BUILD_FUZZ)
  # libFuzzer harnesses, one per file reader: each fuzz/*.cpp is one program
  # named after its file, plus the seed writer fuzz/seeds/write_seeds.cpp
  # (an ordinary program) that writes starting corpora with the rule writers.
  # `velk_fuzz` builds all of them; scripts/fuzz drives the whole run.
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VELK_BUILD_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # A fuzz run is only worth its time with the memory checkers on; without
  # VELK_SANITIZE the fuzz build turns them on for its own targets.
  set(VELK_FUZZ_SAN "")
  if(NOT VELK_SANITIZE)
    set(VELK_FUZZ_SAN -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  endif()
  # The code under test carries libFuzzer's coverage instrumentation; only
  # the harnesses link the fuzzer's runtime and its main.
  foreach(tgt IN LISTS VELK_MODULE_TARGETS ITEMS velk_rulewriter_base velk_rulewriter)
    target_compile_options(${tgt} PRIVATE -fsanitize=fuzzer-no-link ${VELK_FUZZ_SAN})
  endforeach()
  # The shared library is linked with --no-undefined, which clang's
  # sanitizer runtimes (linked into executables only) cannot satisfy; it is
  # not part of a fuzz build's default target.
  set_target_properties(velk_engine PROPERTIES EXCLUDE_FROM_ALL ON)

  add_custom_target(velk_fuzz)
  # A new harness is listed here.
  foreach(name fuzz_byte_order fuzz_calls fuzz_config fuzz_exclude fuzz_flatdb fuzz_inputs fuzz_restore_dump
               fuzz_restore_mmap_dump fuzz_rule_files fuzz_whitelist)
    add_executable(${name} ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${VELK_FUZZ_SAN})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer ${VELK_FUZZ_SAN})
    target_link_libraries(${name} PRIVATE velk_rulewriter velk_all Threads::Threads)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    add_dependencies(velk_fuzz ${name})
  endforeach()

  set(VELK_SEED_WRITER_SRC ${PROJECT_SOURCE_DIR}/fuzz/seeds/write_seeds.cpp)
  add_executable(velk_fuzz_write_seeds ${VELK_SEED_WRITER_SRC})
  # It links the instrumented objects without libFuzzer: the sanitizer
  # runtime supplies do-nothing coverage callbacks.
  target_compile_options(velk_fuzz_write_seeds PRIVATE ${VELK_FUZZ_SAN})
  target_link_options(velk_fuzz_write_seeds PRIVATE ${VELK_FUZZ_SAN})
  target_link_libraries(velk_fuzz_write_seeds PRIVATE velk_rulewriter velk_all)
  add_dependencies(velk_fuzz velk_fuzz_write_seeds)

  # Without VELK_SANITIZE the instrumented objects need the sanitizer
  # runtime in every other program that links them too (tools, tests).
  if(VELK_FUZZ_SAN)
    get_property(all_targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
    foreach(tgt IN LISTS all_targets)
      get_target_property(kind ${tgt} TYPE)
      if(kind STREQUAL "EXECUTABLE")
        target_link_options(${tgt} PRIVATE ${VELK_FUZZ_SAN})
      endif()
    endforeach()
  endif()
endif()
