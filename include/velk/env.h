/* velk/env.h - part of the engine interface; include <velk_engine.h>. */
#ifndef VELK_ENV_H
#define VELK_ENV_H

#include "export.h"

VELK_EXTERN_C_BEGIN

VELK_EXTERN_C_END

#endif
