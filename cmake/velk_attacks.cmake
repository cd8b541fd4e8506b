# The attack corpus (tests/attacks): documented attack chains and benign
# pages running Debian's PHP libraries, each over HTTP (nginx and php-fpm on
# 127.0.0.1) and from the command line (php-cgi), unprotected and then under
# the starter rules compiled in both database forms. The test fails when an
# entry does not do what it claims unprotected, or when a class's rate falls
# below tests/attacks/rates.json.
#
# The extension is built into a directory of its own: its options directory
# is compiled in, and the run installs one form after the other into it.
find_package(Python3 COMPONENTS Interpreter)
find_program(VELK_ATTACKS_FPM php-fpm8.2 PATHS /usr/sbin)
find_program(VELK_ATTACKS_CGI php-cgi8.2)
find_program(VELK_ATTACKS_NGINX nginx PATHS /usr/sbin)
function(velk_attacks_add_tests)
  if(NOT (VELK_BUILD_TESTS AND Python3_Interpreter_FOUND AND VELK_ATTACKS_FPM
          AND VELK_ATTACKS_CGI AND VELK_ATTACKS_NGINX AND TARGET velk_rules))
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/attacks-php)
  add_test(NAME attacks_build COMMAND ${CMAKE_SOURCE_DIR}/php/build.sh ${dir} ${dir}/opts/)
  set_tests_properties(attacks_build PROPERTIES FIXTURES_SETUP velk_attacks_ext TIMEOUT 900)
  add_test(NAME attacks_corpus COMMAND ${Python3_EXECUTABLE}
    ${CMAKE_SOURCE_DIR}/tests/attacks/run.py --so ${dir}/ext/modules/velk.so
    --velk-rules $<TARGET_FILE:velk_rules> --opts-dir ${dir}/opts
    --rules ${CMAKE_SOURCE_DIR}/rules --forms dump,flat
    --report ${CMAKE_BINARY_DIR}/attacks.json --work-root ${CMAKE_BINARY_DIR}/attacks-work)
  set_tests_properties(attacks_corpus PROPERTIES TIMEOUT 900 FIXTURES_REQUIRED velk_attacks_ext)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL velk_attacks_add_tests)
