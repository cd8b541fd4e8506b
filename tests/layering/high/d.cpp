#include "high/d.h"
#include "high/c.h"
