// Includes its own module and the one below: no fault.
#include "high/b.h"
#include "low/a.h"
