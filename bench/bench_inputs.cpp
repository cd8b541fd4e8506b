// The request's inputs: what request start costs, and what one argument
// test against them costs, each next to its floor.
//
//   BM_FloorCopyViews      floor of request start: storing 50 (pointer,
//                          length) pairs into a table
//   BM_RequestStart        velk_inputs_begin and velk_inputs_add of 50
//                          inputs (25 names and their values, 3 to 60 bytes;
//                          two values hold a %XX escape and one reads as
//                          base64, so three decoded copies are made)
//   BM_FloorMemmem         floor of an argument test: memmem of the same 50
//                          inputs (and the 3 decoded ones) in a 180-byte
//                          command that holds none of them
//   BM_FromRequest/0       velk_input_from_request of that command
//   BM_AddsShell/0         velk_inputs_test(..., VELK_REQ_ADDS_SHELL, "system")
//                          of that command: no input in it
//   BM_AddsShell/1         of the command with one input in it, quoted
//                          (escapeshellarg), so the shell lexer reads the
//                          command twice and finds no change
//
// Counters: x_floor is each path's mean over its floor's mean, measured in
// the same run (the floor runs first). Goal: request start at most 5 us for
// 50 inputs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "include/velk/inputs.h"

namespace {

struct Input {
  std::string name, value;
};

std::vector<Input> make_inputs() {
  std::vector<Input> in;
  const char* const values[] = {"en",
                                "dashboard",
                                "1234567",
                                "a%2Fb%2Fc",
                                "Sm9obiBTbWl0aA==",
                                "john.smith@example.com",
                                "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36",
                                "desc",
                                "search terms here",
                                "50%25 off"};
  for (int i = 0; i < 25; ++i) in.push_back({"field_" + std::to_string(i), values[i % 10]});
  return in;
}

const std::vector<Input> kInputs = make_inputs();
const std::string kCommand =
    "convert /var/www/html/uploads/2026/12/photo-original.jpg -resize 1024x768 -quality 85 "
    "-strip /var/www/html/uploads/2026/12/photo-1024x768.jpg && chmod 0644 /var/www/html/out";
const std::string kQuoted = kCommand + " '" + "search terms here" + "'";

double g_floor_start_ns = 0, g_floor_test_ns = 0;

template <class F>
double timed(benchmark::State& state, F&& body) {
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const auto t1 = std::chrono::steady_clock::now();
  return state.iterations() == 0 ? 0
                                 : std::chrono::duration<double, std::nano>(t1 - t0).count() /
                                       static_cast<double>(state.iterations());
}

void start_request() {
  velk_inputs_begin();
  for (const Input& i : kInputs) {
    velk_inputs_add(VELK_INPUT_GET, VELK_INPUT_KEY, i.name.data(), i.name.size(), i.name.data(), i.name.size());
    velk_inputs_add(VELK_INPUT_GET, VELK_INPUT_VALUE, i.name.data(), i.name.size(), i.value.data(),
                    i.value.size());
  }
}

void BM_FloorCopyViews(benchmark::State& state) {
  struct View {
    const char* p;
    size_t n;
  };
  static View table[64];
  g_floor_start_ns = timed(state, [] {
    size_t k = 0;
    for (const Input& i : kInputs) {
      table[k++] = {i.name.data(), i.name.size()};
      table[k++] = {i.value.data(), i.value.size()};
    }
    benchmark::DoNotOptimize(table);
    benchmark::ClobberMemory();
  });
}

void BM_RequestStart(benchmark::State& state) {
  const double ns = timed(state, [] {
    start_request();
    benchmark::ClobberMemory();
  });
  state.counters["inputs"] = velk_inputs_count();
  state.counters["x_floor"] = g_floor_start_ns > 0 ? ns / g_floor_start_ns : 0;
}

void BM_FloorMemmem(benchmark::State& state) {
  start_request();
  std::vector<std::pair<const char*, size_t>> kept;
  for (uint32_t k = 0; k < velk_inputs_count(); ++k) {
    velk_input_info info;
    velk_inputs_get(k, &info);
    kept.push_back({info.bytes, size_t(info.len)});
  }
  g_floor_test_ns = timed(state, [&] {
    for (const auto& [p, n] : kept) benchmark::DoNotOptimize(memmem(kCommand.data(), kCommand.size(), p, n));
  });
  state.counters["inputs"] = double(kept.size());
}

void BM_FromRequest(benchmark::State& state) {
  start_request();
  const double ns = timed(state, [] {
    benchmark::DoNotOptimize(velk_input_from_request(kCommand.data(), kCommand.size()));
  });
  state.counters["x_floor"] = g_floor_test_ns > 0 ? ns / g_floor_test_ns : 0;
}

void BM_AddsShell(benchmark::State& state) {
  start_request();
  const std::string& arg = state.range(0) == 0 ? kCommand : kQuoted;
  const double ns = timed(state, [&] {
    benchmark::DoNotOptimize(velk_inputs_test(arg.data(), arg.size(), VELK_REQ_ADDS_SHELL, "system"));
  });
  state.counters["x_floor"] = g_floor_test_ns > 0 ? ns / g_floor_test_ns : 0;
}

BENCHMARK(BM_FloorCopyViews);
BENCHMARK(BM_RequestStart);
BENCHMARK(BM_FloorMemmem);
BENCHMARK(BM_FromRequest)->Arg(0);
BENCHMARK(BM_AddsShell)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
