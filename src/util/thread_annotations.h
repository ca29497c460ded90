// Clang's thread-safety analysis (-Wthread-safety): which mutex guards which state, checked at
// compile time. Other compilers see plain code.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VOSTREL_TSA(x) __attribute__((x))
#else
#define VOSTREL_TSA(x)
#endif

#define CAPABILITY(x) VOSTREL_TSA(capability(x))
#define SCOPED_CAPABILITY VOSTREL_TSA(scoped_lockable)
#define GUARDED_BY(x) VOSTREL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VOSTREL_TSA(pt_guarded_by(x))
#define REQUIRES(...) VOSTREL_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VOSTREL_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VOSTREL_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VOSTREL_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VOSTREL_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VOSTREL_TSA(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VOSTREL_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VOSTREL_TSA(acquired_after(__VA_ARGS__))

namespace vostrel::util {

// A mutex the analysis knows; shared (reader) locking for state read far more than written.
// Uncontended, neither kind makes a system call.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lockShared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlockShared() RELEASE_SHARED() { m_.unlock_shared(); }
  // Tells the analysis the calling code holds the mutex (a condition variable's predicate runs
  // under it, which the analysis cannot see).
  void assertHeld() const VOSTREL_TSA(assert_capability(this)) {}

 private:
  std::shared_mutex m_;
};

class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~Lock() VOSTREL_TSA(release_generic_capability()) { m_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex& m_;
};

class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(Mutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lockShared(); }
  ~SharedLock() VOSTREL_TSA(release_generic_capability()) { m_.unlockShared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  Mutex& m_;
};

// An exclusive lock that can be let go and taken again within its scope (around a slow step,
// and by a condition variable's wait).
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~UniqueLock() VOSTREL_TSA(release_generic_capability()) {
    if (held_) m_.unlock();
  }
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    m_.unlock();
    held_ = false;
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

 private:
  Mutex& m_;
  bool held_ = true;
};

// A condition variable for a Mutex held through a UniqueLock. Predicates read guarded state:
// they begin with the mutex's assertHeld().
class CondVar {
 public:
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }
  template <class Pred>
  void wait(UniqueLock& lk, Pred pred) {
    cv_.wait(lk, std::move(pred));
  }
  template <class Clock, class Duration, class Pred>
  bool waitUntil(UniqueLock& lk, const std::chrono::time_point<Clock, Duration>& t, Pred pred) {
    return cv_.wait_until(lk, t, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool waitFor(UniqueLock& lk, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return cv_.wait_for(lk, d, std::move(pred));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace vostrel::util
