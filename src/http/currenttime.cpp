#include "http/currenttime.h"

#include <atomic>
#include <cstdint>
#include <ctime>

// Relaxed atomic: still one plain load to read, and no data race should a
// worker ever glance at it.
static std::atomic<std::int32_t> currenttime{0};

int read_clock() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int>(ts.tv_sec);
}

int set_current_time() {
  const std::int32_t now = read_clock();
  // Every loop sets the clock on every pass: written only when the second
  // changed, the shared line stays in every core's cache.
  if (currenttime.load(std::memory_order_relaxed) != now) currenttime.store(now, std::memory_order_relaxed);
  return now;
}

int get_current_time() { return currenttime.load(std::memory_order_relaxed); }
