/* The velk extension: runs the decision engine inside PHP. Every call of a
 * hooked function (and every include, require and eval) is reported to the
 * engine before it runs; a call that completes a known attack chain is
 * stopped in block mode and logged in every mode. */
#ifndef PHP_VELK_H
#define PHP_VELK_H

#ifdef ZTS
#error "velk cannot be built for a thread-safe (ZTS) PHP: the engine keeps one request's state per process"
#endif

extern zend_module_entry velk_module_entry;
#define phpext_velk_ptr &velk_module_entry

#define PHP_VELK_VERSION "1.0.0"

#endif
