# The safe installer of compiled rule sets (compiler/install.h): a static
# library for the rule compiler's install command, and the worker program
# its tests start as separate processes.
add_library(velk_installer STATIC
  ${CMAKE_SOURCE_DIR}/compiler/install.cpp
  ${CMAKE_SOURCE_DIR}/compiler/install_files.cpp)
target_include_directories(velk_installer PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(velk_installer PUBLIC velk_rulewriter velk_all)

if(TARGET test_install)
  add_executable(velk_install_reader ${CMAKE_SOURCE_DIR}/tests/install/reader/reader.cpp)
  target_include_directories(velk_install_reader PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(velk_install_reader PRIVATE velk_all)
  target_link_libraries(test_install PRIVATE velk_installer)
  add_dependencies(test_install velk_install_reader)
  target_compile_definitions(test_install PRIVATE VELK_INSTALL_READER="$<TARGET_FILE:velk_install_reader>")
endif()
if(TARGET bench_install)
  target_link_libraries(bench_install PRIVATE velk_installer)
endif()
