// The request's inputs: which occur in an argument, and whether one changes
// the argument's shell structure, path, code or brings an object. Every
// attack row has a benign twin next to it that must keep working.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/inputs.h"
#include "context/params.h"

namespace {

// One input as a test states it: its VELK_INPUT_* source and the bytes themselves. The string owns
// the bytes and may hold a NUL, as the row built on kNul does.
struct In {
  int source;
  std::string bytes;
};

// One call to judge: the inputs given, the function called and its argument. kind names the single
// condition asked about and holds is the expected answer; what is only printed when an expectation
// fails.
struct Row {
  const char* what;
  std::vector<In> inputs;
  const char* function;
  std::string arg;
  uint32_t kind;
  bool holds;
};

// The input table and the parameter slots live outside the fixture and are reached through free
// functions, so both are emptied before and after a test. Otherwise one test's inputs could be
// found in the next one's arguments.
class RequestInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    velk_inputs_begin();
    velk_free_func_params_new();
  }
  void TearDown() override {
    velk_inputs_end();
    velk_free_func_params_new();
  }
  // Copies the list into the fixture and registers pointers into that copy. A second call replaces
  // kept_ and so invalidates the earlier pointers; call velk_inputs_begin() first, as the table
  // test does. A failed ASSERT here leaves only give(), and the calling test runs on.
  void give(const std::vector<In>& inputs) {
    kept_ = inputs;  // views: the bytes must outlive the checks
    // The loop runs over kept_ and not over the parameter: a braced list passed by a test is a
    // temporary that is gone when the call's statement ends.
    for (const In& in : kept_)
      ASSERT_EQ(velk_inputs_add(in.source, VELK_INPUT_VALUE, "n", 1, in.bytes.data(), in.bytes.size()), 0);
  }
  std::vector<In> kept_;
};

// The length of 8 is explicit because the constructor for a plain C string would stop at the NUL
// and keep just "a". This must stay above kRows, which copies it while being initialized:
// initialization follows the order of definition.
const std::string kNul("a\0b/../x", 8);

