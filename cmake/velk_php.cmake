# The PHP host extension (php/). PHP itself is not built with the memory
# checkers, so the extension links its own release build of the engine:
# php/build.sh configures the engine in a build directory of its own, with
# the options directory given to it, and builds the extension with phpize in
# a copy of php/ inside that directory (phpize writes into its source tree).
#
# Here: the rule writer of the extension's tests, and the tests themselves,
# which build their variant (options directory under this build tree) first.
# The sample ini (log mode, every setting explained), for an operator to
# copy into PHP's configuration; the Debian package installs it as
# /etc/php/8.2/mods-available/velk.ini.
install(FILES ${PROJECT_SOURCE_DIR}/php/velk.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/velk)

add_executable(velk_php_write_rules ${PROJECT_SOURCE_DIR}/php/tests/write_rules.cpp)
target_link_libraries(velk_php_write_rules PRIVATE velk_rulewriter velk_all)

find_program(VELK_PHPIZE phpize8.2)
find_program(VELK_PHP_FPM php-fpm8.2 PATHS /usr/sbin)
find_program(VELK_NGINX nginx PATHS /usr/sbin)
if(VELK_BUILD_TESTS AND VELK_PHPIZE)
  set(VELK_PHP_TEST_DIR ${CMAKE_BINARY_DIR}/php-test)
  add_test(NAME php_build COMMAND ${PROJECT_SOURCE_DIR}/php/build.sh
    ${VELK_PHP_TEST_DIR} ${VELK_PHP_TEST_DIR}/opts/)
  set_tests_properties(php_build PROPERTIES FIXTURES_SETUP velk_php TIMEOUT 900)
  set(VELK_PHP_TESTS phpt_region phpt_flat)
  if(VELK_PHP_FPM AND VELK_NGINX)
    list(APPEND VELK_PHP_TESTS http reload load settings faults)
  endif()
  set(VELK_PHP_RULES_BIN "")
  if(TARGET velk_rules)
    # The compiler's starter rule set: its chains driven from PHP code in
    # either form, and on the same pages as the http test.
    list(APPEND VELK_PHP_TESTS phpt_starter_region phpt_starter_flat)
    set(VELK_PHP_RULES_BIN $<TARGET_FILE:velk_rules>)
    if(VELK_PHP_FPM AND VELK_NGINX)
      list(APPEND VELK_PHP_TESTS starter operator shadow bypass inputs provenance_region
        provenance_flat)
    endif()
  endif()
  foreach(t IN LISTS VELK_PHP_TESTS)
    add_test(NAME php_${t} COMMAND ${PROJECT_SOURCE_DIR}/php/tests/run.sh ${t}
      ${VELK_PHP_TEST_DIR} $<TARGET_FILE:velk_php_write_rules> ${VELK_PHP_RULES_BIN})
    set_tests_properties(php_${t} PROPERTIES FIXTURES_REQUIRED velk_php
      RESOURCE_LOCK velk_php_opts_dir TIMEOUT 600)
  endforeach()
endif()
