// The token codec on the largest request the system sends: a message-1 request carrying a message-2
// user token with 5000 groups of 64 characters. Each iteration builds the request from the user's
// data, serialises it, deserialises it and reads the groups back; the baseline, measured in the same
// iteration, is one SHA-1 pass over as many bytes as the request's body holds.
// ratio = codec time / SHA-1 time. The design hashes the nested body twice (setDynToken,
// getDynToken) and the outer body twice (serialize, deserialize), so 4 is the floor.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <string>
#include <vector>

#include "Velk/ByteBuffer.h"
#include "Velk/DynToken/DynToken.h"
#include "Velk/DynToken/SyncTokenIDs.h"

namespace {

using Clock = std::chrono::steady_clock;
using Velk::cwstring;
using Velk::DynToken::DynToken;

std::vector<cwstring> makeGroups() {
  std::vector<cwstring> groups;
  for (int i = 0; i < 5000; ++i) {
    std::string name = "grp-" + std::to_string(i) + "-";
    name.resize(64, 'x');
    groups.push_back(cwstring(name.c_str()));
  }
  return groups;
}

Velk::ByteBuffer buildAndSerialize(const std::vector<cwstring>& groups) {
  UserTokenIDs u;
  SyncUserTokenIDs s;
  DynToken user(TOKEN_USER);
  user.setUINT4(u.requestFlags, 1);
  user.setWString(u.clientName, cwstring("ws-0017.example.org"));
  user.setWString(u.userName, cwstring("alice"));
  user.setWString(u.password, cwstring("correct horse battery staple"));
  user.setWStringVector(u.groups, groups);
  user.setWString(u.authDomain, cwstring("EXAMPLE"));
  DynToken request(TOKEN_SYNCUSER);
  request.setUINT4(s.clientType, 1);
  request.setWString(s.clientVersion, cwstring("1.2.42.11"));
  request.setWString(s.buildDate, cwstring("2026-12-14"));
  request.setUINT4(s.timeBudget, 30000);
  request.setDynToken(s.userData, user);
  return request.serialize();
}

// As a receiver does: the received bytes are handed over, not copied.
CUINT4 deserializeAndReadBack(Velk::ByteBuffer&& wire) {
  SyncUserTokenIDs request;
  UserTokenIDs u;
  request.deserialize(std::move(wire));
  DynToken user = request.getDynToken(request.userData);
  return static_cast<CUINT4>(user.getWStringVector(u.groups, 1).size()) +
         request.getUINT4(request.timeBudget, 1);
}

void BM_Message1With5000Groups(benchmark::State& state) {
  // glibc hands the top of its heap back to the system once more than a threshold lies free there,
  // and moves that threshold at run time by the sizes of earlier large blocks. Whether each pass of
  // this loop then pays a fresh page fault for every page of its buffers depends on the order of
  // allocations long before it, and those faults would swamp the codec's own cost. A fixed policy
  // makes every run measure the same thing.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  const std::vector<cwstring> groups = makeGroups();
  const CUINT4 bodyBytes = buildAndSerialize(groups).size() - Velk::DynToken::TOKEN_HEADER_SIZE;
  Velk::ByteBuffer same;
  same.extend(bodyBytes);
  unsigned char digest[Velk::DynToken::TOKEN_DIGEST_SIZE];

  double shaNs = 0, codecNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    DynToken::digest(same.data(), same.size(), digest);
    benchmark::DoNotOptimize(digest);
    auto t1 = Clock::now();
    Velk::ByteBuffer wire = buildAndSerialize(groups);
    CUINT4 check = deserializeAndReadBack(std::move(wire));
    benchmark::DoNotOptimize(check);
    auto t2 = Clock::now();
    if (check != 5000 + 30000) state.SkipWithError("read back the wrong request");
    shaNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    codecNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["ratio"] = codecNs / shaNs;
  state.counters["body_bytes"] = bodyBytes;
  state.counters["sha1_us"] = shaNs / 1000 / static_cast<double>(state.iterations());
  state.counters["codec_us"] = codecNs / 1000 / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_Message1With5000Groups)->Unit(benchmark::kMicrosecond);
