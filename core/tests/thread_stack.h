// run_on_stack(size, f): runs f on a new thread whose stack is exactly `size` bytes of a mapping
// of its own (below it an inaccessible guard page), and waits for it.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <functional>

namespace kol::testing {

inline void run_on_stack(std::size_t size, std::function<void()> f) {
  constexpr std::size_t kGuard = 4096;
  void* map = mmap(nullptr, size + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map, kGuard, PROT_NONE), 0);
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstack(&attr, static_cast<std::byte*>(map) + kGuard, size), 0);
  pthread_t thread;
  const auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  munmap(map, size + kGuard);
}

}  // namespace kol::testing
