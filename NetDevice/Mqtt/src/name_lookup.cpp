/*
 * Host name look-ups that a stop can leave behind: getaddrinfo on a resolver
 * thread, its answer handed over through a state the thread and the caller
 * share.
 *
 * Not getaddrinfo_a, although its helper threads run C library code only:
 * the C library creates them internally, unseen by ThreadSanitizer, whose
 * allocator then crashes in them, and every test of the driver also runs
 * under it. Nor a cancelled resolver: ThreadSanitizer ends the process when
 * a thread is cancelled inside getaddrinfo.
 */
#include "name_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "after_fork.h"
#include "library_lifetime.h"
#include "log_control.h"
#include "thread_annotations.h"

namespace sn::lookup {

struct NameLookup::Shared {
    sn::Mutex mutex;
    std::condition_variable answered;
    // Set once, by the resolver.
    bool done GUARDED_BY(mutex) = false;
    int error GUARDED_BY(mutex) = 0;
    std::vector<std::string> addresses GUARDED_BY(mutex);
};

namespace {

// The resolver's whole work. It owns its copy of the name and uses the
// state, which whoever joins it frees afterwards, and nothing else: it may
// outlive the look-up and the session.
void Resolve(const std::string &host, NameLookup::Shared &shared) {
    int error = 0;
    std::vector<std::string> addresses;
    try {
        // What the client library asks for when it resolves the host itself.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *raw = nullptr;
        error = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
        const std::unique_ptr<addrinfo, void (*)(addrinfo *)> result(raw, freeaddrinfo);
        for (const addrinfo *a = result.get(); error == 0 && a != nullptr; a = a->ai_next) {
            char text[NI_MAXHOST];
            if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
                continue;
            }
            // A name listed twice in the hosts file gives its address twice.
            if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
                addresses.emplace_back(text);
            }
        }
        if (error == 0 && addresses.empty()) {
            error = EAI_NONAME;
        }
    } catch (const std::bad_alloc &) {
        error = EAI_MEMORY;
        addresses.clear();
    }
    {
        sn::MutexLock lock(shared.mutex);
        shared.error = error;
        shared.addresses = std::move(addresses);
        shared.done = true;
    }
    shared.answered.notify_all();
}

// The resolver thread. Its function is a lambda of this file, so that no
// type of the thread's machinery is seen outside the library.
std::thread StartResolver(const std::string &host, NameLookup::Shared &shared) {
    return std::thread([host, &shared] { Resolve(host, shared); });
}

bool Answered(NameLookup::Shared &shared) {
    sn::MutexLock lock(shared.mutex);
    return shared.done;
}

// Resolvers of given-up look-ups. They are joined once they have answered,
// by the next look-up, instead of being detached: a detached thread that
// ends frees cached thread stacks of other threads itself, unordered with
// those threads as far as ThreadSanitizer can see. The list goes only with
// an unload, once every resolver in it is joined (a thread object still
// joinable when destroyed would end the process with an abort).
struct GivenUp {
    std::thread resolver;
    std::unique_ptr<NameLookup::Shared> shared; // freed after the join
};
sn::Mutex g_givenUpMutex; // trivially destructible, like the pointer below
std::vector<GivenUp> *g_givenUp GUARDED_BY(g_givenUpMutex) = nullptr;

// Joins the given-up resolvers that have answered (each is past its last
// step), or every one, however long the resolver takes.
void JoinGivenUp(bool all) {
    sn::MutexLock lock(g_givenUpMutex);
    if (g_givenUp == nullptr) {
        return;
    }
    std::erase_if(*g_givenUp, [all](GivenUp &g) {
        if (!all && !Answered(*g.shared)) {
            return false;
        }
        g.resolver.join();
        return true;
    });
}

