/* velk_seams.h - where other parts of the host plug into a request.
 *
 * Each point is a function the host calls at a fixed moment. The host
 * carries an empty (weak) definition of each, so a part adds its behaviour
 * by defining the function in its own file, nothing else changing:
 *   velk_inputs.c      the request's inputs, handed to the engine
 *   velk_provenance.c  the files a request wrote, recorded for later ones */
#ifndef VELK_SEAMS_H
#define VELK_SEAMS_H

#include <php.h>

/* Module start, after the settings and the rules (MINIT), and module end. */
void velk_inputs_startup(void);
void velk_inputs_shutdown(void);
void velk_provenance_startup(void);
void velk_provenance_shutdown(void);

/* Request start: the engine's per-request state (script, flow, server
 * variables, counters) is set and the request-start check has not run yet,
 * so that check sees what is handed over here. Runs only while rules are
 * loaded and the mode is not off. */
void velk_inputs_request_start(void);
void velk_provenance_request_start(void);

/* Request end (RSHUTDOWN), whatever happened in the request. */
void velk_inputs_request_end(void);
void velk_provenance_request_end(void);

/* After a hooked internal function ran (it was not stopped); an exception
 * it threw is pending in EG(exception). name is its dictionary name
 * ("fwrite", "ZipArchive::extractTo"), args its argc arguments,
 * return_value what it returned. A call that wrote a file records it here. */
void velk_provenance_after_call(const char *name, zval *args, uint32_t argc, zval *return_value);

/* Before the check of an include or require of arg: the facts of the call
 * (a request wrote the file it names). */
uint32_t velk_provenance_include_facts(zval *arg);

/* A request-start verdict refused the request (after
 * velk_provenance_request_start). */
void velk_provenance_request_refused(void);

/* velk_status(): adds what the part knows to the status array. */
void velk_provenance_status(zval *status);

#endif
