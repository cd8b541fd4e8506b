// The flow string and the prepared buffer: process-wide request state, used
// by the thread that runs the request.
#pragma once

#include <cstdint>

#include "include/velk/flow.h"

// ---- Flow ----------------------------------------------------------------
//
// The string is built backwards: its terminator starts in the area's last
// byte and each code is written in front of the head, so adding costs two
// byte stores. Once 512 codes are held, each add drops the oldest code from
// the tail, so the string slides two bytes towards the front per call; when
// fewer than two bytes are left in front of it, it is moved back to the end
// of the area in one go. At most 1025 bytes of the 4048 are in use, so that
// move happens once per ~1500 adds.

extern char velk_queue_buffer[VELK_QUEUE_AREA];
extern char* velk_queue_head;              // first character of the string
extern int32_t velk_queue_len;             // string length including its terminator
extern int32_t velk_queue_count;           // call codes held, 0 .. 512
extern uint64_t velk_queue_anyop;          // other operations since the last code
extern uint64_t velk_queue_anyop_limit;    // folding threshold from the last init

// ---- Prepared buffer -------------------------------------------------------

extern char velk_prepared_buffer[VELK_PREPARED_ENTRIES][VELK_PREPARED_ENTRY_SIZE];
extern int32_t velk_prepared_count;  // entries in use, 0 .. 100
extern int32_t velk_prepared_fixed;  // count saved by velk_fix_prepared_buffer
