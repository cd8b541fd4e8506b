// Includes the module above it.
#include "high/b.h"
