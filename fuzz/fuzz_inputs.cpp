// libFuzzer harness for the request's inputs: the store, the decodings, the
// walk of a JSON body and the shape tests (shell and PHP lexers, paths,
// serialized objects) over any input and argument bytes.
//   byte 0   kinds asked (VELK_REQ_* bits) and, bit 7, the eval reading
//   byte 1   where the rest splits: inputs before, argument after
//   inputs   split at each 0xFF byte; the first one also goes in as a body
//            (JSON when it starts with '{')
//   argument also filled into parameter slot 0 for the condition word
#include <cstdint>
#include <cstring>
#include <vector>

#include "include/velk_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t kinds = data[0] & VELK_REQ_KINDS_MASK & 0x1F;
  const char* function = (data[0] & 0x80) != 0 ? "eval" : "system";
  const size_t split = 2 + (size - 2) * data[1] / 255;
  const char* in = reinterpret_cast<const char*>(data + 2);
  const size_t in_len = split - 2;
  const char* arg = reinterpret_cast<const char*>(data + split);
  const size_t arg_len = size - split;

  velk_inputs_begin();
  size_t start = 0;
  bool first = true;
  for (size_t i = 0; i <= in_len; ++i) {
    if (i < in_len && static_cast<uint8_t>(in[i]) != 0xFF) continue;
    if (first && i > start)
      velk_inputs_add_body(in + start, i - start, in[start] == '{' ? "application/json" : "text/plain");
    velk_inputs_add(VELK_INPUT_GET, first ? VELK_INPUT_KEY : VELK_INPUT_VALUE, in, i - start, in + start,
                    i - start);
    first = false;
    start = i + 1;
  }
  velk_input_hit hits[4];
  const int32_t found = velk_inputs_find(arg, arg_len, kinds | VELK_REQ_FROM_REQUEST, function, hits, 4);
  for (int32_t h = 0; h < found && h < 4; ++h) {
    velk_input_info info;
    if (velk_inputs_get(hits[h].input, &info) != 0) __builtin_trap();
    // An occurrence lies inside the argument and is the input's bytes, or
    // the argument lies inside the input.
    if (uint64_t{hits[h].offset} + hits[h].length > arg_len) __builtin_trap();
    if (hits[h].length == info.len ? std::memcmp(arg + hits[h].offset, info.bytes, info.len) != 0
                                   : hits[h].length != arg_len || memmem(info.bytes, info.len, arg, arg_len) == nullptr)
      __builtin_trap();
  }
  const uint32_t got = velk_inputs_test(arg, arg_len, kinds, function);
  if ((found > 0) != ((got & VELK_REQ_FROM_REQUEST) != 0)) __builtin_trap();
  velk_free_func_params_new();
  velk_add_func_param_new(arg, arg_len);
  velk_request_condition_holds(kinds | 1u << VELK_REQ_ARG_SHIFT, function);
  velk_free_func_params_new();
  velk_inputs_end();
  return 0;
}
