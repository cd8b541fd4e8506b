/*
 * Links a C++ test to a C function that returns BRP_SCRAMBLE_KEY, so both languages must compile
 * the public headers and agree on the key.
 */
#include <gtest/gtest.h>

#include <brp_storage.h>
#include <velk_engine.h>

extern "C" int velk_c_header_test_anchor(void);

TEST(PublicHeaders, CompileAsCAndCxx) { EXPECT_EQ(velk_c_header_test_anchor(), BRP_SCRAMBLE_KEY); }