void GiveUp(std::thread resolver, std::unique_ptr<NameLookup::Shared> shared) {
    // A resolver left behind returns from getaddrinfo into our code, however
    // late; during an unload the unload waits for it instead (JoinAtUnload).
    sn::lifetime::PinLibrary();
    sn::MutexLock lock(g_givenUpMutex);
    try {
        if (g_givenUp == nullptr) {
            g_givenUp = new std::vector<GivenUp>();
        }
        g_givenUp->reserve(g_givenUp->size() + 1);
    } catch (const std::bad_alloc &) {
        // Rather than wait: it ends by itself all the same, using the state to the end.
        resolver.detach();
        (void)shared.release();
        return;
    }
    g_givenUp->push_back({std::move(resolver), std::move(shared)}); // room reserved: cannot throw
}

// When the library is unloaded, the resolvers given up during that unload
// (the library was kept loaded for any given up before) still run its code:
// the unload waits until the resolver's own time-out has ended each. At exit
// only those that have answered are joined; the others end with the process.
struct JoinAtUnload {
    JoinAtUnload() = default;
    JoinAtUnload(const JoinAtUnload &) = delete;
    JoinAtUnload &operator=(const JoinAtUnload &) = delete;
    ~JoinAtUnload() {
        if (sn::lifetime::Unloading()) {
            std::size_t waiting = 0;
            {
                sn::MutexLock lock(g_givenUpMutex);
                if (g_givenUp != nullptr) {
                    waiting = static_cast<std::size_t>(
                        std::count_if(g_givenUp->begin(), g_givenUp->end(),
                                      [](GivenUp &g) { return !Answered(*g.shared); }));
                }
            }
            if (waiting > 0) {
                sn::Log(sn::Level::Quiet,
                        "[MqttHal][NameLookup] the unload waits for %zu host name look-up(s) to end (the "
                        "resolver's time-out)\n",
                        waiting);
            }
        }
        JoinGivenUp(sn::lifetime::Unloading());
        if (sn::lifetime::Unloading()) {
            // Every one joined: the list goes with the library.
            sn::MutexLock lock(g_givenUpMutex);
            delete g_givenUp;
            g_givenUp = nullptr;
        }
    }
};
JoinAtUnload g_joinAtUnload;

} // namespace

void ForgetParent() NO_THREAD_SAFETY_ANALYSIS {
    sn::after_fork::MakeNew(g_givenUpMutex);
    g_givenUp = nullptr; // its threads are the parent's: never joined, never destroyed
}

bool IsNumericHost(const char *host) {
    if (host == nullptr || *host == '\0') {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0) {
        return false;
    }
    freeaddrinfo(result);
    return true;
}

// No std::shared_ptr here: std::make_shared's type tag is a symbol the
// loader keeps unique across libraries, which makes a library impossible to
// unload, and the type information of its counters would be exported.
NameLookup::NameLookup(const std::string &host) : shared_(new Shared) {
    JoinGivenUp(false);
    try {
        resolver_ = StartResolver(host, *shared_);
    } catch (const std::exception &) {
        // No thread to be had: as the C library answers when it is short of resources.
        state_ = State::Failed;
        error_ = EAI_AGAIN;
    }
}

NameLookup::~NameLookup() {
    if (!resolver_.joinable()) {
        return;
    }
    if (Answered(*shared_)) {
        resolver_.join(); // it is past its last step
        return;
    }
    GiveUp(std::move(resolver_), std::move(shared_));
}

NameLookup::State NameLookup::Wait(std::chrono::milliseconds step) {
    if (state_ != State::Pending) {
        return state_;
    }
    {
        const auto until = std::chrono::steady_clock::now() + step;
        sn::MutexLock lock(shared_->mutex);
        while (!shared_->done) {
            if (!lock.WaitUntil(shared_->answered, until) && !shared_->done) {
                return state_;
            }
        }
        error_ = shared_->error;
        addresses_ = std::move(shared_->addresses);
    }
    state_ = error_ == 0 ? State::Answered : State::Failed;
    resolver_.join();
    return state_;
}

} // namespace sn::lookup