// What counts is the input's effect where it lands, not its bytes alone: x;id ends one command and
// starts another in "ping -c1 x;id", but stays within one word in "ping -c1 'x;id'". The function
// decides how the argument is read, so phpinfo() is code for eval without an open tag, while text
// with brackets and a semicolon written by file_put_contents is not. An upload path counts as
// coming from the request yet adds no shell structure, even with a ';' in it.
const Row kRows[] = {
    // Shell.
    {"appended command", {{VELK_INPUT_GET, "x;id"}}, "system", "ping -c1 x;id", VELK_REQ_ADDS_SHELL, true},
    {"escapeshellarg keeps it one word", {{VELK_INPUT_GET, "x;id"}}, "system", "ping -c1 'x;id'", VELK_REQ_ADDS_SHELL, false},
    {"a plain argument", {{VELK_INPUT_GET, "example.com"}}, "system", "ping -c1 example.com", VELK_REQ_ADDS_SHELL, false},
    {"a pipe", {{VELK_INPUT_GET, "a | sh"}}, "system", "echo a | sh", VELK_REQ_ADDS_SHELL, true},
    {"substitution in double quotes", {{VELK_INPUT_GET, "$(id)"}}, "system", "echo \"$(id)\"", VELK_REQ_ADDS_SHELL, true},
    {"backticks", {{VELK_INPUT_GET, "`id`"}}, "system", "echo `id`", VELK_REQ_ADDS_SHELL, true},
    {"a redirection", {{VELK_INPUT_GET, "x >/tmp/y"}}, "system", "echo x >/tmp/y", VELK_REQ_ADDS_SHELL, true},
    {"breaking out of single quotes", {{VELK_INPUT_GET, "x';id;'"}}, "system", "echo 'x';id;''", VELK_REQ_ADDS_SHELL, true},
    {"a quote boundary alone", {{VELK_INPUT_GET, "x'y'"}}, "system", "echo 'x'y''", VELK_REQ_ADDS_SHELL, true},
    {"an extra argument", {{VELK_INPUT_GET, "a -o /tmp/x"}}, "system", "curl a -o /tmp/x", VELK_REQ_ADDS_SHELL, true},
    {"spaces inside double quotes", {{VELK_INPUT_GET, "hello world"}}, "system", "grep \"hello world\" f", VELK_REQ_ADDS_SHELL, false},
    {"separator inside double quotes", {{VELK_INPUT_GET, "a;b|c"}}, "system", "echo \"a;b|c\"", VELK_REQ_ADDS_SHELL, false},
    {"escapeshellcmd escapes", {{VELK_INPUT_GET, "x;id"}}, "system", "ping x\\;id", VELK_REQ_ADDS_SHELL, false},
    {"a newline", {{VELK_INPUT_GET, "x\nid"}}, "system", "ping x\nid", VELK_REQ_ADDS_SHELL, true},
    {"URL-decoded by the application", {{VELK_INPUT_GET, "x%3Bid"}}, "system", "ping x;id", VELK_REQ_ADDS_SHELL, true},
    {"base64-decoded by the application", {{VELK_INPUT_COOKIE, "eDtpZCB8IHNo"}}, "system", "ping x;id | sh", VELK_REQ_ADDS_SHELL, true},
    {"a short input is not looked for", {{VELK_INPUT_GET, ";w"}}, "system", "ls;w", VELK_REQ_ADDS_SHELL, false},
    {"the upload path adds nothing", {{VELK_INPUT_FILE_PATH, "/tmp/phpA;b"}}, "system", "file /tmp/phpA;b", VELK_REQ_ADDS_SHELL, false},
    {"a header", {{VELK_INPUT_HEADER, "() { :; }; id"}}, "system", "x=() { :; }; id", VELK_REQ_ADDS_SHELL, true},
    {"a gadget's command", {{VELK_INPUT_COOKIE, "O:4:\"Task\":1:{s:3:\"cmd\";s:6:\"whoami\";}"}}, "system", "whoami", VELK_REQ_ADDS_SHELL, true},
    {"a template injection's command", {{VELK_INPUT_GET, "{{['whoami']|filter('system')}}"}}, "system", "whoami", VELK_REQ_ADDS_SHELL, true},
    {"the application's own command", {{VELK_INPUT_GET, "whoami is here"}}, "system", "uptime", VELK_REQ_ADDS_SHELL, false},
    {"the whole command sent", {{VELK_INPUT_POST, "whoami"}}, "system", "whoami", VELK_REQ_ADDS_SHELL, true},
    // Path.
    {"dot-dot segments", {{VELK_INPUT_GET, "../../etc/passwd"}}, "include", "pages/../../etc/passwd", VELK_REQ_ADDS_PATH, true},
    {"dots inside a name", {{VELK_INPUT_GET, "a..b.php"}}, "include", "pages/a..b.php", VELK_REQ_ADDS_PATH, false},
    {"the application's own dot-dot", {{VELK_INPUT_GET, "about"}}, "include", "../pages/about.php", VELK_REQ_ADDS_PATH, false},
    {"an absolute root", {{VELK_INPUT_GET, "/etc/passwd"}}, "include", "/etc/passwd", VELK_REQ_ADDS_PATH, true},
    {"a root the application wrote", {{VELK_INPUT_GET, "about"}}, "include", "/var/www/about.php", VELK_REQ_ADDS_PATH, false},
    {"a wrapper", {{VELK_INPUT_GET, "php://filter/resource=x"}}, "include", "php://filter/resource=x.php", VELK_REQ_ADDS_PATH, true},
    {"data: without slashes", {{VELK_INPUT_GET, "data:text/plain,x"}}, "include", "data:text/plain,x", VELK_REQ_ADDS_PATH, true},
    {"a wrapper not at the start", {{VELK_INPUT_GET, "php://x"}}, "include", "pages/php://x", VELK_REQ_ADDS_PATH, false},
    {"a NUL", {{VELK_INPUT_GET, kNul}}, "include", "p/" + kNul, VELK_REQ_ADDS_PATH, true},
    // Code.
    {"an open tag into content", {{VELK_INPUT_POST, "<?php system($_GET[1]);"}}, "file_put_contents", "x <?php system($_GET[1]);", VELK_REQ_ADDS_CODE, true},
    {"a short echo tag", {{VELK_INPUT_POST, "<?=`id`?>"}}, "file_put_contents", "<?=`id`?>", VELK_REQ_ADDS_CODE, true},
    {"a note written whole from the request", {{VELK_INPUT_POST, "<p>buy (milk); eggs</p>"}}, "file_put_contents", "<p>buy (milk); eggs</p>", VELK_REQ_ADDS_CODE, false},
    {"code written whole from the request", {{VELK_INPUT_POST, "<?php system('id');"}}, "file_put_contents", "<?php system('id');", VELK_REQ_ADDS_CODE, true},
    {"text into a compiled template", {{VELK_INPUT_POST, "hello (world);"}}, "file_put_contents", "<?php echo 1; ?>hello (world);", VELK_REQ_ADDS_CODE, false},
    {"breaking out of a string in written code", {{VELK_INPUT_POST, "'; system('id'); '"}}, "file_put_contents", "<?php $t = ''; system('id'); '';", VELK_REQ_ADDS_CODE, true},
    {"data inside a string in written code", {{VELK_INPUT_POST, "My Site"}}, "file_put_contents", "<?php $t = 'My Site';", VELK_REQ_ADDS_CODE, false},
    {"the code eval runs", {{VELK_INPUT_POST, "phpinfo()"}}, "eval", "return phpinfo();", VELK_REQ_ADDS_CODE, true},
    {"a number eval computes", {{VELK_INPUT_POST, "12345"}}, "eval", "return 12345 * 2;", VELK_REQ_ADDS_CODE, false},
    {"a string eval returns", {{VELK_INPUT_POST, "hello world"}}, "eval", "return 'hello world';", VELK_REQ_ADDS_CODE, false},
    {"interpolation in eval", {{VELK_INPUT_POST, "{$x}"}}, "eval", "return \"{$x}\";", VELK_REQ_ADDS_CODE, true},
    {"code a template injection hands to eval", {{VELK_INPUT_GET, "{{ _self.env.registerUndefinedFilterCallback('exec') }}"}}, "eval", "registerUndefinedFilterCallback('exec')", VELK_REQ_ADDS_CODE, true},
    {"an open tag inside a string in eval", {{VELK_INPUT_POST, "<?php"}}, "eval", "return '<?php';", VELK_REQ_ADDS_CODE, false},
    // Objects.
    {"a serialized object", {{VELK_INPUT_COOKIE, "O:8:\"stdClass\":0:{}"}}, "unserialize", "O:8:\"stdClass\":0:{}", VELK_REQ_ADDS_OBJECT, true},
    {"a signed length", {{VELK_INPUT_COOKIE, "O:+8:\"stdClass\":0:{}"}}, "unserialize", "O:+8:\"stdClass\":0:{}", VELK_REQ_ADDS_OBJECT, true},
    {"a custom-serialized object", {{VELK_INPUT_COOKIE, "C:11:\"ArrayObject\":0:{}"}}, "unserialize", "C:11:\"ArrayObject\":0:{}", VELK_REQ_ADDS_OBJECT, true},
    {"base64 of an object", {{VELK_INPUT_COOKIE, "Tzo4OiJzdGRDbGFzcyI6MDp7fQ=="}}, "unserialize", "O:8:\"stdClass\":0:{}", VELK_REQ_ADDS_OBJECT, true},
    {"a string in the application's object", {{VELK_INPUT_COOKIE, "hello"}}, "unserialize", "O:4:\"Pref\":1:{s:1:\"v\";s:5:\"hello\";}", VELK_REQ_ADDS_OBJECT, false},
    {"an array of strings", {{VELK_INPUT_COOKIE, "a:1:{i:0;s:3:\"abc\";}"}}, "unserialize", "a:1:{i:0;s:3:\"abc\";}", VELK_REQ_ADDS_OBJECT, false},
    // Origin.
    {"from the request", {{VELK_INPUT_GET, "report"}}, "fopen", "/var/data/report.csv", VELK_REQ_FROM_REQUEST, true},
    {"not from the request", {{VELK_INPUT_GET, "report"}}, "fopen", "/var/data/summary.csv", VELK_REQ_FROM_REQUEST, false},
    {"the upload path is from the request", {{VELK_INPUT_FILE_PATH, "/tmp/phpAbc123"}}, "rename", "/tmp/phpAbc123", VELK_REQ_FROM_REQUEST, true},
};

