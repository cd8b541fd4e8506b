// The mail heuristic over function names and their port arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detection/detection.h"
#include "tests/detection/test_support.h"

namespace {

struct MailCase {
  const char* function;
  std::vector<std::string> args;
  int expected;
};

TEST(MailHeuristic, Table) {
  const MailCase rows[] = {
      {"mail", {}, 1},
      {"mail", {"x", "y"}, 1},
      {"Mail", {}, 0},
      {"mail2", {}, 0},
      {"fsockopen", {"smtp.example", "587"}, 1},
      {"fsockopen", {"smtp.example", "587abc"}, 1},  // the number ends at the first non-digit
      {"fsockopen", {"smtp.example", "25"}, 1},
      {"fsockopen", {"smtp.example", " 465"}, 1},    // leading white space is skipped
      {"fsockopen", {"smtp.example", "26"}, 0},
      {"fsockopen", {"smtp.example", "abc"}, 0},
      {"fsockopen", {"smtp.example", ""}, 0},
      {"fsockopen", {"587"}, 0},                     // the port is slot 1
      {"fsockopen", {"h", "4294967321"}, 1},         // 2^32 + 25 taken as a 32-bit int
      {"pfsockopen", {"h", "465"}, 1},
      {"stream_socket_client", {"tcp://smtp.host:465"}, 0},  // first ':' is the scheme's
      {"stream_socket_client", {"smtp.host:465"}, 1},
      {"stream_socket_client", {"smtp.host:25:80"}, 1},
      {"stream_socket_client", {"smtp.host"}, 0},
      {"stream_socket_client", {"smtp.host:80", "465"}, 0},
      // Only the first 255 bytes are read: the port is cut to "2", then lost.
      {"stream_socket_client", {std::string(252, 'h') + ":25"}, 1},
      {"stream_socket_client", {std::string(253, 'h') + ":25"}, 0},
      {"stream_socket_client", {std::string(255, 'h') + ":25"}, 0},
      {"stream_socket_client", {std::string(10000, 'h') + ":25"}, 0},
      {"socket_connect", {"sock", "h", "25"}, 1},
      {"socket_connect", {"sock", "25"}, 0},         // needs three parameters
      {"socket_connect", {"sock", "h", "2525"}, 0},
      {"curl_exec", {"smtp.host:25"}, 0},
  };
  for (const MailCase& row : rows) {
    velk_free_func_params_new();
    for (const std::string& a : row.args) velk_add_func_param_new(a.c_str(), a.size());
    EXPECT_EQ(velk_check_mail_heuristic(row.function), row.expected)
        << row.function << " with " << row.args.size() << " args"
        << (row.args.empty() ? "" : ", last " + row.args.back().substr(0, 40));
  }
  EXPECT_EQ(velk_check_mail_heuristic(nullptr), 0);
}

TEST(MailHeuristic, OnlyFilledSlotsCount) {
  // Stale text in slot 1 from an earlier call is not read.
  velk_test::set_params({"h", "25"});
  ASSERT_EQ(velk_check_mail_heuristic("fsockopen"), 1);
  velk_test::set_params({"h"});
  EXPECT_EQ(velk_check_mail_heuristic("fsockopen"), 0);
  // A recorded length of 0 is no port even when text follows a NUL.
  velk_free_func_params_new();
  velk_add_func_param_new("h", 1);
  velk_add_func_param_new("", 0);
  EXPECT_EQ(velk_check_mail_heuristic("fsockopen"), 0);
  velk_free_func_params_new();
}

}  // namespace
