/* velk_engine.h - interface of the decision engine for the PHP host module
 * and the command-line tools.
 *
 * One flat C interface over process-wide state. Results are plain integers
 * and pointers; no function prints unless it says so. Pointers returned into
 * the loaded rule database stay valid until the database is unloaded or
 * reloaded. One thread at a time uses the engine.
 *
 * The declarations are grouped by subject in the headers under velk/; this
 * header is the one to include. */
#ifndef VELK_ENGINE_H
#define VELK_ENGINE_H

#include "velk/export.h"
#include "velk/util.h"
#include "velk/containers.h"
#include "velk/records.h"
#include "velk/whitelist.h"
#include "velk/loader.h"
#include "velk/params.h"
#include "velk/env.h"
#include "velk/script.h"
#include "velk/flow.h"
#include "velk/log.h"
#include "velk/counters.h"
#include "velk/metrics.h"
#include "velk/inputs.h"
#include "velk/detection.h"
#include "velk/flatdb.h"
#include "velk/entry.h"

#endif
