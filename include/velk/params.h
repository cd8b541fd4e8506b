/* velk/params.h - part of the engine interface; include <velk_engine.h>. */
#ifndef VELK_PARAMS_H
#define VELK_PARAMS_H

#include "export.h"

VELK_EXTERN_C_BEGIN

VELK_EXTERN_C_END

#endif
