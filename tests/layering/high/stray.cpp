// Not listed in SOURCES.
#include "include/nowhere.h"
