// Growing a buffer piece by piece, as the token encoder does, against std::vector as the baseline.
#include <benchmark/benchmark.h>

#include <vector>

#include "Velk/ByteBuffer.h"
#include "Velk/ByteCodec.h"

namespace {

void BM_VectorPushBack(benchmark::State& state) {
  const int n = (int)state.range(0);
  for (auto _ : state) {
    std::vector<unsigned char> v;
    for (int i = 0; i < n; ++i) v.push_back((unsigned char)i);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_WriterU8(benchmark::State& state) {
  const int n = (int)state.range(0);
  for (auto _ : state) {
    Velk::ByteBuffer b;
    Velk::ByteWriter w(b);
    for (int i = 0; i < n; ++i) w.u8((unsigned char)i);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_VectorInsertRecords(benchmark::State& state) {
  const int n = (int)state.range(0);
  const unsigned char value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (auto _ : state) {
    std::vector<unsigned char> v;
    for (int i = 0; i < n / 20; ++i) {
      unsigned char head[4] = {(unsigned char)(i >> 8), (unsigned char)i, 4, 16};
      v.insert(v.end(), head, head + 4);
      v.insert(v.end(), value, value + 16);
    }
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_WriterRecords(benchmark::State& state) {
  const int n = (int)state.range(0);
  const unsigned char value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (auto _ : state) {
    Velk::ByteBuffer b;
    Velk::ByteWriter w(b);
    for (int i = 0; i < n / 20; ++i) w.u16be((UINT2)i).u8(4).u8(16).bytes(value, 16);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_VectorPushBack)->Arg(1 << 12)->Arg(1 << 20);
BENCHMARK(BM_WriterU8)->Arg(1 << 12)->Arg(1 << 20);
BENCHMARK(BM_VectorInsertRecords)->Arg(1 << 12)->Arg(1 << 20);
BENCHMARK(BM_WriterRecords)->Arg(1 << 12)->Arg(1 << 20);
