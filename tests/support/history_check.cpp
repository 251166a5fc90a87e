/*
 * Judges a recorded run: what the host was told about its sets is compared with what reached the
 * devices, and hub recovery and connection attempts are held against their bounds. Check passes
 * one Report through the passes in turn, and each adds violations, figures or both. FaultAt ties a
 * moment to a kind of fault, and that kind is the key under which figures are stored and
 * violations are grouped. Report::Text then joins the two by that key, so a violation needs a kind
 * that also has a figures entry.
 */
#include "history_check.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

namespace sntest::history {

namespace {

// Takes doubles only, so formats must use floating conversions; whole numbers are passed as
// doubles and printed with %.0f. Arguments the format does not use are ignored. Names and IDs are
// joined on outside, because the text is cut at 159 characters.
std::string Format(const char *format, double a, double b = 0, double c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// Files the violation under the fault whose time t falls in, so callers choose t as the moment
// that best represents the violation.
void Add(Report &report, const History &history, int property, double t, std::string text) {
    report.violations.push_back({property, FaultAt(history, t), std::move(text)});
}

// Whether the outcome leaves open that the command reached a broker before the host was told.
bool OutcomeUnknown(const std::string &outcome) {
    return outcome == "timed_out" || outcome == "connection_lost" || outcome == "stopped";
}

// Whether a late arrival is the delivery of a node that held the command while frozen or cut off:
// counted in the figures of that fault.
bool HeldByResumedNode(const History &history, const Bounds &bounds, const SetRecord &set, const Arrival &a,
                       Report &report) {
    // Any other failure, such as "not_sent", gets no allowance: its late arrival stays a
    // violation.
    if (!OutcomeUnknown(set.outcome)) {
        return false;
    }
    for (const auto &f : history.faults) {
        const bool holds = f.kind == "pause" || f.kind == "driver_node_cut" || f.kind == "device_node_cut";
        // The set must have ended during the fault and the command must arrive just after the
        // heal. With the default bounds and a pause from 10 s to 20 s, a set that timed out at 15
        // s may arrive at 21.5 s (held 6.5 s), but not at 19 s or at 22.5 s.
        if (holds && f.start <= set.end && set.end <= f.heal + bounds.clockMargin && a.t >= f.heal &&
            a.t <= f.heal + bounds.resumeMargin) {
            auto &fig = report.figures[f.kind];
            ++fig.heldByNode;
            fig.longestHeld = std::max(fig.longestHeld, a.t - set.end);
            // Returning at the first fault that fits counts an arrival once even when the margins
            // of two faults overlap.
            return true;
        }
    }
    return false;
}

void CheckArrivals(const History &history, const Bounds &bounds, Report &report) {
    // The lists point into history.arrivals, which must not change while they are in use. Each
    // list keeps the order of recording.
    std::map<std::string, std::vector<const Arrival *>> bySession, byValue;
    for (const auto &a : history.arrivals) {
        bySession[a.session].push_back(&a);
        byValue[a.value].push_back(&a);
    }
    // (i) A session ID is one command; a set's value is one set, which the driver sends once.
    for (const auto &[session, list] : bySession) {
        // Starts at the second arrival, so three arrivals of one command give two violations, each
        // measured against the first.
        for (std::size_t k = 1; k < list.size(); ++k) {
            Add(report, history, 1, list[k]->t,
                "command " + session + " (set " + list[k]->value + " to hub " + list[k]->hub +
                    ") arrived again" + Format(" at %.3f s, first at %.3f s", list[k]->t, list[0]->t));
        }
    }
    for (const auto &[value, list] : byValue) {
        std::set<std::string> sessions;
        for (const auto *a : list) {
            // Reports only a session not seen before for this value, and not the first one. For
            // sessions A, A, B just B is reported here; the repeated A was already reported by the
            // loop above.
            if (!sessions.insert(a->session).second || sessions.size() < 2) {
                continue;
            }
            Add(report, history, 1, a->t,
                "set " + value + " arrived as a second command " + a->session + Format(" at %.3f s", a->t));
        }
    }
    std::map<std::string, const SetRecord *> setOf;
    for (const auto &s : history.sets) {
        setOf[s.value] = &s;
        const auto found = byValue.find(s.value);
        // Stands in for a set that never arrived, so that a confirmed set with no arrival still
        // reaches the size check below with a count of 0.
        const std::vector<const Arrival *> none;
        const auto &list = found == byValue.end() ? none : found->second;
        const std::string which =
            "set " + s.value + " to hub " + s.hub + Format(" (started %.3f s, ended %.3f s)", s.start, s.end);
        if (!s.confirmed) {
            // (ii) The host was told it failed: the device must not act on it afterwards, unless
            // a broker node took the command and held it until it resumed.
            for (const auto *a : list) {
                // The margin is tested first because HeldByResumedNode also counts the arrival in
                // the figures. For a failed set that ended at 5.0 s, an arrival at 5.1 s is within
                // the default margin of 0.2 s and passes; one at 5.3 s must be explained by a
                // resumed node or is a violation.
                if (a->t > s.end + bounds.clockMargin && HeldByResumedNode(history, bounds, s, *a, report)) {
                    continue;
                }
                if (a->t > s.end + bounds.clockMargin) {
                    Add(report, history, 2, a->t,
                        which + ", reported failed (" + s.outcome + "), arrived as command " + a->session +
                            Format(" at %.3f s, %.0f ms after the host was told", a->t,
                                   (a->t - s.end) * 1000));
                }
            }
        } else if (list.size() != 1) {
            // (iii) A confirmed set reached its device, once.
            Add(report, history, 3, s.start,
                which + ", confirmed, arrived " + std::to_string(list.size()) + " times");
        }
    }
    // A command that belongs to no set of the record is reported under (i): the host never asked for it.
    for (const auto &a : history.arrivals) {
        if (setOf.count(a.value) == 0) {
            Add(report, history, 1, a.t,
                "command " + a.session + " with value " + a.value + " belongs to no set" +
                    Format(" (%.3f s)", a.t));
        }
    }
}

// The hub events in time order: they are recorded by several threads.
std::vector<HubEvent> InOrder(const History &history) {
    std::vector<HubEvent> events = history.hubEvents;
    // A stable sort keeps events with equal times in the order they were recorded, which matters
    // when a loss and a data report share a time.
    std::stable_sort(events.begin(), events.end(),
                     [](const HubEvent &a, const HubEvent &b) { return a.t < b.t; });
    return events;
}

void CheckHubs(const History &history, const Bounds &bounds, Report &report) {
    const std::vector<HubEvent> events = InOrder(history);
    for (const auto &f : history.faults) {
        // The end of the record cuts the wait short: for a heal at 100 s, a bound of 60 s and a
        // record ending at 130 s, the hub must report by 130 s.
        const double deadline = std::min(f.heal + bounds.reregisterWithin, history.end);
        for (const auto &hub : history.hubs) {
            // Each hub counts as registered at the start of the record. The events are replayed
            // from there, not from the heal, so that a loss before or during the fault is still in
            // force when the heal comes.
            bool registered = true, found = false;
            double lastGone = -1;
            for (const auto &e : events) {
                if (e.hub != hub || e.t > deadline) {
                    continue;
                }
                if (e.kind == HubEvent::Gone) {
                    registered = false;
                    lastGone = e.t;
                } else if (e.kind == HubEvent::Registered) {
                    // Registration alone does not satisfy the check; a data report after the heal,
                    // while registered, must follow. Data that arrives after a loss without a new
                    // registration does not count.
                    registered = true;
                } else if (e.t > f.heal && registered) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                std::string text = "hub " + hub + " not registered and reporting within " +
                                   Format("%.0f s of the heal at %.3f s (fault from %.3f s)",
                                          bounds.reregisterWithin, f.heal, f.start);
                if (lastGone >= 0) {
                    text += Format("; reported lost at %.3f s", lastGone);
                }
                // Uses the kind of the fault being checked instead of Add, because by the deadline
                // a later fault may have started and would get the blame.
                report.violations.push_back({4, f.kind, text});
            }
        }
    }
}

// Slides a window over the sorted times. Starting windows only at attempts is enough: any fuller
// window can be moved to begin at its first attempt without losing one.
void CheckAttempts(const History &history, const Bounds &bounds, Report &report) {
    std::vector<double> t = history.attempts;
    std::sort(t.begin(), t.end());
    const double limit = bounds.attemptsPerSecond * bounds.attemptWindow;
    std::size_t j = 0;
    double reportedUntil = -1;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // Moves j to the first attempt outside the half-open window; it never has to go back
        // because the starts only increase. The window then holds j - i attempts. With 3 per
        // second over 10 s the limit is 30, so 30 attempts pass and 31 are a violation.
        while (j < t.size() && t[j] < t[i] + bounds.attemptWindow) {
            ++j;
        }
        const auto count = static_cast<double>(j - i);
        auto &fig = report.figures[FaultAt(history, t[i])];
        fig.mostAttemptsPerSecond = std::max(fig.mostAttemptsPerSecond, count / bounds.attemptWindow);
        // Overlapping windows of one burst are reported once: after a report at 12 s with a 10 s
        // window, the next can come from 22 s on. The figure above is still updated for the
        // windows skipped here.
        if (count > limit && t[i] >= reportedUntil) {
            Add(report, history, 5, t[i],
                Format("%.0f connection attempts from %.3f s to %.3f s", count, t[i],
                       t[i] + bounds.attemptWindow) +
                    Format(" (at most %.0f)", limit));
            reportedUntil = t[i] + bounds.attemptWindow;
        }
    }
}

void Figures(const History &history, Report &report) {
    for (const auto &f : history.faults) {
        ++report.figures[f.kind].count;
    }
    for (const auto &s : history.sets) {
        auto &fig = report.figures[FaultAt(history, s.start)];
        ++fig.sets;
        fig.confirmed += s.confirmed ? 1 : 0;
    }
    // (vi) A silence counts for the fault in whose time it ends: the one that caused it.
    const std::vector<HubEvent> events = InOrder(history);
    for (const auto &hub : history.hubs) {
        // Negative until the hub's first data report, so the time before it is not a gap, and a
        // hub that never reported data adds no gap at all.
        double last = -1;
        auto gap = [&](double from, double to) {
            // With data at 9 s and 14 s and a fault starting at 10 s, the 5 s gap goes to that
            // fault, not to "steady".
            auto &fig = report.figures[FaultAt(history, to)];
            if (to - from > fig.longestDataGap) {
                fig.longestDataGap = to - from;
                fig.gapHub = hub;
            }
        };
        for (const auto &e : events) {
            if (e.hub == hub && e.kind == HubEvent::Data) {
                if (last >= 0) {
                    gap(last, e.t);
                }
                last = e.t;
            }
        }
        if (last >= 0) {
            // The silence from the last report to the end of the record counts too, or a hub that
            // went quiet for good would show no gap for it.
            gap(last, history.end);
        }
    }
}

} // namespace

// Relies on the faults being in time order, as the last match wins. The heal plays no part: with
// faults starting at 10 s and 50 s, the time 49 s belongs to the first even if it healed at 20 s.
std::string FaultAt(const History &history, double t) {
    std::string kind = "steady";
    for (const auto &f : history.faults) {
        if (f.start <= t) {
            kind = f.kind;
        }
    }
    return kind;
}

int Report::Count(int property) const {
    return static_cast<int>(std::count_if(violations.begin(), violations.end(),
                                          [property](const Violation &v) { return v.property == property; }));
}

std::string Report::Text(int detail) const {
    static const std::map<int, std::string> names = {
        {1, "(i) a command arrived twice"},
        {2, "(ii) a command arrived after the host was told its set failed"},
        {3, "(iii) a confirmed set did not arrive exactly once"},
        {4, "(iv) a hub not registered again after the heal"},
        {5, "(v) too many connection attempts"}};
    std::string text;
    std::map<std::string, std::map<int, int>> counts;
    for (const auto &v : violations) {
        ++counts[v.fault][v.property];
    }
    for (const auto &[kind, fig] : figures) {
        text += "fault " + kind + ": " + std::to_string(fig.count) + " time(s), " + std::to_string(fig.sets) +
                " sets (" + std::to_string(fig.confirmed) + " confirmed)" +
                Format(", longest data gap %.0f ms", fig.longestDataGap * 1000) +
                (fig.gapHub.empty() ? "" : " (hub " + fig.gapHub + ")") +
                Format(", at most %.1f connection attempts/s over the window", fig.mostAttemptsPerSecond) +
                (fig.heldByNode > 0 ? Format(", %.0f command(s) of unknown sets delivered as a node resumed, "
                                             "at most %.0f ms after the report",
                                             fig.heldByNode, fig.longestHeld * 1000)
                                    : std::string()) +
                "\n";
        for (const auto &[property, name] : names) {
            // Indexing creates a zero for a kind or property without violations, so each property
            // gets its line.
            const int n = counts[kind][property];
            text += "    " + name + ": " + std::to_string(n) + (n > 0 ? "  VIOLATED" : "") + "\n";
        }
    }
    for (const auto &[property, name] : names) {
        std::map<std::string, int> shown;
        for (const auto &v : violations) {
            // The counter is raised for matching violations beyond the limit as well, so the rest
            // can be told below: 13 violations with a detail of 10 give ten lines and "... and 3
            // more".
            if (v.property == property && shown[v.fault]++ < detail) {
                text += "VIOLATION " + name + " [" + v.fault + "]: " + v.text + "\n";
            }
        }
        for (const auto &[kind, n] : shown) {
            if (n > detail) {
                text += "VIOLATION " + name + " [" + kind + "]: ... and " + std::to_string(n - detail) +
                        " more\n";
            }
        }
    }
    return text;
}

Report Check(const History &history, const Bounds &bounds) {
    Report report;
    // Creates the entry so that the time before any fault has its section in the text even when
    // nothing happened in it.
    report.figures["steady"];
    CheckArrivals(history, bounds, report);
    CheckHubs(history, bounds, report);
    CheckAttempts(history, bounds, report);
    Figures(history, report);
    return report;
}

} // namespace sntest::history