TEST_F(RequestInputs, EachConditionOnATableOfInputsAndArguments) {
  for (const Row& row : kRows) {
    // SetUp ran once for the whole table, so each row drops its predecessor's inputs before give()
    // replaces their bytes. Left in place, the "x;id" of the first row would also make "ping x;id"
    // hold in the URL-decoding row, whether or not "x%3Bid" was decoded.
    velk_inputs_begin();
    give(row.inputs);
    const uint32_t got = velk_inputs_test(row.arg.data(), row.arg.size(), row.kind, row.function);
    // The result can carry the origin bit beside the condition asked for, so the mask picks out
    // the row's own condition before the comparison.
    EXPECT_EQ((got & row.kind) != 0, row.holds) << row.what << ": " << row.arg;
    // A condition that holds implies the origin bit, even where the input is not literally in the
    // argument, as with "x%3Bid" and "ping x;id". The reverse is not required: a benign row may
    // well come from the request.
    if (row.holds) EXPECT_NE(got & VELK_REQ_FROM_REQUEST, 0u) << row.what;
  }
}

TEST_F(RequestInputs, AJsonBodyIsWalkedIntoItsKeysAndStrings) {
  const std::string body =
      "{\"job\": {\"opts\": [\"-n\", \"x\\u003bid\"], \"na\\\"me\": \"a | sh\"}, \"n\": 12345}";
  // The return value counts the inputs added. The charset parameter after the media type must not
  // keep the body from being read as JSON.
  ASSERT_GE(velk_inputs_add_body(body.data(), body.size(), "application/json; charset=utf-8"), 3);
  const std::string cmd = "convert -n x;id out.png";
  EXPECT_NE(velk_inputs_test(cmd.data(), cmd.size(), VELK_REQ_ADDS_SHELL, "system") & VELK_REQ_ADDS_SHELL, 0u);
  // A key is an input just like a value, here one nested below "job".
  const std::string key = "echo na\"me";
  EXPECT_EQ(velk_input_from_request(key.data(), key.size()), 1);
  // Numbers are not inputs; the whole body is one.
  const std::string num = "sleep 12345";
  // The registered whole body does contain 12345, but "sleep 12345" neither holds that body nor
  // lies inside it, so there is no match.
  EXPECT_EQ(velk_input_from_request(num.data(), num.size()), 0);
  EXPECT_EQ(velk_input_from_request(body.data(), body.size()), 1);
  // A body that is not JSON is kept whole only.
  velk_inputs_begin();
  // The quoted x;id would be a second input if this text were walked; the result 1 counts the
  // whole body alone.
  const std::string xml = "<a>\"x;id\"</a>";
  EXPECT_EQ(velk_inputs_add_body(xml.data(), xml.size(), "text/xml"), 1);
}

