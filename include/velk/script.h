/* velk/script.h - part of the engine interface; include <velk_engine.h>. */
#ifndef VELK_SCRIPT_H
#define VELK_SCRIPT_H

#include "export.h"

VELK_EXTERN_C_BEGIN

VELK_EXTERN_C_END

#endif
