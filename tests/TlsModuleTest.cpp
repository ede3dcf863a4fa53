// The TLS module's memory parts: the handshake's shared stacks and the
// per-CPU cache of OpenSSL's blocks.  Each test runs in a process of its
// own, so the cache is installed before OpenSSL's first allocation.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "net/tls/BlockCache.h"
#include "net/tls/SharedStacks.h"

namespace pellark {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnStacksOnly = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kOwnStacksOnly = true;
#else
constexpr bool kOwnStacksOnly = false;
#endif
#else
constexpr bool kOwnStacksOnly = false;
#endif

struct Call {
  std::uintptr_t where = 0;  // the address of a local of the call
  std::latch* inside = nullptr;
  int result = 0;
};

int Record(SSL* argument) {
  auto& call = *reinterpret_cast<Call*>(argument);
  volatile char local = 0;
  call.where = reinterpret_cast<std::uintptr_t>(&local);
  if (call.inside != nullptr) call.inside->arrive_and_wait();
  return call.result;
}

SSL* AsSsl(Call& call) {
  return reinterpret_cast<SSL*>(&call);
}

// Whether `address` lies within the calling thread's own stack.
bool OnOwnStack(std::uintptr_t address) {
  volatile char here = 0;
  const auto own = reinterpret_cast<std::uintptr_t>(&here);
  return address < own + 64 * 1024 && address + SharedStacks::kStackSize > own;
}

TEST(SharedStacksTest, ACallRunsOnASharedStackAndReturnsItsResult) {
  SharedStacks stacks;
  Call first;
  first.result = 42;
  EXPECT_EQ(stacks.Run(&Record, AsSsl(first)), 42);
  Call second;
  second.result = -7;
  EXPECT_EQ(stacks.Run(&Record, AsSsl(second)), -7);
  if (kOwnStacksOnly) GTEST_SKIP() << "a sanitizer's build runs every call on its own stack";
  EXPECT_FALSE(OnOwnStack(first.where));
  // The stack given back serves the next call.
  EXPECT_EQ(first.where, second.where);
}

TEST(SharedStacksTest, CallersBeyondTheStacksRunOnTheirOwn) {
  SharedStacks stacks;
  constexpr std::size_t kCallers = SharedStacks::kMaxStacks + 8;
  std::latch inside(kCallers);
  std::vector<Call> calls(kCallers);
  std::vector<int> results(kCallers, 0);
  std::vector<char> own(kCallers, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kCallers; ++i) {
    calls[i].inside = &inside;
    calls[i].result = static_cast<int>(i) + 1;
    threads.emplace_back([&, i] {
      results[i] = stacks.Run(&Record, AsSsl(calls[i]));
      own[i] = OnOwnStack(calls[i].where) ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::size_t onOwn = 0;
  for (std::size_t i = 0; i < kCallers; ++i) {
    EXPECT_EQ(results[i], static_cast<int>(i) + 1);
    onOwn += static_cast<std::size_t>(own[i]);
  }
  EXPECT_EQ(onOwn, kOwnStacksOnly ? kCallers : kCallers - SharedStacks::kMaxStacks);
}

// Both threads on the calling thread's first CPU.
void PinToOneCpu() {
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  CPU_ZERO(&set);
  CPU_SET(first, &set);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof set, &set), 0);
}

TEST(BlockCacheTest, ABlockFreedByOneThreadServesTheNextAllocationOnItsCpu) {
  if (!BlockCache::Install()) GTEST_SKIP() << "the cache is off (AddressSanitizer keeps its own)";
  PinToOneCpu();
  std::latch freed(1);
  std::latch done(1);
  void* first = nullptr;
  // The freeing thread stays, idle, as a connection's thread does.
  std::thread freeing([&] {
    PinToOneCpu();
    first = OPENSSL_malloc(200);
    OPENSSL_free(first);
    freed.count_down();
    done.wait();
  });
  freed.wait();
  void* next = OPENSSL_malloc(200);
  EXPECT_EQ(next, first) << "the block stayed with the thread that freed it";
  OPENSSL_free(next);
  done.count_down();
  freeing.join();
}

TEST(BlockCacheTest, EveryBlockTakenFromTheCacheHoldsItsSize) {
  if (!BlockCache::Install()) GTEST_SKIP() << "the cache is off (AddressSanitizer keeps its own)";
  PinToOneCpu();
  constexpr std::size_t kLargest = BlockCache::kLargest + 64;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<void*> blocks;
    for (std::size_t size = 0; size <= kLargest; ++size) blocks.push_back(OPENSSL_malloc(size));
    for (std::size_t size = 0; size <= kLargest; ++size) {
      ASSERT_NE(blocks[size], nullptr);
      EXPECT_GE(::malloc_usable_size(blocks[size]), size);
    }
    for (void* block : blocks) OPENSSL_free(block);
  }
  // A reallocation keeps the bytes; a block it frees may be cached as any.
  auto* grown = static_cast<unsigned char*>(OPENSSL_malloc(24));
  for (unsigned char i = 0; i < 24; ++i) grown[i] = i;
  grown = static_cast<unsigned char*>(OPENSSL_realloc(grown, 900));
  ASSERT_NE(grown, nullptr);
  for (unsigned char i = 0; i < 24; ++i) EXPECT_EQ(grown[i], i);
  OPENSSL_free(grown);
}

}  // namespace
}  // namespace pellark