TEST_F(RequestInputs, FindTellsWhichInputLiesWhere) {
  give({{VELK_INPUT_GET, "x;id"}, {VELK_INPUT_COOKIE, "ping"}});
  const std::string arg = "ping -c1 x;id";
  velk_input_hit hits[4];
  // The return value is the number of hits, and 4 is the room in the array. The hits follow the
  // order of registration here, not of offset: x;id at 9 comes before ping at 0.
  ASSERT_EQ(velk_inputs_find(arg.data(), arg.size(), VELK_REQ_ADDS_SHELL, "system", hits, 4), 2);
  velk_input_info info;
  // A hit names its input by an index for velk_inputs_get(), which returns 0 on success and -1 for
  // an index with no input, such as 99 below.
  ASSERT_EQ(velk_inputs_get(hits[0].input, &info), 0);
  EXPECT_EQ(info.source, VELK_INPUT_GET);
  // "ping -c1 " fills bytes 0 to 8, so the input starts at 9.
  EXPECT_EQ(hits[0].offset, 9u);
  EXPECT_EQ(hits[0].length, 4u);
  EXPECT_EQ(hits[0].kinds, VELK_REQ_FROM_REQUEST | VELK_REQ_ADDS_SHELL);
  EXPECT_EQ(hits[1].offset, 0u);
  // Each hit has its own bits: ping is from the request but adds no structure, so the shell bit of
  // x;id must not spread to it.
  EXPECT_EQ(hits[1].kinds, VELK_REQ_FROM_REQUEST);
  EXPECT_EQ(velk_inputs_get(99, &info), -1);
}

