/* velk/loader.h - part of the engine interface; include <velk_engine.h>. */
#ifndef VELK_LOADER_H
#define VELK_LOADER_H

#include "export.h"

VELK_EXTERN_C_BEGIN

VELK_EXTERN_C_END

#endif
