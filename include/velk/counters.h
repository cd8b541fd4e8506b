/* velk/counters.h - part of the engine interface; include <velk_engine.h>. */
#ifndef VELK_COUNTERS_H
#define VELK_COUNTERS_H

#include "export.h"

VELK_EXTERN_C_BEGIN

VELK_EXTERN_C_END

#endif