// The word packs condition bits, an argument selector from VELK_REQ_ARG_SHIFT and fact bits from
// VELK_REQ_FACT_SHIFT. The selector is the argument's index plus one, because 0 means any
// argument: 1u picks "ls" and 2u picks "ping x;id". The shift binds tighter than |, so the
// expressions below need no brackets.
TEST_F(RequestInputs, TheConditionWordSelectsArgumentsAndFacts) {
  give({{VELK_INPUT_GET, "x;id"}});
  const std::string safe = "ls", bad = "ping x;id";
  velk_add_func_param_new(safe.data(), safe.size());
  velk_add_func_param_new(bad.data(), bad.size());
  EXPECT_EQ(velk_request_condition_holds(VELK_REQ_ADDS_SHELL, "system"), 1);                 // any
  EXPECT_EQ(velk_request_condition_holds(VELK_REQ_ADDS_SHELL | 1u << VELK_REQ_ARG_SHIFT, "system"), 0);  // arg 0
  EXPECT_EQ(velk_request_condition_holds(VELK_REQ_ADDS_SHELL | 2u << VELK_REQ_ARG_SHIFT, "system"), 1);  // arg 1
  const uint32_t written = VELK_FACT_WRITTEN_BY_REQUEST << VELK_REQ_FACT_SHIFT;
  // Arguments do not satisfy a word made of fact bits alone: "ping x;id" is in its slot, yet the
  // answer stays 0 until the fact is set.
  EXPECT_EQ(velk_request_condition_holds(written, "include"), 0);
  velk_set_call_facts(VELK_FACT_WRITTEN_BY_REQUEST);
  EXPECT_EQ(velk_request_condition_holds(written, "include"), 1);
  EXPECT_EQ(velk_request_condition_holds(written | VELK_REQ_ADDS_SHELL, "system"), 1);
  // A call fact ends with its call's slots; a request fact with the request.
  velk_free_func_params_new();
  // Only the slots were freed and the inputs are still registered, so the fact ended with the
  // call, not with the request.
  EXPECT_EQ(velk_request_condition_holds(written, "include"), 0);
  velk_set_request_facts(VELK_FACT_SCRIPT_WRITTEN_BY_REQUEST);
  // Compared for equality rather than masked, so a call fact left over from before would fail here
  // too.
  EXPECT_EQ(velk_current_facts(), VELK_FACT_SCRIPT_WRITTEN_BY_REQUEST);
  velk_inputs_begin();
  EXPECT_EQ(velk_current_facts(), 0u);
}

// The condition reads the whole argument: padding past the slot text's
// 1024 bytes, or a NUL before the input, hides nothing.
TEST_F(RequestInputs, TheConditionReadsTheWholeArgument) {
  // Given once for both rounds: freeing the parameter slots in the loop leaves the input table
  // alone.
  give({{VELK_INPUT_GET, "x;id"}});
  // In the first argument the input starts at byte 1506, after 5 + 1500 + 1 bytes. The second
  // needs an explicit length to get past its NUL; 13 counts "echo a", the NUL, " x;id" and the
  // literal's own terminator, 6 + 1 + 5 + 1.
  for (const std::string& arg : {std::string("echo ") + std::string(1500, 'a') + " x;id",
                                 std::string("echo a\0 x;id", 13)}) {
    // The condition word selects no particular argument, so the first one, if left in its slot,
    // would answer for the second.
    velk_free_func_params_new();
    velk_add_func_param_new(arg.data(), arg.size());
    EXPECT_EQ(velk_request_condition_holds(VELK_REQ_ADDS_SHELL, "system"), 1) << arg.size();
  }
}

