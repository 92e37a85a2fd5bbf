#pragma once
// Taking a mutex that is held only for a few pointer moves but taken by dozens of threads at once
// (the MySQL pool's, the Redis client's idle list): the caller retries for a moment before it
// sleeps, which spares the futex wait and the holder's futex wake on unlock (a system call and a
// thread switch each) in the usual case where the holder is about to let go.
#include <mutex>

namespace util {

inline void LockBriefly(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 64; ++i) {
    if (lock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
}

}  // namespace util
