/* velk_seams.c - the empty defaults of the seams (see velk_seams.h): weak,
 * so that a part's own definition replaces them at link time. */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include "velk_seams.h"

#define VELK_SEAM __attribute__((weak))

VELK_SEAM void velk_inputs_startup(void) {}
VELK_SEAM void velk_inputs_shutdown(void) {}
VELK_SEAM void velk_provenance_startup(void) {}
VELK_SEAM void velk_provenance_shutdown(void) {}
VELK_SEAM void velk_inputs_request_start(void) {}
VELK_SEAM void velk_provenance_request_start(void) {}
VELK_SEAM void velk_inputs_request_end(void) {}
VELK_SEAM void velk_provenance_request_end(void) {}
VELK_SEAM void velk_provenance_after_call(const char *name, zval *args, uint32_t argc,
                                          zval *return_value) {
  (void)name;
  (void)args;
  (void)argc;
  (void)return_value;
}
VELK_SEAM uint32_t velk_provenance_include_facts(zval *arg) {
  (void)arg;
  return 0;
}
VELK_SEAM void velk_provenance_request_refused(void) {}
VELK_SEAM void velk_provenance_status(zval *status) { (void)status; }
