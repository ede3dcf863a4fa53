#include "net/TIdThread.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/IdExceptions.h"
#include "net/TIdThreadMgr.h"
#include "tests/TestSupport.h"

// Allocations through operator new on a thread that counts them (see
// ThreadEndsWithoutAllocating).
namespace {
thread_local bool tCountAllocations = false;
std::atomic<int> countedAllocations{0};
}  // namespace

// The replacements pair malloc with free; GCC, seeing the two inlined into
// a new-expression and its delete, would take them for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (tCountAllocations) ++countedAllocations;
  if (void* block = std::malloc(size != 0 ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace pellark {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

// Counts its steps; raises from the step named by `raiseIn`.
class ProbeThread : public TIdThread {
 public:
  enum class Raise { Nowhere, Start, Work, End };
  explicit ProbeThread(Raise raiseIn = Raise::Nowhere, int stopAfter = 3)
      : raiseIn_(raiseIn), stopAfter_(stopAfter) {}

  std::atomic<int> starts{0}, works{0}, ends{0};

 protected:
  void BeforeRun() override {
    ++starts;
    if (raiseIn_ == Raise::Start) throw std::runtime_error("start failed");
  }
  void Run() override {
    if (++works == stopAfter_) {
      if (raiseIn_ == Raise::Work) throw EIdConnClosedGracefully();
      Stop();
    }
  }
  void AfterRun() override {
    ++ends;
    if (raiseIn_ == Raise::End) throw std::runtime_error("end failed");
  }

 private:
  const Raise raiseIn_;
  const int stopAfter_;
};

TEST(TIdThreadTest, CreatedSuspendedUntilStarted) {
  auto thread = std::make_shared<ProbeThread>();
  EXPECT_TRUE(thread->Suspended());
  EXPECT_TRUE(thread->Stopped());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(thread->starts, 0);
  thread->Start();
  thread->Join();
  EXPECT_EQ(thread->starts, 1);
  EXPECT_EQ(thread->works, 3);
  EXPECT_EQ(thread->ends, 1);
  EXPECT_TRUE(thread->Finished());
  EXPECT_EQ(thread->TerminatingMessage(), "");
}

TEST(TIdThreadTest, EndStepRunsWhateverRaisedAndTheMessageIsKept) {
  const struct {
    ProbeThread::Raise raise;
    int works;
    const char* message;
  } cases[] = {
      {ProbeThread::Raise::Start, 0, "start failed"},
      {ProbeThread::Raise::Work, 3, "Connection Closed Gracefully."},
      {ProbeThread::Raise::End, 3, "end failed"},
  };
  for (const auto& c : cases) {
    auto thread = std::make_shared<ProbeThread>(c.raise);
    bool eventSeen = false;
    thread->OnException = [&](TIdThread&, const std::exception&) { eventSeen = true; };
    thread->Start();
    thread->Join();
    EXPECT_EQ(thread->starts, 1) << c.message;
    EXPECT_EQ(thread->works, c.works) << c.message;
    EXPECT_EQ(thread->ends, 1) << c.message;
    EXPECT_TRUE(thread->Terminated());
    EXPECT_TRUE(eventSeen);
    EXPECT_EQ(thread->TerminatingMessage(), c.message);
  }
}

TEST(TIdThreadTest, StopEndsTheLoopAfterTheRunningStep) {
  auto thread = std::make_shared<ProbeThread>(ProbeThread::Raise::Nowhere, -1);
  thread->Start();
  ASSERT_TRUE(Eventually([&] { return thread->works > 10; }));
  thread->TerminateAndWaitFor();
  EXPECT_EQ(thread->starts, 1) << "a stopped thread does not begin the loop again";
  EXPECT_EQ(thread->ends, 1);
}

// Counts its steps outside itself, so a step run after its release would show.
class CountingThread : public TIdThread {
 public:
  explicit CountingThread(std::atomic<int>& steps) : steps_(steps) {}

 protected:
  void BeforeRun() override { ++steps_; }
  void Run() override {
    ++steps_;
    Stop();
  }
  void AfterRun() override { ++steps_; }

 private:
  std::atomic<int>& steps_;
};

int ThreadsOfThisProcess() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

TEST(TIdThreadTest, NeverStartedThreadRunsNoStepAndIsReaped) {
  std::atomic<int> steps{0};
  int whileItExists = 0;
  {
    auto thread = std::make_shared<CountingThread>(steps);
    // Counted while it exists (a sanitizer runtime may start a thread of its
    // own with the first thread of the process).
    whileItExists = ThreadsOfThisProcess();
  }
  EXPECT_EQ(steps, 0);
  // Joined; the kernel takes its task away a moment after the join returns.
  EXPECT_TRUE(Eventually([&] { return ThreadsOfThisProcess() == whileItExists - 1; }))
      << "its POSIX thread is gone";
}

TEST(TIdThreadMgrTest, TakeBackFromAnotherThreadJoinsAndReleases) {
  TIdThreadMgrDefault manager;
  manager.SetThreadClass([] { return std::make_shared<ProbeThread>(); });
  std::weak_ptr<TIdThread> watch;
  {
    std::shared_ptr<TIdThread> thread = manager.GetThread();
    EXPECT_EQ(manager.ActiveThreadCount(), 1u);
    watch = thread;
    thread->Start();
    thread->Join();
    EXPECT_EQ(manager.ActiveThreadCount(), 1u) << "a probe does not take itself back";
    manager.ReleaseThread(*thread);  // from another thread: stop, join, release
    EXPECT_EQ(manager.ActiveThreadCount(), 0u);
  }
  EXPECT_TRUE(watch.expired());
}

// A thread that takes itself back at its end, like a peer thread.
class SelfReleasingThread : public TIdThread {
 public:
  explicit SelfReleasingThread(TIdThreadMgr& manager) : manager_(manager) {}

 protected:
  void Run() override { Stop(); }
  void AfterRun() override { manager_.ReleaseThread(*this); }

 private:
  TIdThreadMgr& manager_;
};

TEST(TIdThreadMgrTest, ThreadsTakenBackOnThemselvesLeaveNothingBehind) {
  TIdThreadMgrDefault manager;
  manager.SetThreadClass([&] { return std::make_shared<SelfReleasingThread>(manager); });
  std::vector<std::weak_ptr<TIdThread>> watches;
  for (int i = 0; i < 50; ++i) {
    std::shared_ptr<TIdThread> thread = manager.GetThread();
    watches.push_back(thread);
    thread->Start();
  }
  ASSERT_TRUE(Eventually([&] { return manager.ActiveThreadCount() == 0; }));
  for (auto& watch : watches) {
    EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
  }
}

TEST(TIdThreadMgrTest, ReleasingTheManagerNeitherStopsNorWaits) {
  std::atomic<bool> release{false};
  class Waiting : public TIdThread {
   public:
    explicit Waiting(std::atomic<bool>& go) : go_(go) {}

   protected:
    void Run() override {
      while (!go_) std::this_thread::sleep_for(1ms);
      Stop();
    }

   private:
    std::atomic<bool>& go_;
  };
  std::weak_ptr<TIdThread> watch;
  {
    TIdThreadMgrDefault manager;
    manager.SetThreadClass([&] { return std::make_shared<Waiting>(release); });
    std::shared_ptr<TIdThread> thread = manager.GetThread();
    watch = thread;
    thread->Start();
  }
  EXPECT_FALSE(watch.expired()) << "the running thread holds itself";
  release = true;
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
}

// Threads are made ahead of time by the spare-thread maker, yet each one
// handed out is new and runs once; a spare taken is replaced.
TEST(TIdThreadMgrTest, SpareThreadsAreMadeAheadAndEachIsNew) {
  constexpr std::size_t kSpares = TIdThreadMgrDefault::kSpareThreads;
  std::atomic<int> made{0};
  TIdThreadMgrDefault manager;
  manager.SetThreadClass([&] {
    ++made;
    return std::make_shared<ProbeThread>();
  });
  std::shared_ptr<TIdThread> first = manager.GetThread();  // made on the spot
  ASSERT_TRUE(Eventually([&] { return manager.SpareThreadCount() == kSpares; }));
  EXPECT_EQ(made, static_cast<int>(1 + kSpares));
  std::shared_ptr<TIdThread> second = manager.GetThread();  // a spare
  EXPECT_NE(first, second);
  ASSERT_TRUE(Eventually([&] { return made == static_cast<int>(2 + kSpares); }))
      << "the spare taken is replaced";
  EXPECT_TRUE(Eventually([&] { return manager.SpareThreadCount() == kSpares; }));
  for (const auto& thread : {first, second}) {
    thread->Start();
    thread->Join();
    EXPECT_EQ(static_cast<ProbeThread&>(*thread).starts, 1) << "each runs its steps once";
    manager.ReleaseThread(*thread);
  }
  EXPECT_EQ(manager.ActiveThreadCount(), 0u) << "spares are not listed until handed out";
}

// Where a thread made with `new` finds itself, seen from its work step.
class WhereAmIThread : public TIdThread {
 public:
  std::atomic<bool> onOwnStack{false};

 protected:
  void Run() override {
    // The room lies right above the stack the thread was given.
    pthread_attr_t attributes;
    void* base = nullptr;
    std::size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      ::pthread_attr_getstack(&attributes, &base, &size);
      ::pthread_attr_destroy(&attributes);
    }
    const auto top = reinterpret_cast<std::uintptr_t>(base) + size;
    const auto self = reinterpret_cast<std::uintptr_t>(this);
    onOwnStack = base != nullptr && self >= top && self < top + ThreadStack::kRoom;
    Stop();
  }
};

// A thread made with `new` lives in the room at the top of its own stack
// and gives the stack back however it ends: on its own (free-on-end, the
// reaper frees the stack after the join), joined by its owner, or never
// started.
TEST(TIdThreadTest, ThreadMadeWithNewLivesOnItsOwnStackAndGivesItBack) {
  ThreadStackPool& pool = ThreadStackPool::Instance();
  const struct {
    const char* name;
    bool start;
    bool selfRelease;
  } cases[] = {
      {"ends on its own", true, true},
      {"joined by its owner", true, false},
      {"never started", false, false},
  };
  for (const auto& c : cases) {
    // Stacks of earlier threads may still be on their way back.
    ASSERT_TRUE(Eventually([&] {
      const std::size_t now = pool.InUse();
      std::this_thread::sleep_for(10ms);
      return pool.InUse() == now;
    }));
    const std::size_t before = pool.InUse();
    std::shared_ptr<WhereAmIThread> thread(new WhereAmIThread());
    EXPECT_EQ(pool.InUse(), before + 1) << c.name << ": its object and its stack, one mapping";
    std::weak_ptr<WhereAmIThread> watch = thread;
    if (c.start) {
      WhereAmIThread& raw = *thread;
      if (c.selfRelease) raw.HandOverSelf(std::move(thread));
      raw.Start();
      if (!c.selfRelease) {
        thread->Join();
        EXPECT_TRUE(thread->onOwnStack) << c.name;
      }
    }
    thread.reset();
    EXPECT_TRUE(Eventually([&] { return watch.expired(); })) << c.name;
    EXPECT_TRUE(Eventually([&] { return pool.InUse() <= before; })) << c.name << ": stack back";
  }
}

// Resident pages of a stack's usable range.
std::size_t ResidentPages(const ThreadStack& stack) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The usable range ends below the room, inside the last page.
  std::vector<unsigned char> map((stack.Size() + page - 1) / page);
  if (::mincore(stack.Base(), stack.Size(), map.data()) != 0) return map.size();
  std::size_t resident = 0;
  for (unsigned char in : map) resident += in & 1;
  return resident;
}

// Reports the count at a thread's very exit, after its object is gone.
std::atomic<int> atExit{-1};
struct ExitWatch {
  bool armed = false;
  ~ExitWatch() {
    if (armed) atExit.store(countedAllocations.load());
    tCountAllocations = false;
  }
};
thread_local ExitWatch exitWatch;

// The end of a thread (its terminating message kept, the thread releasing
// itself and buried for the reaper) allocates nothing: with memory short it
// could not fail, and ending a thread must always work.
TEST(TIdThreadTest, ThreadEndsWithoutAllocating) {
  class EndsAlone : public TIdThread {
   protected:
    void Run() override {
      const std::runtime_error error(std::string(300, 'x'));  // longer than any inline room
      exitWatch.armed = true;
      countedAllocations = 0;
      tCountAllocations = true;
      throw error;
    }
  };
  auto thread = std::make_shared<EndsAlone>();
  TIdThread& raw = *thread;
  raw.HandOverSelf(std::move(thread));
  raw.Start();
  ASSERT_TRUE(Eventually([] { return atExit.load() >= 0; }, 5s));
  EXPECT_EQ(atExit.load(), 0);
}

std::atomic<bool> floodOver{false};

TEST(ThreadStackPoolTest, KeptStacksHoldNoPagesOnceAFloodIsOver) {
  ThreadStackPool& pool = ThreadStackPool::Instance();
  pool.SetFloodOverHook([] { floodOver.store(true); });
  struct Unhook {
    ~Unhook() { ThreadStackPool::Instance().SetFloodOverHook(nullptr); }
  } unhook;
  // A flood: 300 stacks in use at once, the top page of each touched as a
  // thread's would be; then all of them back, the last one through a burial,
  // as a thread that ended on its own returns its stack.
  std::vector<ThreadStack> flood;
  std::set<void*> flooded;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(pool.Take(TIdThread::StackSize()));
    ASSERT_NE(flood.back().mapping, nullptr);
    flooded.insert(flood.back().mapping);
    static_cast<char*>(flood.back().Base())[flood.back().Size() - 1] = 1;
  }
  const ThreadStack last = flood.back();
  flood.pop_back();
  for (const ThreadStack& stack : flood) pool.Give(stack);
  pthread_t ended;
  ASSERT_EQ(::pthread_create(
                &ended, nullptr, [](void*) -> void* { return nullptr; }, nullptr),
            0);
  pool.Bury(ended, last);
  // The reaper sees the flood over once it has joined the last thread.  A
  // look at a kept stack before then would hold that stack out of the
  // release, so the looks begin after it.
  ASSERT_TRUE(Eventually([] { return floodOver.load(); }, 5s));
  // The pool keeps some of the flood's stacks for the next threads, without
  // their pages (a stack mapped meanwhile, while the kept ones are out,
  // proves nothing and is looked past).
  EXPECT_TRUE(Eventually(
      [&] {
        const ThreadStack kept = pool.Take(TIdThread::StackSize());
        const bool fromTheFlood = flooded.count(kept.mapping) == 1;
        const std::size_t resident = ResidentPages(kept);
        pool.Give(kept);
        return fromTheFlood && resident == 0;
      },
      2s));
}

TEST(EThreadTest, MessageNamesTheCLibraryText) {
  EXPECT_EQ(EThread(EAGAIN).Message(), "Thread creation error: Resource temporarily unavailable");
  EXPECT_STREQ(EThread(ENOMEM).ClassName(), "EThread");
}

}  // namespace
}  // namespace pellark
