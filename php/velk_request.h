/* velk_request.h - request start: the engine's per-request state and the
 * request-start check. */
#ifndef VELK_REQUEST_H
#define VELK_REQUEST_H

#include <php.h>

/* Module start / end: the table of script names. */
void velk_request_startup(void);
void velk_request_shutdown(void);

/* Request start (RINIT) and end (RSHUTDOWN). */
void velk_request_start(void);
void velk_request_end(void);

#endif
