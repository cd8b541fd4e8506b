dnl The velk extension: reports hooked PHP calls to the decision engine and
dnl stops the ones that complete a known attack chain.
PHP_ARG_WITH([velk],
  [for the velk engine],
  [AS_HELP_STRING([--with-velk=DIR], [Build directory holding libvelk_engine.a])])
PHP_ARG_WITH([velk-include], [for the velk engine headers],
  [AS_HELP_STRING([--with-velk-include=DIR], [Directory holding velk_engine.h])], [no], [no])
PHP_ARG_WITH([velk-opts-dir], [for the velk options directory],
  [AS_HELP_STRING([--with-velk-opts-dir=DIR],
    [Options directory the engine was built for (default /usr/share/velk-php-opts/)])],
  [/usr/share/velk-php-opts/], [no])

if test "$PHP_VELK" != "no"; then
  if test "$PHP_THREAD_SAFETY" = "yes"; then
    AC_MSG_ERROR([velk cannot be built for a thread-safe (ZTS) PHP: the engine keeps one request's state per process])
  fi
  if test ! -f "$PHP_VELK/libvelk_engine.a"; then
    AC_MSG_ERROR([libvelk_engine.a not found in $PHP_VELK])
  fi
  if test "$PHP_VELK_INCLUDE" = "no"; then
    PHP_VELK_INCLUDE="$PHP_VELK/../include"
  fi
  if test ! -f "$PHP_VELK_INCLUDE/velk_engine.h"; then
    AC_MSG_ERROR([velk_engine.h not found in $PHP_VELK_INCLUDE])
  fi
  PHP_ADD_INCLUDE([$PHP_VELK_INCLUDE])
  AC_DEFINE_UNQUOTED([VELK_PHP_OPTS_DIR], ["$PHP_VELK_OPTS_DIR"], [options directory of the engine])

  dnl The engine goes in whole and stays private: none of its symbols (nor
  dnl those of the libraries linked statically with it) is exported by velk.so.
  VELK_LIBS=`pkg-config --libs libpcre libhs`
  dnl The provenance store (libvelk_provenance.a, beside the engine) on LMDB.
  VELK_LIBS="$VELK_LIBS `pkg-config --libs lmdb`"
  VELK_SHARED_LIBADD="-Wl,--whole-archive $PHP_VELK/libvelk_engine.a $PHP_VELK/libvelk_provenance.a -Wl,--no-whole-archive -Wl,--exclude-libs,ALL $VELK_LIBS -lcrypto -lstdc++"
  PHP_SUBST(VELK_SHARED_LIBADD)
  dnl One file per concern (velk.c lists them); a part of the host that plugs
  dnl into a seam (velk_seams.h) adds its file here.
  VELK_SOURCES="velk.c velk_settings.c velk_reload.c velk_hooks.c velk_args.c"
  VELK_SOURCES="$VELK_SOURCES velk_verdict.c velk_log.c velk_status.c velk_request.c velk_seams.c"
  VELK_SOURCES="$VELK_SOURCES velk_inputs.c velk_provenance.c"
  dnl Only the module entry is exported: the parts see each other, nothing else
  dnl sees them.
  PHP_NEW_EXTENSION(velk, $VELK_SOURCES, $ext_shared,,
    [-DZEND_ENABLE_STATIC_TSRMLS_CACHE=1 -fvisibility=hidden])
fi
