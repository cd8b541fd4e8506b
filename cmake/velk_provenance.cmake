# The provenance store (provenance/, declared in cmake/velk_layers.cmake): a
# static library of its own, linked into the PHP host beside the engine and
# into velk_rules. It runs inside every PHP worker, so it is built with the
# engine's flags: no exceptions, no RTTI, hidden symbols.
velk_module_sources(provenance VELK_PROVENANCE_SRCS)
add_library(velk_provenance STATIC ${VELK_PROVENANCE_SRCS})
target_compile_options(velk_provenance PRIVATE ${VELK_ENGINE_FLAGS})
target_include_directories(velk_provenance PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velk_provenance PUBLIC PkgConfig::LMDB Threads::Threads)

if(VELK_BUILD_TESTS)
  velk_test_program(provenance SOURCES store_test.cpp LINK velk_provenance)
  # The command line's own test runs velk_rules (cmake/velk_compiler.cmake).
  add_dependencies(test_provenance velk_rules)
  target_compile_definitions(test_provenance PRIVATE VELK_RULES_BIN="$<TARGET_FILE:velk_rules>")
endif()

if(VELK_BUILD_BENCH)
  add_executable(bench_provenance ${PROJECT_SOURCE_DIR}/bench/bench_provenance.cpp)
  target_link_libraries(bench_provenance PRIVATE velk_provenance)
  target_include_directories(bench_provenance PRIVATE ${PROJECT_SOURCE_DIR})
endif()
