/* velk/inputs.h - part of the engine interface; include <velk_engine.h>.
 *
 * The request's inputs: what came from the request, for request-aware rules.
 *
 * At request start the host hands over every GET, POST and cookie key and
 * value (nested arrays walked), the raw body of a non-form request (a JSON
 * body is walked into its keys and string values), the request headers an
 * attacker controls, and each upload's client file name, type and temporary
 * path. The engine keeps a view (pointer, length) of each: the host keeps
 * the bytes alive until velk_inputs_end or the next velk_inputs_begin. Only
 * bytes the engine makes itself (a JSON string with escapes, and the one
 * extra URL- or base64-decoding below) are copied, into a fixed arena.
 *
 * Memory is fixed per process (one request at a time): at most
 * VELK_INPUT_MAX inputs and VELK_INPUT_ARENA bytes of copies. What does not
 * fit is dropped (but an input holding a byte that can give it structure
 * takes the place of one that holds none), and the request then carries the
 * fact VELK_FACT_INPUTS_OVERFLOW, so that a rule can refuse such a request;
 * so does a body longer than VELK_INPUT_BODY_MAX.
 *
 * Matching is byte-exact, on the values as PHP decoded them. An input of
 * fewer than VELK_INPUT_MIN_LEN bytes is never looked for (it would be found
 * in nearly every argument). Because an application may decode once more
 * itself, an input that holds a %XX escape is also kept URL-decoded, and an
 * input that reads as base64 (at least 8 bytes of the base64 or base64url
 * alphabet, a length a whole encoding can have) also base64-decoded; only
 * one such step, never a chain of them.
 *
 * Rule conditions on inputs (velk_rule.request_cond, velk_pd_rule.request_cond)
 * are one 32-bit word whose layout both database forms share:
 *
 *   BITS   MEANING
 *   0..7   kinds (VELK_REQ_*); none = no argument condition
 *   8..11  argument: 0 = any argument, n = argument n - 1 (1..10)
 *  16..31  facts (VELK_FACT_* << 16) that must all hold
 *
 * The condition holds when every required fact holds and, when kinds are
 * given, some selected argument satisfies at least one of them. A word of 0
 * (every record written before these conditions existed) is no condition. */
#ifndef VELK_INPUTS_H
#define VELK_INPUTS_H

#include "export.h"

VELK_EXTERN_C_BEGIN

/* ---- Bounds -------------------------------------------------------------- */

#define VELK_INPUT_MAX 4096          /* inputs kept per request */
#define VELK_INPUT_ARENA 65536       /* bytes of decoded copies per request */
#define VELK_INPUT_MIN_LEN 3         /* shorter inputs are never looked for */
#define VELK_INPUT_BODY_MAX 1048576  /* bytes of a raw body looked at */
#define VELK_INPUT_ARG_SCAN_MAX 1048576 /* an input must start in these bytes of an argument */
#define VELK_INPUT_JSON_DEPTH 64     /* nesting of a JSON body walked */

/* ---- Where an input came from ------------------------------------------ */

#define VELK_INPUT_GET 1
#define VELK_INPUT_POST 2
#define VELK_INPUT_COOKIE 3
#define VELK_INPUT_HEADER 4      /* an HTTP_* server variable, or PATH_INFO */
#define VELK_INPUT_BODY 5        /* the raw body, or a key or string of a JSON body */
#define VELK_INPUT_FILE_NAME 6   /* an upload's client file name, full path or type */
#define VELK_INPUT_FILE_PATH 7   /* an upload's temporary path (the server chose it) */

/* Which part of its source an input is. */
#define VELK_INPUT_VALUE 0
#define VELK_INPUT_KEY 1

/* How the engine derived it (velk_input_info.decoded). */
#define VELK_INPUT_AS_GIVEN 0
#define VELK_INPUT_URL_DECODED 1
#define VELK_INPUT_BASE64_DECODED 2
#define VELK_INPUT_JSON_UNESCAPED 3

/* ---- Condition word ------------------------------------------------------ */

#define VELK_REQ_FROM_REQUEST 0x01u /* the argument contains an input */
#define VELK_REQ_ADDS_SHELL 0x02u   /* an input changes the command's shell structure */
#define VELK_REQ_ADDS_PATH 0x04u    /* an input brings "..", a root, a wrapper or a NUL */
#define VELK_REQ_ADDS_CODE 0x08u    /* an input adds PHP code (an open tag, or code tokens) */
#define VELK_REQ_ADDS_OBJECT 0x10u  /* an input brings a serialized object */
#define VELK_REQ_KINDS_MASK 0xFFu
#define VELK_REQ_ARG_SHIFT 8
#define VELK_REQ_ARG_MASK 0xF00u
#define VELK_REQ_FACT_SHIFT 16

