// Precompiled regular expressions for region rule files (see pcre_blob.h).

#include "rulewriter/pcre_blob.h"

#include <pcre.h>

#include <cstring>
#include <memory>

#include "include/brp_storage.h"

namespace velk::rw {

namespace {

struct PcreDeleter {
  void operator()(pcre* re) const { pcre_free(re); }
};
struct StudyDeleter {
  void operator()(pcre_extra* e) const { pcre_free_study(e); }
};

size_t info_size(const pcre* re, const pcre_extra* extra, int what) {
  size_t n = 0;
  if (pcre_fullinfo(re, extra, what, &n) != 0) throw std::logic_error("pcre_fullinfo failed");
  return n;
}

}  // namespace

void* region_alloc(void* region, uint64_t size, uint64_t align) {
  uint64_t slack = align > 1 ? align - 1 : 0;
  auto* block = static_cast<unsigned char*>(brp_malloc(region, size + slack));
  if (block == nullptr) throw RegionFull();
  uint64_t offset = static_cast<uint64_t>(block - static_cast<unsigned char*>(region));
  uint64_t pad = (align - offset % align) % align;
  std::memset(block, 0, size + slack);
  return block + pad;
}

CompiledRegex::CompiledRegex(const std::string& source, int options, bool study)
    : source_(source), options_(options) {
  const char* error = nullptr;
  int error_offset = 0;
  std::unique_ptr<pcre, PcreDeleter> re(
      pcre_compile(source.c_str(), options, &error, &error_offset, nullptr));
  if (!re) {
    throw std::invalid_argument("pcre_compile(\"" + source + "\"): " + (error ? error : "?") +
                                " at offset " + std::to_string(error_offset));
  }
  size_t code_size = info_size(re.get(), nullptr, PCRE_INFO_SIZE);
  const auto* bytes = reinterpret_cast<const unsigned char*>(re.get());
  code_.assign(bytes, bytes + code_size);
  if (!study) return;

  std::unique_ptr<pcre_extra, StudyDeleter> extra(
      pcre_study(re.get(), PCRE_STUDY_EXTRA_NEEDED, &error));
  if (!extra) throw std::invalid_argument("pcre_study(\"" + source + "\"): " + (error ? error : "?"));
  if ((extra->flags & PCRE_EXTRA_STUDY_DATA) == 0 || extra->study_data == nullptr) return;
  size_t study_size = info_size(re.get(), extra.get(), PCRE_INFO_STUDYSIZE);
  if (study_size == 0) return;
  const auto* sb = static_cast<const unsigned char*>(extra->study_data);
  study_.assign(sb, sb + study_size);
}

StoredRegex store_regex(void* region, const CompiledRegex& re, bool with_study) {
  StoredRegex out;
  out.code = region_alloc(region, re.code().size(), 8);
  std::memcpy(out.code, re.code().data(), re.code().size());
  if (!with_study || !re.studied()) return out;

  // One block, as pcre_study allocates it: the pcre_extra record, then the
  // study data. sizeof(pcre_extra) is a multiple of 8, so the study block
  // stays 8-byte aligned.
  static_assert(sizeof(pcre_extra) % 8 == 0);
  auto* block = static_cast<unsigned char*>(
      region_alloc(region, sizeof(pcre_extra) + re.study_block().size(), 8));
  unsigned char* study = block + sizeof(pcre_extra);
  std::memcpy(study, re.study_block().data(), re.study_block().size());
  pcre_extra extra{};
  extra.flags = PCRE_EXTRA_STUDY_DATA;
  extra.study_data = study;
  std::memcpy(block, &extra, sizeof extra);
  out.extra = block;
  return out;
}

void to_other_byte_order(const StoredRegex& stored) {
  // The head: six 32-bit fields (magic number, size, options, flags, the two
  // limits), then nine 16-bit ones (first and required character, longest
  // lookbehind, top bracket and back reference, name table offset, entry
  // size and count, reference count), as pcre_pattern_to_host_byte_order
  // reads them.
  auto* code = static_cast<unsigned char*>(stored.code);
  for (int i = 0; i < 6; ++i) {
    uint32_t v;
    std::memcpy(&v, code + 4 * i, 4);
    v = __builtin_bswap32(v);
    std::memcpy(code + 4 * i, &v, 4);
  }
  for (int i = 0; i < 9; ++i) {
    uint16_t v;
    std::memcpy(&v, code + 24 + 2 * i, 2);
    v = __builtin_bswap16(v);
    std::memcpy(code + 24 + 2 * i, &v, 2);
  }
  if (stored.extra == nullptr) return;
  // The study block: size, flags, 32 bytes of start bits, minimum length.
  pcre_extra extra;
  std::memcpy(&extra, stored.extra, sizeof extra);
  auto* study = static_cast<unsigned char*>(extra.study_data);
  for (size_t at : {size_t{0}, size_t{4}, size_t{40}}) {
    uint32_t v;
    std::memcpy(&v, study + at, 4);
    v = __builtin_bswap32(v);
    std::memcpy(study + at, &v, 4);
  }
}

}  // namespace velk::rw
