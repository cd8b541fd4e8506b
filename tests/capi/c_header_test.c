/* The public headers compile as C11. */
#include <brp_storage.h>
#include <velk_engine.h>

int velk_c_header_test_anchor(void) { return BRP_SCRAMBLE_KEY; }
