// The history of a run under network faults, as the host and the devices saw
// it, and the checks of what the host was told against what reached the
// devices. Times are seconds on one clock (the machine's monotonic clock, the
// same in every process of the test).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sntest::history {

// One hub set as the host made it: SN_SetData's result and the outcome vozUzozOra_LastSetResult gave.
struct SetRecord {
    std::string value; // unique per set: it names the set's command at the device
    std::string hub;
    double start = 0, end = 0;
    bool confirmed = false; // SN_SetData returned SN_OK
    std::string outcome;    // "ok" or the failed set's outcome ("timed_out", "not_sent", ...)
};

// A set command seen at its device (on the device's own node).
struct Arrival {
    std::string value; // the set's value the command carries
    std::string session;
    std::string hub;
    double t = 0;
};

// A report of the host's callback: data (2002), registration (2000) or loss (2003) of a hub.
struct HubEvent {
    enum Kind { Data, Registered, Gone } kind = Data;
    std::string hub;
    double t = 0;
};

// One fault: from its start to its heal (the end of the cut, the node's restart, ...).
struct Fault {
    std::string kind;
    double start = 0, heal = 0;
};

struct History {
    std::vector<SetRecord> sets;
    std::vector<Arrival> arrivals;
    std::vector<HubEvent> hubEvents;
    std::vector<double> attempts;  // the driver's connection attempts
    std::vector<Fault> faults;     // in time order
    std::vector<std::string> hubs; // every hub alive throughout (its device never stopped)
    double end = 0;                // when the record ends
};

struct Bounds {
    // How far apart two processes' readings of the clock may be for one event: the tap stamps an arrival
    // when its network thread gets it, the host stamps a set's end when SN_SetData has returned.
    double clockMargin = 0.2;
    // From a fault's heal until each hub must be registered and reporting again.
    double reregisterWithin = 60;
    // Connection attempts at most per second, averaged over any window of this many seconds.
    double attemptsPerSecond = 3;
    double attemptWindow = 10;
    // A broker node that was frozen or cut off when it took a command delivers it when it resumes: from
    // the fault's heal until this long after it, an arrival of a command whose set ended in an unknown
    // outcome during that fault is the node's, not a new send.
    double resumeMargin = 2;
};

struct Violation {
    int property = 0;  // 1 to 5: (i) to (v)
    std::string fault; // the kind of the fault in whose time it fell ("steady" before the first)
    std::string text;  // which set, command or hub, and the times
};

// Per kind of fault, over all its repetitions.
struct FaultFigures {
    int count = 0;
    double longestDataGap = 0; // seconds without a data report from one hub, the worst hub
    std::string gapHub;
    int sets = 0, confirmed = 0;
    double mostAttemptsPerSecond = 0;
    // Commands of sets with an unknown outcome that a resumed node delivered after the host was told,
    // and the longest such delay from the report to the arrival.
    int heldByNode = 0;
    double longestHeld = 0;
};

struct Report {
    std::vector<Violation> violations;
    std::map<std::string, FaultFigures> figures; // by fault kind
    int Count(int property) const;
    // One line per fault kind and property with its count, then each violation (at most `detail` per
    // property and kind).
    std::string Text(int detail = 10) const;
};

// The kind of the fault whose time t falls in: the last one started at or before t ("steady" before any).
std::string FaultAt(const History &history, double t);

// Checks:
//  (i)   no command (session ID, or set value) arrives at its device twice;
//  (ii)  no command arrives after the host was told its set failed, beyond the clock margin. A set
//        that was not sent (or refused by the driver) must never arrive. One whose outcome leaves it
//        unknown whether the command reached a broker ("timed_out", "connection_lost", "stopped") may
//        arrive only as the broker node that held it resumes: within the resume margin after the
//        heal of a pause or a cut that was under way when the set ended; those are counted in the
//        figures, not as violations. Any other late arrival was sent again;
//  (iii) every confirmed set arrived exactly once;
//  (iv)  every hub alive is registered and reporting within the bound after each fault's heal;
//  (v)   the connection attempts per second, averaged over any window, stay within the bound;
// and gathers the figures per fault kind: the longest gap between one hub's data reports in the time
// of that kind of fault.
Report Check(const History &history, const Bounds &bounds);

} // namespace sntest::history
