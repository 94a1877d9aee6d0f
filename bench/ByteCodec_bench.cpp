// Growing a buffer piece by piece, as the token encoder does, against std::vector as the baseline.
// Each benchmark runs both in every iteration and reports ratio = ByteWriter time / vector time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "Velk/ByteBuffer.h"
#include "Velk/ByteCodec.h"

namespace {

using Clock = std::chrono::steady_clock;

const unsigned char value16[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

template <class Baseline, class Subject>
void compare(benchmark::State& state, Baseline baseline, Subject subject) {
  const int n = (int)state.range(0);
  double baseNs = 0, subjectNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    baseline(n);
    auto t1 = Clock::now();
    subject(n);
    auto t2 = Clock::now();
    baseNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    subjectNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["ratio"] = subjectNs / baseNs;
  state.counters["ns_per_byte"] = subjectNs / ((double)state.iterations() * n);
}

// One byte at a time.
void BM_Bytes(benchmark::State& state) {
  compare(
      state,
      [](int n) {
        std::vector<unsigned char> v;
        for (int i = 0; i < n; ++i) v.push_back((unsigned char)i);
        benchmark::DoNotOptimize(v.data());
      },
      [](int n) {
        Velk::ByteBuffer b;
        Velk::ByteWriter w(b);
        for (int i = 0; i < n; ++i) w.u8((unsigned char)i);
        benchmark::DoNotOptimize(b.data());
      });
}

// Token-like records: a 4-byte head and a 16-byte value.
void BM_Records(benchmark::State& state) {
  compare(
      state,
      [](int n) {
        std::vector<unsigned char> v;
        for (int i = 0; i < n / 20; ++i) {
          unsigned char head[4] = {(unsigned char)(i >> 8), (unsigned char)i, 4, 16};
          v.insert(v.end(), head, head + 4);
          v.insert(v.end(), value16, value16 + 16);
        }
        benchmark::DoNotOptimize(v.data());
      },
      [](int n) {
        Velk::ByteBuffer b;
        Velk::ByteWriter w(b);
        for (int i = 0; i < n / 20; ++i) w.u16be((UINT2)i).u8(4).u8(16).bytes(value16, 16);
        benchmark::DoNotOptimize(b.data());
      });
}

}  // namespace

// 4 KiB and 1 MiB: a ratio that stays flat shows that appending is amortised O(1).
BENCHMARK(BM_Bytes)->Arg(1 << 12)->Arg(1 << 20);
BENCHMARK(BM_Records)->Arg(1 << 12)->Arg(1 << 20);
