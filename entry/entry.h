// Entry points: the host-facing functions that choose between the two
// database forms (the flat database of flatdb/ and the region-dump database
// of ruledb/), on top of every other module. Loading and unloading
// (loader.cpp), the request-start check and the database signature
// (checks.cpp).
//
// State owned here: velk_database_version.
#pragma once

#include <cstdint>

// 0 while a region-dump database is in use (or none), 1 while the flat
// database is. Set to 0 at the start of every load.
extern int32_t velk_database_version;
