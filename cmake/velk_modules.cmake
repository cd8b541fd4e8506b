# Every engine module is one folder compiled into one OBJECT library; the
# public static and shared libraries are made of all of them. Sources are
# picked up by glob so that adding a file to a module needs no edit here.

set(VELK_ENGINE_FLAGS -fno-exceptions -fno-rtti -fvisibility=hidden -fvisibility-inlines-hidden)

# Module folder -> target name. Order is the layering, lowest first.
set(VELK_MODULES
  util:velk_util
  shared-storage:velk_storage
  containers:velk_containers
  ruledb:velk_ruledb
  context:velk_context
  detection:velk_detection
  flatdb:velk_flatdb)

set(VELK_MODULE_TARGETS "")
foreach(entry IN LISTS VELK_MODULES)
  string(REPLACE ":" ";" pair "${entry}")
  list(GET pair 0 dir)
  list(GET pair 1 tgt)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${tgt} OBJECT ${srcs})
  target_compile_options(${tgt} PRIVATE ${VELK_ENGINE_FLAGS})
  target_compile_definitions(${tgt} PRIVATE VELK_BUILDING_ENGINE=1
    VELK_OPTS_DIR_DEFAULT="${VELK_OPTS_DIR}")
  target_include_directories(${tgt} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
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
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${lib} PUBLIC PkgConfig::PCRE PkgConfig::HS OpenSSL::Crypto)
endforeach()
target_link_options(velk_engine PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL)

# Internal link bundle for tests, tools and benchmarks: every module's objects
# with hidden symbols still reachable.
add_library(velk_all INTERFACE)
target_link_libraries(velk_all INTERFACE ${VELK_MODULE_TARGETS} ${VELK_ENGINE_OBJECTS})

