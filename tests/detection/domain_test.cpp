// Host part of URL-like arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "detection/detection.h"

namespace {

TEST(DomainExtraction, Table) {
  struct {
    std::string in, out;
  } rows[] = {
      {"abc://host/path", "host"},
      {"abc://host:81/p", "host"},
      {"http://www.abc.def:81/x", "abc.def"},
      {"abc", "abc"},
      {"abc://ab", "ab"},
      {"wwwx.def/a", "wwwx.def"},
      {"www.example.org", "example.org"},
      {"example.org:8080", "example.org"},
      {"a://b://c.d/e", "b"},          // the first "://" ends the scheme
      {"x://www.", ""},                // the "www." prefix alone leaves nothing
      {"", ""},
      {"ab", "ab"},
      {"abc://", ""},
      {"/etc/passwd", ""},
  };
  for (const auto& row : rows) {
    char out[256] = {};
    velk_extract_domain_name(row.in.c_str(), out);
    EXPECT_EQ(std::string(out), row.out) << row.in;
  }
}

TEST(DomainExtraction, BoundedAt255) {
  for (size_t len : {254u, 255u, 256u, 4095u, 4096u, 10000u}) {
    std::string host(len, 'h');
    // One byte more than the 256 cleared for the function: out[256] holds '#' as a guard, so a
    // write past the buffer shows.
    char out[257];
    std::memset(out, 0, 256);
    out[256] = '#';
    velk_extract_domain_name(("https://" + host + "/x").c_str(), out);
    EXPECT_EQ(std::string(out), host.substr(0, 255)) << len;
    EXPECT_EQ(out[256], '#');
    // The same limit is checked on a bare host, with no scheme to skip; 10000 characters still
    // come out as 255.
    std::memset(out, 0, 256);
    velk_extract_domain_name(host.c_str(), out);
    EXPECT_EQ(std::string(out), host.substr(0, 255)) << len;
    EXPECT_EQ(out[256], '#');
  }
}

}  // namespace
