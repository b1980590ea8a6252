// A mutex with its condition, and its scoped lock, annotated so that clang's
// thread-safety analysis (-Wthread-safety) checks at compile time that each
// shared field is touched only by whoever its declaration names: a field
// GUARDED_BY(mutex) only with the mutex held, a function REQUIRES(mutex)
// only from code that holds it. Other compilers see plain declarations.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define SEALFIND_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define SEALFIND_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(name) SEALFIND_THREAD_ATTRIBUTE(capability(name))
#define SCOPED_CAPABILITY SEALFIND_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(mutex) SEALFIND_THREAD_ATTRIBUTE(guarded_by(mutex))
#define PT_GUARDED_BY(mutex) SEALFIND_THREAD_ATTRIBUTE(pt_guarded_by(mutex))
#define REQUIRES(...) SEALFIND_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) SEALFIND_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) SEALFIND_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SEALFIND_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(mutex) SEALFIND_THREAD_ATTRIBUTE(lock_returned(mutex))
#define NO_THREAD_SAFETY_ANALYSIS SEALFIND_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace sealfind {

// A mutex with the one condition its users wait on: wait() lets the mutex
// go while it sleeps and holds it again when it returns, as the analysis
// assumes; notify_all() wakes every waiter, who each look again at what
// they wait for.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

    void wait() REQUIRES(this)
    {
        std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
        ++waiting_;
        changed_.wait(held);
        --waiting_;
        held.release();  // still held, by the caller
    }
    void notify_all() REQUIRES(this)
    {
        if (waiting_ > 0) changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned waiting_ = 0;  // threads in wait(); guarded by the mutex itself
};

// Holds a mutex from its construction to its end; may let it go for a
// stretch (unlock, then lock again) where nothing it guards is touched.
class SCOPED_CAPABILITY Lock {
public:
    explicit Lock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Lock() RELEASE()
    {
        if (held_) mutex_.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void unlock() RELEASE()
    {
        held_ = false;
        mutex_.unlock();
    }
    void lock() ACQUIRE()
    {
        mutex_.lock();
        held_ = true;
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

}  // namespace sealfind