/* Facts: things the host (or a module of its) knows about the request or
 * about the call being checked. */
#define VELK_FACT_WRITTEN_BY_REQUEST 0x0001u /* the file the call names was written by a request */
#define VELK_FACT_SCRIPT_WRITTEN_BY_REQUEST 0x0002u /* the entry script was written by a request */
#define VELK_FACT_INPUTS_OVERFLOW 0x0004u    /* some inputs did not fit (set by the engine) */

/* ---- Request start and end (the host) ------------------------------------ */

/* Forget the last request's inputs and request facts. */
VELK_API void velk_inputs_begin(void);

/* Add one input: bytes (len bytes, may hold NUL bytes) from source, as part
 * (VELK_INPUT_VALUE or VELK_INPUT_KEY); name (name_len bytes, may be NULL)
 * is the top-level name it was given under, shown by explanations. Both
 * are kept as views. Returns 0, or -1 when it did not fit (the overflow
 * fact is then set) or source is unknown. Inputs shorter than
 * VELK_INPUT_MIN_LEN are accepted and ignored. */
VELK_API int32_t velk_inputs_add(int32_t source, int32_t part, const char *name, uint64_t name_len,
                                 const char *bytes, uint64_t len);

/* Add a raw request body (non-form content): its first VELK_INPUT_BODY_MAX
 * bytes as one input; and when content_type names JSON (or, with no type,
 * the body starts with '{' or '['), every key and string value of it.
 * Returns the number of inputs added, or -1 when something did not fit. */
VELK_API int32_t velk_inputs_add_body(const char *body, uint64_t len, const char *content_type);

/* Forget the inputs (the host is about to release their bytes). */
VELK_API void velk_inputs_end(void);

/* Number of inputs kept, derived ones included. */
VELK_API uint32_t velk_inputs_count(void);

/* ---- Facts ---------------------------------------------------------------- */

/* Facts of the whole request (VELK_FACT_*), set after velk_inputs_begin. */
VELK_API void velk_set_request_facts(uint32_t facts);
/* Facts of the call whose arguments are in the parameter slots: set after
 * filling them; emptying the slots (velk_free_func_params_new) clears
 * them, so a fact never outlives its call. */
VELK_API void velk_set_call_facts(uint32_t facts);
/* The facts in force: request facts | call facts | engine facts. */
VELK_API uint32_t velk_current_facts(void);

/* ---- Questions about an argument ------------------------------------------ */

/* One input found in an argument. */
typedef struct velk_input_hit {
  uint32_t input;  /* index of the input (velk_inputs_get) */
  uint32_t offset; /* where it starts in the argument */
  uint32_t length; /* its length; less than the input's when the whole
                      argument lies inside the input (offset 0, the
                      argument's length) */
  uint32_t kinds;  /* the VELK_REQ_* kinds this occurrence satisfies */
} velk_input_hit;

/* What the engine keeps of one input. Pointers are valid until
 * velk_inputs_end or velk_inputs_begin. */
typedef struct velk_input_info {
  int32_t source;
  int32_t part;
  int32_t decoded;
  const char *name;
  uint64_t name_len;
  const char *bytes;
  uint64_t len;
} velk_input_info;

/* The kinds (VELK_REQ_* bits of kinds, VELK_REQ_FROM_REQUEST for any input
 * found in arg, or holding all of arg) that arg (len bytes) satisfies as an argument of function (its
 * dictionary name; NULL reads as an ordinary function: "eval", "assert"
 * and "create_function" run their argument as code). 0 when no input of
 * the request occurs in it. This is the question a module that records
 * what a request wrote asks of a path or a content. */
VELK_API uint32_t velk_inputs_test(const char *arg, uint64_t len, uint32_t kinds,
                                   const char *function);

/* 1 when some input of the request occurs in arg (len bytes), else 0. */
VELK_API int32_t velk_input_from_request(const char *arg, uint64_t len);

/* Fill hits (at most max) with the occurrences of inputs in arg, each with
 * the kinds (of those asked) it satisfies; returns how many were found
 * (possibly more than max: only max are written). */
VELK_API int32_t velk_inputs_find(const char *arg, uint64_t len, uint32_t kinds, const char *function,
                                  velk_input_hit *hits, int32_t max);

/* Input index's record; 0, or -1 outside the inputs kept. */
VELK_API int32_t velk_inputs_get(uint32_t index, velk_input_info *out);

/* Whether the condition word cond holds for the call whose arguments are in
 * the parameter slots (function as for velk_inputs_test). Both database
 * forms ask this of a rule that carries a condition. */
VELK_API int32_t velk_request_condition_holds(uint32_t cond, const char *function);

VELK_EXTERN_C_END

#endif
