/*
 * The outcome of each host thread's last hub set, for the extension call
 * vozUzozOra_LastSetResult: the set's result code is the same for every
 * failure, and this tells them apart. Kept per thread, so that sets of
 * several host threads never mix.
 */
#ifndef SET_RESULT_H
#define SET_RESULT_H

#include <string>
#include <string_view>

namespace sn::set_result {

enum class Outcome {
    None,           // no set on this thread yet
    Confirmed,      // the device answered status 200
    Refused,        // the device answered another status
    TimedOut,       // no answer within the reply wait
    Invalid,        // the driver refused the item: its type, name or value
    NotRegistered,  // no such hub in the registry
    NotSent,        // nothing reached the broker: no connection at that moment
    Stopped,        // the driver stopped while the set waited
    ConnectionLost, // the connection the command went out on ended while the set waited
    InCallback,     // called from inside the host's callback, where sets are refused
};

/* Starts the calling thread's record of a set of item `type` of `hub`. */
void Begin(std::string_view hub, std::string_view type);

/* Names the item once the request is read. */
void Item(std::string_view name);

/* Ends the record; statusCode is the device's answer, 0 when none came. */
void End(Outcome outcome, int statusCode = 0);

/* The calling thread's record as the extension call gives it. */
std::string Text();

} // namespace sn::set_result

#endif /* SET_RESULT_H */