# Rule-file writers (full C++: exceptions and the standard library allowed).
# The twin-region builder stands on the storage layer alone, so the lower
# layers' tests can use it without the upper modules.
add_library(velk_rulewriter_base STATIC ${CMAKE_SOURCE_DIR}/rulewriter/twin_region.cpp)
target_include_directories(velk_rulewriter_base PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
file(GLOB RULEWRITER_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/rulewriter/*.cpp)
list(REMOVE_ITEM RULEWRITER_SRCS ${CMAKE_SOURCE_DIR}/rulewriter/twin_region.cpp)
if(NOT RULEWRITER_SRCS)
  set(RULEWRITER_SRCS ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
endif()
add_library(velk_rulewriter STATIC ${RULEWRITER_SRCS})
target_include_directories(velk_rulewriter PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(velk_rulewriter PUBLIC velk_rulewriter_base velk_all PkgConfig::PCRE PkgConfig::HS OpenSSL::Crypto)

# The flow-check tool. velk_flow_check reads the compiled-in options
# directory and is installed. The same source is built twice more, each for
# a fixed options directory inside the build tree, and never installed:
# velk_flow_check_test for the tool's end-to-end tests, velk_flow_check_demo
# for velk_demo, which writes a sample rule set there and runs it.
set(VELK_TOOL_SRC ${CMAKE_SOURCE_DIR}/tool/velk_flow_check.cpp)
if(EXISTS ${VELK_TOOL_SRC})
  add_executable(velk_flow_check ${VELK_TOOL_SRC})
  target_link_libraries(velk_flow_check PRIVATE velk_engine_static)
  install(TARGETS velk_flow_check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  set(VELK_TOOL_OPTS_DIR_test ${CMAKE_BINARY_DIR}/tool-test-opts/)
  set(VELK_TOOL_OPTS_DIR_demo ${CMAKE_BINARY_DIR}/demo-opts/)
  foreach(variant test demo)
    add_executable(velk_flow_check_${variant} ${VELK_TOOL_SRC})
    target_link_libraries(velk_flow_check_${variant} PRIVATE velk_engine_static)
    target_include_directories(velk_flow_check_${variant} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(velk_flow_check_${variant} PRIVATE
      VELK_TOOL_OPTS_DIR="${VELK_TOOL_OPTS_DIR_${variant}}")
  endforeach()

  add_executable(velk_demo ${CMAKE_SOURCE_DIR}/tool/demo.cpp)
  target_link_libraries(velk_demo PRIVATE velk_rulewriter velk_all)
  target_compile_definitions(velk_demo PRIVATE VELK_DEMO_OPTS_DIR="${VELK_TOOL_OPTS_DIR_demo}"
    VELK_DEMO_TOOL="$<TARGET_FILE:velk_flow_check_demo>")
  add_dependencies(velk_demo velk_flow_check_demo)
endif()

install(TARGETS velk_engine velk_engine_static
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/velk_engine.h include/brp_storage.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/velk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(cmake/velk_engine.pc.in ${CMAKE_BINARY_DIR}/velk_engine.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/velk_engine.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(VELK_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # One test program per folder under tests/. The lower layers link only what
  # they stand on, so they build while upper modules are still in progress.
  set(VELK_TEST_LINK_util velk_util)
  set(VELK_TEST_LINK_storage velk_util velk_storage velk_rulewriter_base)
  set(VELK_TEST_LINK_containers velk_util velk_storage velk_containers velk_rulewriter_base)
  file(GLOB test_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/*)
  foreach(d IN LISTS test_dirs)
    if(NOT IS_DIRECTORY ${d})
      continue()
    endif()
    get_filename_component(name ${d} NAME)
    file(GLOB tsrcs CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    if(NOT tsrcs)
      continue()
    endif()
    add_executable(test_${name} ${tsrcs})
    if(DEFINED VELK_TEST_LINK_${name})
      target_link_libraries(test_${name} PRIVATE ${VELK_TEST_LINK_${name}})
    else()
      target_link_libraries(test_${name} PRIVATE velk_rulewriter velk_all)
    endif()
    target_link_libraries(test_${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
    target_compile_definitions(test_${name} PRIVATE VELK_BUILD_DIR="${CMAKE_BINARY_DIR}"
      VELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set(extra_props "")
    if(name STREQUAL "tool")
      # The tool variant reads one fixed options directory in the build tree.
      add_dependencies(test_tool velk_flow_check_test)
      target_compile_definitions(test_tool PRIVATE VELK_TOOL_TEST_BIN="$<TARGET_FILE:velk_flow_check_test>"
        VELK_TOOL_TEST_OPTS_DIR="${VELK_TOOL_OPTS_DIR_test}")
      set(extra_props RESOURCE_LOCK velk_tool_test_opts_dir)
    elseif(name STREQUAL "exports")
      add_dependencies(test_exports velk_engine)
    endif()
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${extra_props})
  endforeach()
endif()

if(VELK_BUILD_BENCH)
  find_package(benchmark QUIET)
  if(benchmark_FOUND)
    file(GLOB bench_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
    foreach(b IN LISTS bench_srcs)
      get_filename_component(name ${b} NAME_WE)
      add_executable(${name} ${b})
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
  file(GLOB fuzz_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  foreach(f IN LISTS fuzz_srcs)
    get_filename_component(name ${f} NAME_WE)
    add_executable(${name} ${f})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${VELK_FUZZ_SAN})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer ${VELK_FUZZ_SAN})
    target_link_libraries(${name} PRIVATE velk_rulewriter velk_all Threads::Threads)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
    add_dependencies(velk_fuzz ${name})
  endforeach()

  set(VELK_SEED_WRITER_SRC ${CMAKE_SOURCE_DIR}/fuzz/seeds/write_seeds.cpp)
  if(EXISTS ${VELK_SEED_WRITER_SRC})
    add_executable(velk_fuzz_write_seeds ${VELK_SEED_WRITER_SRC})
    # It links the instrumented objects without libFuzzer: the sanitizer
    # runtime supplies do-nothing coverage callbacks.
    target_compile_options(velk_fuzz_write_seeds PRIVATE ${VELK_FUZZ_SAN})
    target_link_options(velk_fuzz_write_seeds PRIVATE ${VELK_FUZZ_SAN})
    target_link_libraries(velk_fuzz_write_seeds PRIVATE velk_rulewriter velk_all)
    add_dependencies(velk_fuzz velk_fuzz_write_seeds)
  endif()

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