// Many plain inputs first do not push an attack out of a full table, and a
// long input is found whole in an argument longer than the search window.
TEST_F(RequestInputs, AFloodOfPlainInputsKeepsTheAttackAndLongInputsAreFound) {
  // Static because the table keeps pointers, and TearDown runs after the test's locals are gone.
  static char plain[] = "value";
  // Equal inputs are not merged; each takes an entry, so VELK_INPUT_MAX of them fill the table.
  for (int i = 0; i < VELK_INPUT_MAX; ++i)
    ASSERT_EQ(velk_inputs_add(VELK_INPUT_GET, VELK_INPUT_VALUE, nullptr, 0, plain, 5), 0);
  static const std::string attack = "x;id";
  // On a full table a plain input is refused with -1, as the next test shows, but one with shell
  // structure is still taken. The overflow fact is set all the same.
  EXPECT_EQ(velk_inputs_add(VELK_INPUT_POST, VELK_INPUT_VALUE, nullptr, 0, attack.data(), attack.size()), 0);
  const std::string cmd = "ping x;id";
  EXPECT_NE(velk_inputs_test(cmd.data(), cmd.size(), VELK_REQ_ADDS_SHELL, "system") & VELK_REQ_ADDS_SHELL, 0u);
  EXPECT_NE(velk_current_facts() & VELK_FACT_INPUTS_OVERFLOW, 0u);

  velk_inputs_begin();
  // The open tag lies behind VELK_INPUT_ARG_SCAN_MAX plain bytes, so a check of only that many
  // bytes from the start would see nothing but the letter a.
  static const std::string code = std::string(VELK_INPUT_ARG_SCAN_MAX, 'a') + "<?php system($_GET[1]);";
  ASSERT_EQ(velk_inputs_add(VELK_INPUT_POST, VELK_INPUT_VALUE, nullptr, 0, code.data(), code.size()), 0);
  const std::string content = "header " + code;
  EXPECT_NE(velk_inputs_test(content.data(), content.size(), VELK_REQ_ADDS_CODE, "file_put_contents") &
                VELK_REQ_ADDS_CODE,
            0u);
  // An input that almost occurs everywhere costs one linear search, not one
  // comparison per place (this would not end otherwise).
  velk_inputs_begin();
  // This differs from a run of 'a' only in its last byte. Comparing afresh at each of the 2^21
  // possible starts in the 3 MiB argument would read about 2^20 bytes every time, 2^41 in total.
  static const std::string near = std::string(1 << 20, 'a') + "b";
  ASSERT_EQ(velk_inputs_add(VELK_INPUT_POST, VELK_INPUT_VALUE, nullptr, 0, near.data(), near.size()), 0);
  const std::string hay(3 << 20, 'a');
  EXPECT_EQ(velk_input_from_request(hay.data(), hay.size()), 0);
  // Many inputs with structure in one long argument: past the lexers'
  // budget the argument counts as shaped.
  velk_inputs_begin();
  static std::vector<std::string> many;
  std::string big;
  // The vector is filled before anything is registered, because its growth moves the strings and
  // would leave the table with stale pointers.
  for (int i = 0; i < 600; ++i) many.push_back("w" + std::to_string(i) + " x");
  for (const std::string& m : many) {
    velk_inputs_add(VELK_INPUT_GET, VELK_INPUT_VALUE, nullptr, 0, m.data(), m.size());
    // Each input sits inside single quotes and so adds no structure by itself, like the
    // escapeshellarg row. The shell bit expected below therefore comes from the exhausted budget.
    big += "echo '" + m + "' ; ";
  }
  // The pieces make 9490 bytes; spaces pad them to 40960, which adds length but no structure.
  big.resize(size_t(40) << 10, ' ');
  EXPECT_NE(velk_inputs_test(big.data(), big.size(), VELK_REQ_ADDS_SHELL, "system") & VELK_REQ_ADDS_SHELL, 0u);
  // The object and path tests read only around each occurrence, so no
  // budget runs out for them: an application's own long serialized list
  // (a localisation cache) that holds the request's words many times, and
  // one object of its own, is not an object the request brought.
  velk_inputs_begin();
  static const std::string words[] = {"edit", "submit", "wikitext"};
  // The reference matters: a loop variable held by value would register the bytes of a copy that
  // dies after each round.
  for (const std::string& w : words) velk_inputs_add(VELK_INPUT_POST, VELK_INPUT_VALUE, nullptr, 0, w.data(), w.size());
  std::string cache = "a:1:{s:8:\"messages\";a:20000:{";
  for (int i = 0; i < 20000; ++i)
    cache += "i:" + std::to_string(i) + ";s:" + std::to_string(10 + i % 3) + ":\"" + words[i % 3] + "-" + std::to_string(i) + "\";";
  cache += "}O:8:\"Language\":0:{}}";
  EXPECT_EQ(velk_inputs_test(cache.data(), cache.size(), VELK_REQ_ADDS_OBJECT | VELK_REQ_ADDS_PATH, "unserialize") &
                (VELK_REQ_ADDS_OBJECT | VELK_REQ_ADDS_PATH),
            0u);
  // ... while an object marker the request's bytes touch still is.
  static const std::string gadget = "O:8:\"Language";
  velk_inputs_add(VELK_INPUT_COOKIE, VELK_INPUT_VALUE, nullptr, 0, gadget.data(), gadget.size());
  // The argument is unchanged and the three words are still registered; only the added input
  // covers the object marker, so it alone turns the answer.
  EXPECT_NE(velk_inputs_test(cache.data(), cache.size(), VELK_REQ_ADDS_OBJECT, "unserialize") & VELK_REQ_ADDS_OBJECT, 0u);
  // A body longer than is looked at says so.
  velk_inputs_begin();
  // One byte over the limit, the smallest body that has to raise the fact.
  static const std::string body(VELK_INPUT_BODY_MAX + 1, ' ');
  velk_inputs_add_body(body.data(), body.size(), "text/plain");
  EXPECT_NE(velk_current_facts() & VELK_FACT_INPUTS_OVERFLOW, 0u);
}

