// Twin-region builder (see twin_region.h).
