#include "high/c.h"