TEST_F(RequestInputs, WhatDoesNotFitIsDroppedAndSaysSo) {
  static char bytes[] = "value";
  for (int i = 0; i < VELK_INPUT_MAX; ++i)
    ASSERT_EQ(velk_inputs_add(VELK_INPUT_GET, VELK_INPUT_VALUE, nullptr, 0, bytes, 5), 0);
  // A table filled to exactly VELK_INPUT_MAX is not yet an overflow; the next add is the first one
  // refused, and it leaves the count as it was.
  EXPECT_EQ(velk_current_facts() & VELK_FACT_INPUTS_OVERFLOW, 0u);
  EXPECT_EQ(velk_inputs_add(VELK_INPUT_GET, VELK_INPUT_VALUE, nullptr, 0, bytes, 5), -1);
  EXPECT_NE(velk_current_facts() & VELK_FACT_INPUTS_OVERFLOW, 0u);
  EXPECT_EQ(velk_inputs_count(), uint32_t{VELK_INPUT_MAX});
  // The arena of decoded copies is bounded too.
  velk_inputs_begin();
  static std::string escaped(4096, 'a');
  // The text now starts with %41, the escape for 'A', so its decoded form is 4096 - 2 = 4094 bytes
  // long.
  escaped[0] = '%', escaped[1] = '4', escaped[2] = '1';
  int refused = 0;
  // 64 decoded copies would need 64 * 4094 = 262016 bytes, more than the arena may hold. The test
  // asks only that some are refused, not which is the first.
  for (int i = 0; i < 64; ++i)
    refused += velk_inputs_add(VELK_INPUT_GET, VELK_INPUT_VALUE, nullptr, 0, escaped.data(), escaped.size()) != 0;
  EXPECT_GT(refused, 0);
  EXPECT_NE(velk_current_facts() & VELK_FACT_INPUTS_OVERFLOW, 0u);
  // Refused for its source: the same bytes were accepted above under VELK_INPUT_GET.
  EXPECT_EQ(velk_inputs_add(99, VELK_INPUT_VALUE, nullptr, 0, bytes, 5), -1);
}

}  // namespace
