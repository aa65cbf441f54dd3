#pragma once
// What the fuzz targets share: cut points drawn from the input itself, so a
// crashing input replays with the same pieces; a hard check that aborts with
// a message; and the program's own configuration read from a scratch file.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "conf/conf.h"

namespace fuzz {

// Like BR_ASSERT, but names the property that broke: a finding is the
// input plus this line.
#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// xorshift64*, seeded by an FNV-1a hash of the input: any mutation also moves
// the cuts, and a reproduced input is cut the same way.
struct rng {
  uint64_t state;

  rng(const uint8_t *data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 1099511628211ull;
    state = h ? h : 1;
  }
  uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ull;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  // Mostly short pieces, so that every byte boundary gets cut sometimes.
  int piece() {
    constexpr int SCALES[] = {1, 3, 16, 200, 5000};
    return 1 + below(SCALES[below(sizeof SCALES / sizeof SCALES[0])]);
  }
};

// A fresh, empty scratch directory.
inline std::string scratch_dir() {
  char tmpl[] = "/tmp/brondell-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

// config_init probes how many sockets it may open; with the soft limit
// lowered that costs a few hundred calls instead of tens of thousands.
inline void lower_fd_limit() {
  constexpr rlim_t FUZZ_FD_LIMIT = 256;
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur > FUZZ_FD_LIMIT) {
    lim.rlim_cur = FUZZ_FD_LIMIT;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The defaults, as the program reads an empty file.
inline void default_config() {
  lower_fd_limit();
  const std::string dir = scratch_dir();
  const std::string path = dir + "/empty.conf";
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  std::fclose(f);
  if (config_init(path.c_str()) != 0) std::abort();
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace fuzz
