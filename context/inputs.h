// The request's inputs (declared for the host in include/velk/inputs.h):
// the store (inputs.cpp) and the shape tests that decide whether an input
// changes the structure of the argument it lies in (input_shapes.cpp).
//
// The store holds views: the host keeps the bytes alive for the request.
// Its state is process-wide (one request at a time per process) and owned
// here; the call facts are cleared with the parameter slots (params.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/velk/inputs.h"

// Facts of the call in the slots; velk_free_func_params_new clears them.
extern uint32_t velk_call_facts;
// The argument slot whose test made the last velk_request_condition_holds
// hold, or -1 (it held on facts alone, or did not hold): the argument a
// verdict names when the rule tested no other.
extern int32_t velk_request_cond_arg;

// The argument in slot i as the checks see it: its bytes and length.
void velk_input_arg_view(int i, const char** bytes, uint64_t* len);

// The VELK_REQ_ADDS_* kinds of `kinds` that the input occupying
// [at, at + n) of arg (len bytes) satisfies. php_mode: the argument is run
// as PHP code from its first byte (eval and the like), else, for the code
// kind, it is content read from outside PHP tags (a file that is later
// included). An input that is the whole argument ([0, len)) adds shell
// structure, and in php_mode code, whatever the argument holds: the
// request wrote all of it.
uint32_t velk_input_shapes(const char* arg, size_t len, size_t at, size_t n, uint32_t kinds,
                           bool php_mode);

// Whether function runs its argument as PHP code ("eval", "assert",
// "create_function").
bool velk_input_runs_code(const char* function);
