// The planted unit cycle: c includes d, whose source includes c back.
#pragma once
#include "high/d.h"
