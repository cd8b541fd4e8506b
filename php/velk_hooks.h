/* velk_hooks.h - the hooked calls.
 *
 * The hooked functions are the database's function dictionary, resolved
 * once every extension has started (post-startup callback), so functions of
 * extensions loaded later are hooked too, and again after each reload.
 *
 * Each hooked internal function gets our handler in place of its own (the
 * original is kept and called when the call may run), so unhooked functions
 * cost nothing and every way of calling a hooked one (direct,
 * call_user_func, callbacks) goes through the check. include, include_once,
 * require, require_once and eval are one opcode, ZEND_INCLUDE_OR_EVAL,
 * hooked with a user opcode handler that chains to one installed before it.
 *
 * One hooked call: the parameter slots are refilled from the arguments
 * (velk_args.h), the parameter check may upper-case the call's letter, the
 * letter goes into the flow, the chain check (or the flat check with the
 * function's record) runs on the engine's own flow buffer, and the verdict
 * (velk_verdict.h) decides whether the call runs. */
#ifndef VELK_HOOKS_H
#define VELK_HOOKS_H

#include <php.h>

/* Parameter-check bits of a function code (its third character minus '0'):
 * the host runs the parameter check when either is set. */
#define VELK_PARAM_CHECK_DOMAIN 2
#define VELK_PARAM_CHECK_PATTERN 4

/* Module start: arranges for the hooks to be set once every extension has
 * started. Module end: every function gets its own handler back. */
void velk_hooks_startup(void);
void velk_hooks_shutdown(void);

/* Unhooks everything / hooks what the loaded dictionary names; the latter
 * returns whether a function is hooked now that was not at the last
 * velk_hooks_mark (or resolve). */
void velk_hooks_unhook_all(void);
void velk_hooks_mark(void);
bool velk_hooks_resolve(void);
/* After a reload hooked functions more: opcache's JIT calls an internal
 * function it compiled a call to through the handler of then, so every
 * script is compiled again (opcache_reset) when the JIT is in use. */
void velk_hooks_recompile_if_jit(void);

/* Number of hooked functions and opcode kinds (velk_status). */
zend_long velk_hooks_count(void);

/* Request start: calls may run. velk_hooks_refuse_request: a request-start
 * verdict refused the request, so every hooked call of it is stopped. */
void velk_hooks_request_start(void);
void velk_hooks_refuse_request(void);

/* A file the request runs without an include (its entry script, a
 * prepended file) checked as an include of it with the call facts given,
 * at request start: true when the verdict refuses it. Nothing is thrown
 * (no PHP code runs yet); the caller refuses the request. */
bool velk_hooks_check_run_file(const char *path, uint32_t facts);

#endif
