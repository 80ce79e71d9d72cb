// Where two traces of the same devices differ: each device's calls compared in order, the
// host's calls and, apart from them, the device's calls to the host (the two interleave as they
// happen to end), leaving out what differs from run to run anyway.
//
// Left out: timing (t, us), sequence numbers, thread numbers, object numbers, node handles, the
// network's polls (getChangeCount, getNodes) and status polls (getNodeStatus): how often a host
// polls is a matter of time; a receivePackets that got no packet, and how often a call without
// packets was repeated (a run of identical calls counts as one, however it was folded). A device's
// identity reads (the identity steps of trace_analysis.h) and its looks at the tasks it offers
// (isTaskSupported) are made as often, and as interleaved with other calls, as the host's searches
// happened to look: they are compared as a set, each distinct read once, and a failed one not at
// all (a search meets devices that are leaving). Every difference of a device is given, by when its
// call began: each call that differs in what it carried or answered, and where the two go different
// ways (another call, or one of them ends) the last of its part, since what follows is out of step;
// each read that one trace made and the other did not. A part lists at most eight and counts the
// rest. Kept: interface, slot, task, whether a task started, keys and values, packets (type and bytes; length and
// digest where the trace holds no bytes), results and error texts. The library's calls (openNetwork) are compared as a
// stream of their own.
//
// Devices are paired by the serial number read on their first node; those without one, or whose
// serial number the other trace does not have, are paired in the order they appeared. Where either
// trace is anonymised, each device's serial number (as text and as the hexadecimal of its
// characters) is compared as the place of its pair in the run: two recordings give the same
// devices pseudonyms of their own. Identity reads whose packet the device did not accept are left
// out like failed ones.
#pragma once

#include <quorvane/device_trace/trace.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::DeviceTrace {

// Two compared streams: a device of each trace, or the library's calls (no device in either).
struct StreamPair {
    std::optional<std::size_t> a; // the device's index in trace A; none: not in A (or the library)
    std::optional<std::size_t> b;
    bool library = false;
};

struct Difference {
    StreamPair pair;
    bool toHost = false;              // in the calls to the host (the device's side), not from it
    bool reads = false;               // in the identity reads: callA, callB are reads the other lacks
    std::size_t position = 0;         // how many calls of the stream were alike before it
    std::optional<std::size_t> callA; // index in A's calls; none: A's stream ends here
    std::optional<std::size_t> callB;
    std::vector<std::string> members; // what differs, one text each (no key bytes, ever)
    std::size_t further = 0;          // differences of the same part after this one, not listed
};

struct Comparison {
    std::vector<StreamPair> pairs;
    // Every difference of each pair, in the order of pairs and within a pair by when its call
    // began; a device in one trace only is a difference with no calls.
    std::vector<Difference> differences;
    std::size_t compared = 0; // calls compared alike, over all pairs
};

Comparison compareTraces(const Trace& a, const Trace& b);

// A call's meaning in a line: interface and slot, node, task, and what it carried and gave
// (key, value, packet types and sizes, result). Never a byte of a key.
std::string describeCall(const Call& call);

} // namespace Quorvane::DeviceTrace
