# The safe installer of compiled rule sets (installer/install.h): a static
# library for the rule compiler's install, status, diff and rollback
# commands, its tests with the worker program they start as separate
# processes, and its benchmark. Its sources are listed with the module in
# cmake/velk_layers.cmake.
velk_module_sources(installer VELK_INSTALLER_SRCS)
add_library(velk_installer STATIC ${VELK_INSTALLER_SRCS})
target_include_directories(velk_installer PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velk_installer PUBLIC velk_rulewriter velk_all)

if(VELK_BUILD_TESTS)
  velk_test_program(install SOURCES edge_test.cpp install_test.cpp stress_test.cpp
    LINK velk_installer velk_rulewriter velk_all)
  add_executable(velk_install_reader ${PROJECT_SOURCE_DIR}/tests/install/reader/reader.cpp)
  target_include_directories(velk_install_reader PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(velk_install_reader PRIVATE velk_all)
  add_dependencies(test_install velk_install_reader)
  target_compile_definitions(test_install PRIVATE VELK_INSTALL_READER="$<TARGET_FILE:velk_install_reader>"
    VELK_RULES_BIN="$<TARGET_FILE:velk_rules>")
  add_dependencies(test_install velk_rules)
endif()

if(VELK_BUILD_BENCH AND benchmark_FOUND)
  add_executable(bench_install ${PROJECT_SOURCE_DIR}/bench/bench_install.cpp)
  target_link_libraries(bench_install PRIVATE velk_installer benchmark::benchmark Threads::Threads)
endif()
