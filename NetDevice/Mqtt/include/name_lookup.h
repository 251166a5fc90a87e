/*
 * The broker's host name, looked up where a stop can leave the look-up
 * behind.
 *
 * A resolver thread of its own makes the blocking getaddrinfo call, and the
 * caller waits for its answer in short steps, so a name server that never
 * answers holds up no stop. The resolver shares nothing with the caller but
 * one small state that both own, and touches none of the library's globals.
 * A look-up given up while its resolver still waits is left to end by
 * itself, when the resolver's own time-out has passed (a later look-up joins
 * its thread). That thread still runs this library's code, so the library
 * then stays loaded for the rest of the process; only when the look-up is
 * given up by the unload of the library itself does the unload wait for the
 * resolver to end instead.
 *
 * One object is used by one thread; different objects may be used on
 * different threads at once. Not exported from the library.
 */
#ifndef NAME_LOOKUP_H
#define NAME_LOOKUP_H

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sn::lookup {

/* True when `host` is an IPv4 or IPv6 address, which a look-up would ask no name server about. */
bool IsNumericHost(const char *host);

/*
 * In a forked child: the parent's given-up look-ups forgotten (their resolver
 * threads are not in the child; joining one would wait for ever).
 */
void ForgetParent();

class NameLookup {
public:
    enum class State { Pending, Answered, Failed };

    /* Starts looking `host` up for a TCP connection, IPv4 and IPv6, as a connect call would. */
    explicit NameLookup(const std::string &host);
    /* A look-up still running is given up here and ends on its own. */
    ~NameLookup();
    NameLookup(const NameLookup &) = delete;
    NameLookup &operator=(const NameLookup &) = delete;

    /* Waits at most `step` for the answer (less when it comes); Pending while none has come. */
    State Wait(std::chrono::milliseconds step);
    State Current() const { return state_; }
    /* The answer's addresses in numeric form, in the order the resolver ranks them. */
    const std::vector<std::string> &Addresses() const { return addresses_; }
    /* getaddrinfo's code (EAI_...) once Failed, for gai_strerror. */
    int Error() const { return error_; }

    struct Shared;

private:
    std::unique_ptr<Shared> shared_; // freed after resolver_ is joined, or handed over with it
    std::thread resolver_;
    State state_ = State::Pending;
    int error_ = 0;
    std::vector<std::string> addresses_;
};

} // namespace sn::lookup

#endif /* NAME_LOOKUP_H */
