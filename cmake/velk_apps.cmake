# Real applications (tests/apps): DokuWiki, MediaWiki and WordPress from
# Debian's packages behind nginx and php-fpm on 127.0.0.1. With the PHP host
# and the rule compiler in the tree, each runs with the extension in block
# mode (then log mode) under the starter rules; without them, unprotected,
# which still proves the journeys and that every exploit really works.
#
# The extension is built by php/build.sh into a directory of its own whose
# options directory holds the starter rules: the three application tests only
# read it, so they run in parallel. VELK_APPS_FULL=1 in the environment runs
# every journey (the default leaves out the slow screen-by-screen visits).
#
# The tests are added once the whole tree is configured (deferred call), so
# that the extension's and the compiler's targets are seen whatever the order
# of the includes in CMakeLists.txt.
find_package(Python3 COMPONENTS Interpreter)
find_program(VELK_APPS_FPM php-fpm8.2 PATHS /usr/sbin)
find_program(VELK_APPS_NGINX nginx PATHS /usr/sbin)
function(velk_apps_add_tests)
  if(NOT (VELK_BUILD_TESTS AND Python3_Interpreter_FOUND AND VELK_APPS_FPM AND VELK_APPS_NGINX))
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/apps-php)
  set(args)
  set(fixtures)
  if(TARGET velk_rules AND EXISTS ${CMAKE_SOURCE_DIR}/php/build.sh
     AND EXISTS ${CMAKE_SOURCE_DIR}/rules)
    add_test(NAME apps_build COMMAND ${CMAKE_SOURCE_DIR}/php/build.sh ${dir} ${dir}/opts/)
    set_tests_properties(apps_build PROPERTIES FIXTURES_SETUP velk_apps_ext TIMEOUT 900)
    add_test(NAME apps_rules COMMAND ${CMAKE_COMMAND}
      -DVELK_RULES=$<TARGET_FILE:velk_rules> -DSRC=${CMAKE_SOURCE_DIR}/rules
      -DOUT=${dir}/compiled -DROOT=${dir}/opts
      -P ${CMAKE_SOURCE_DIR}/tests/apps/install_rules.cmake)
    set_tests_properties(apps_rules PROPERTIES FIXTURES_SETUP velk_apps_rules
      FIXTURES_REQUIRED velk_apps_ext)
    set(args --so ${dir}/ext/modules/velk.so)
    set(fixtures velk_apps_ext velk_apps_rules)
  endif()
  foreach(app dokuwiki mediawiki wordpress roundcube)
    add_test(NAME apps_${app} COMMAND ${Python3_EXECUTABLE}
      ${CMAKE_SOURCE_DIR}/tests/apps/run.py ${app} ${args}
      --report ${CMAKE_BINARY_DIR}/apps-${app}.json --work-root ${CMAKE_BINARY_DIR}/apps-work)
    set_tests_properties(apps_${app} PROPERTIES TIMEOUT 900 FIXTURES_REQUIRED "${fixtures}")
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL velk_apps_add_tests)
