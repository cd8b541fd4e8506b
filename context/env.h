// Server variables of the request: the fixed name filter and the
// process-wide server-variable list, filled from the environment.
#pragma once

#include "include/velk/env.h"

// The server-variable list. Entries are whole environment entries
// (name=value) of at most 1024 characters, without names, in the order found.
extern velk_func_params velk_global_server;
