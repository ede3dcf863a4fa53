#include "net/tls/BlockCache.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

namespace pellark {

#if defined(__SANITIZE_ADDRESS__)
#define PELLARK_NO_BLOCK_CACHE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELLARK_NO_BLOCK_CACHE 1
#endif
#endif

#ifndef PELLARK_NO_BLOCK_CACHE
namespace {

// Size classes of 16 bytes, by the C library's chunk size: a freed block
// whose usable size is u sits in class (u + sizeof(size_t)) / 16, which
// holds only blocks of at least 16 * class - sizeof(size_t) usable bytes;
// an allocation of n bytes takes from class (n + sizeof(size_t) + 15) / 16.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = (BlockCache::kLargest + sizeof(std::size_t)) / kGranule + 2;

struct FreeBlock {
  FreeBlock* next;
};

struct alignas(64) CpuCache {
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  FreeBlock* head[kClasses] = {};
  unsigned count[kClasses] = {};
};

class Caches {
 public:
  Caches()
      : size_(static_cast<std::size_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_CONF)))),
        caches_(std::make_unique<CpuCache[]>(size_)) {}

  // The calling CPU's cache, taken; nullptr when another thread holds it.
  CpuCache* Take() noexcept {
    const int cpu = ::sched_getcpu();
    CpuCache& cache = caches_[cpu > 0 ? static_cast<std::size_t>(cpu) % size_ : 0];
    if (cache.busy.test_and_set(std::memory_order_acquire)) return nullptr;
    return &cache;
  }
  static void Give(CpuCache* cache) noexcept { cache->busy.clear(std::memory_order_release); }

 private:
  const std::size_t size_;
  const std::unique_ptr<CpuCache[]> caches_;
};

// Made at Install(), before OpenSSL's first allocation; never freed, as
// OpenSSL's blocks may be freed until the process ends.
Caches* caches = nullptr;

void* Allocate(std::size_t size, const char*, int) {
  const std::size_t kind = (size + sizeof(std::size_t) + kGranule - 1) / kGranule;
  if (kind < kClasses) {
    if (CpuCache* cache = caches->Take()) {
      FreeBlock* block = cache->head[kind];
      if (block != nullptr) {
        cache->head[kind] = block->next;
        --cache->count[kind];
      }
      Caches::Give(cache);
      if (block != nullptr) return block;
    }
  }
  return std::malloc(size);
}

void Free(void* pointer, const char*, int) {
  if (pointer == nullptr) return;
  const std::size_t kind = (::malloc_usable_size(pointer) + sizeof(std::size_t)) / kGranule;
  if (kind < kClasses) {
    if (CpuCache* cache = caches->Take()) {
      const bool kept = cache->count[kind] < BlockCache::kPerSize;
      if (kept) {
        auto* block = static_cast<FreeBlock*>(pointer);
        block->next = cache->head[kind];
        cache->head[kind] = block;
        ++cache->count[kind];
      }
      Caches::Give(cache);
      if (kept) return;
    }
  }
  std::free(pointer);
}

void* Reallocate(void* pointer, std::size_t size, const char*, int) {
  return std::realloc(pointer, size);  // every block is the C library's
}

}  // namespace
#endif

bool BlockCache::Install() noexcept {
#ifdef PELLARK_NO_BLOCK_CACHE
  return false;  // its checks of every block stay
#else
  static const bool installed = [] {
    alignas(Caches) static unsigned char room[sizeof(Caches)];
    try {
      caches = ::new (room) Caches();
    } catch (const std::bad_alloc&) {
      return false;
    }
    return CRYPTO_set_mem_functions(&Allocate, &Reallocate, &Free) == 1;
  }();
  return installed;
#endif
}

}  // namespace pellark
