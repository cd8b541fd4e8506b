// Exclude-list images found by fuzzing the loader, with the outcome the
// loader must give for each: the image is refused (no image, the exclusion
// check does not run), as for any file that is not a compiled pattern this
// process can match with. Every one of them made pcre_exec read outside the
// image, or through an address taken from the file, when it was taken.
//
// Only the pattern's header is checked: damage inside the compiled code
// itself (an item whose offset leads past the code) is not detectable
// through the library's interface, and the file comes from the installer
// like every other rule file.
//
// Layout of the fixed part of a compiled pattern (PCRE 8, 64-bit host), as
// far as these cases touch it:
//   OFFSET  SIZE  FIELD
//        0     4  magic number "PCRE" in this machine's byte order
//        4     4  size of the whole pattern
//       12     4  private flags (mode bits, first/required character set)
//       24     2  first character        26  2  required character
//       34     2  name table offset      36  2  name entry size
//       38     2  name count             48  8  character tables address
//       64     …  name table, then the code, ending with OP_END

#include <gtest/gtest.h>
#include <pcre.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "context/exclude.h"
#include "detection/detection.h"
#include "include/velk_engine.h"
#include "rulewriter/config_writer.h"
#include "rulewriter/whitelist_writer.h"
#include "tests/support/temp_dir.h"
#include "util/opts.h"

namespace {

// Minimised by the fuzzer: the header records a size of 64 (no code at
// all) while its name table offset (0xff00) puts the code 65 kB past the
// image, and the tables field holds an address.
const unsigned char code_past_image[] = {
    0x45, 0x52, 0x43, 0x50, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x51, 0x00, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0x00, 0x64, 0x00, 0x28, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x40, 0x77, 0x1d, 0x64, 0x78, 0x00, 0x11, 0x78,
    0x00, 0x28, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

void put_u16(std::string& image, size_t off, uint16_t v) { std::memcpy(image.data() + off, &v, sizeof v); }
void put_u64(std::string& image, size_t off, uint64_t v) { std::memcpy(image.data() + off, &v, sizeof v); }

class ExcludeListFuzzRegress : public ::testing::Test {
 protected:
  void SetUp() override {
    velk_free_exclude_list();
    velk_exclude_list_mtime = 0;
    velk_set_exclude_list_opt(1);
  }
  void TearDown() override {
    velk_free_func_params_new();
    velk_set_cur_php_fname(nullptr, nullptr, 1);
    velk_free_exclude_list();
    velk_exclude_list_mtime = 0;
  }

  // Installs the image as the exclude-list file and loads it (the time is
  // reset so that every call takes the file).
  void load(const std::string& image) {
    velk::rw::write_bytes_file(dir_ + "/" + velk_exclude_list_file, image);
    velk_free_exclude_list();
    velk_exclude_list_mtime = 0;
    velk_load_exclude_list(nullptr);
  }

  // The exclusion check over an argument that the genuine pattern matches.
  int check() {
    velk_free_func_params_new();
    const char arg[] = "/var/www/uploads/x.PHP";
    EXPECT_EQ(velk_add_func_param_new(arg, sizeof arg - 1), 0);
    velk_set_cur_php_fname("/var/www/index.php", nullptr, 1);
    return velk_check_exclude_list();
  }

  const velk_test::OptsDir opts_{"velk-exclude-regress"};
  const std::string dir_ = opts_.path();
};

TEST_F(ExcludeListFuzzRegress, GenuinePatternIsStillTaken) {
  load(velk::rw::compiled_pattern_bytes("\\.(php[0-9]?|phtml)$", PCRE_CASELESS));
  ASSERT_NE(velk_exclude_list, nullptr);
  EXPECT_EQ(check(), 1);
}

TEST_F(ExcludeListFuzzRegress, DamagedImagesAreRefused) {
  const std::string genuine = velk::rw::compiled_pattern_bytes("\\.(php[0-9]?|phtml)$", PCRE_CASELESS);
  ASSERT_GT(genuine.size(), 64u);

  // Single fields of a genuine image, each of which sends the matcher
  // outside the image or through a foreign address on its own.
  std::string tables = genuine;  // pcre_exec reads the case tables from here
  put_u64(tables, 48, 0x10);
  std::string name_offset = genuine;  // the code would start 65 kB further on
  put_u16(name_offset, 34, 0xff00);
  std::string names = genuine;  // 200 names of 200 bytes in a 135-byte image
  put_u16(names, 36, 200);
  put_u16(names, 38, 200);

  const struct {
    const char* what;
    std::string image;
  } cases[] = {
      {"code past the image, tables address", std::string(reinterpret_cast<const char*>(code_past_image),
                                                          sizeof code_past_image)},
      {"tables address", tables},
      {"name table offset", name_offset},
      {"name table size", names},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    load(c.image);
    EXPECT_EQ(velk_exclude_list, nullptr);
    EXPECT_EQ(velk_exclude_list_size, 0u);
    // A taken image would make the check read outside it.
    if (velk_exclude_list == nullptr) {
      EXPECT_EQ(check(), 0);
    }
  }
}

}  // namespace
