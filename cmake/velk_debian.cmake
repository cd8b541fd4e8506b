# The Debian packages (scripts/package, packaging/debian): one test builds
# them (a Release build of their own, whatever this tree's build type),
# installs them into a private root with apt-get, runs them under php-fpm
# and nginx, upgrades the rule package and removes them
# (tests/package/debs.sh). The private root shares nothing with the other
# tests (not the real /usr/share/velk-php-opts/, not PHP's configuration),
# so it needs no lock; a high COST starts it first, beside the rest,
# rather than last and alone.
find_program(VELK_DPKG_BUILDPACKAGE dpkg-buildpackage)
if(VELK_BUILD_TESTS AND VELK_DPKG_BUILDPACKAGE AND VELK_PHP_FPM AND VELK_NGINX)
  set(VELK_PACKAGE_TEST_JOBS 4)
  # Counted as two: its compiles overlap with its own single-threaded steps
  # (copying, dpkg, apt), and as four it would wait for the whole queue to
  # drain before it could start.
  add_test(NAME deb_packages COMMAND ${PROJECT_SOURCE_DIR}/tests/package/debs.sh
    ${CMAKE_BINARY_DIR}/deb-test)
  set_tests_properties(deb_packages PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900
    PROCESSORS 2 COST 10000
    ENVIRONMENT VELK_PACKAGE_JOBS=${VELK_PACKAGE_TEST_JOBS})
endif()
