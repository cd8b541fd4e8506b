/* velk/flow.h - part of the engine interface; include <velk_engine.h>. */
#ifndef VELK_FLOW_H
#define VELK_FLOW_H

#include "export.h"

VELK_EXTERN_C_BEGIN

VELK_EXTERN_C_END

#endif
