#pragma once
// Counters with one writer (the loop that owns them) that other threads may
// read at any time, such as a metrics scrape on another loop. A relaxed load
// and store compile to plain moves: no locked instruction on the hot path,
// and yet no data race.

#include <atomic>

template <class T>
inline void relaxed_add(T &counter, T n) {
  std::atomic_ref<T> a(counter);
  a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

template <class T>
inline T relaxed_load(const T &counter) {
  return std::atomic_ref<T>(const_cast<T &>(counter)).load(std::memory_order_relaxed);
}
