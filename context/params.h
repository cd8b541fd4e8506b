// Arguments of the current hooked call: caller-owned lists and the
// process-wide slot table (declared in include/velk/params.h, defined in
// params.cpp), plus the hooked-function lookup.
//
// The slot table is what every check reads. Its invariant: the value area of
// each slot holds a NUL-terminated text of at most 1024 characters, and the
// bytes between that text's end and its recorded length are zero, so a
// reader that takes velk_param_lens[i] bytes never sees stale data. Beside
// each slot, velk_param_views[i] covers the whole argument (the rules read
// that): for a filled slot it points at length valid bytes, an engine copy
// or, while the host borrows, the host's own; for the others it is null.
#pragma once

#include <cstddef>

#include "include/velk/params.h"

// Allocator behind every list append (entries, values, names). Defaults to
// malloc; tests point it at a failing allocator to reach the error paths.
// Not exported.
extern void* (*velk_param_alloc)(size_t size);

// Append to a list without a name: the list operation of the server-variable
// list too. Same contract as velk_add_func_param.
int velk_func_params_append(velk_func_params* list, const char* value, const char* name,
                            int32_t max);
