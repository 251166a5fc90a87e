/*
 * Lock annotations that clang's -Wthread-safety checks (the build of the
 * fuzz targets, which uses clang, turns it on): a member says which lock
 * guards it, a function which lock it needs. Other compilers ignore them.
 *
 * The C++ library's own mutex carries no annotations, so the locks the
 * analysis should see are sn::Mutex, held through sn::MutexLock, which also
 * waits on a std::condition_variable. A wait's condition is written as a
 * loop in the function that holds the lock, so the analysis sees every read.
 */
#ifndef THREAD_ANNOTATIONS_H
#define THREAD_ANNOTATIONS_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define SN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) SN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) SN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) SN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) SN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) SN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) SN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) SN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) SN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) SN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) SN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS SN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace sn {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

/* A scoped hold of a Mutex that can also wait on a condition variable. */
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    /* Lets go of the lock early, or takes it again. */
    void Unlock() RELEASE() { lock_.unlock(); }
    void Lock() ACQUIRE() { lock_.lock(); }

    void Wait(std::condition_variable &cv) { cv.wait(lock_); }
    /* False when the deadline passed. */
    template <class Clock, class Duration>
    bool WaitUntil(std::condition_variable &cv, const std::chrono::time_point<Clock, Duration> &deadline) {
        return cv.wait_until(lock_, deadline) == std::cv_status::no_timeout;
    }

private:
    std::unique_lock<std::mutex> lock_;
};

/* A lock that many may hold shared, or one exclusively. */
class CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex &) = delete;
    SharedMutex &operator=(const SharedMutex &) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex &mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
    ~ReaderLock() RELEASE_GENERIC() { mutex_.unlock_shared(); }
    ReaderLock(const ReaderLock &) = delete;
    ReaderLock &operator=(const ReaderLock &) = delete;

private:
    SharedMutex &mutex_;
};

class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex &mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~WriterLock() RELEASE() { mutex_.unlock(); }
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;

private:
    SharedMutex &mutex_;
};

} // namespace sn

#endif /* THREAD_ANNOTATIONS_H */
