// Calls to a device with a limit. A device that stops answering holds the library's call for as
// long as it likes, and the library takes no limit from a host: so each call runs on a thread of
// its own, and the station waits for it only up to the call's limit. A call that outlives its
// limit is abandoned: the station goes on without it, and its thread, which may wait on the
// library until the process ends, is never joined.
#pragma once

#include <quorvane/device_network/network.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Quorvane::Station {

using DeviceNetwork::NodeHandle;

// How long one call to a device may take by default: a read of its identity or serial number, a
// read of its session's state, the writing of one piece of its flash image. The slowest devices
// of the line take some 15 exchanges of 300 ms for their identity.
inline constexpr std::chrono::milliseconds DefaultAnswerLimit{std::chrono::seconds(10)};

// [any thread] The nodes of one network that did not answer a call within its limit: no search
// reads them again while they stay listed (a device that does not answer holds up whoever asks
// it).
class SilentNodes {
  public:
    void add(NodeHandle node);
    // The silent nodes still among `listed`; the others are forgotten (a handle names one device
    // only while it is listed).
    std::set<NodeHandle> among(const std::vector<NodeHandle>& listed);
    std::set<NodeHandle> all();

  private:
    std::mutex mutex_;
    std::set<NodeHandle> silent_;
};

// A call to a device that did not return within its limit; the text names the device and the limit.
struct DeviceNotAnswering : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// [any thread] How many calls this process abandoned so far: their threads may still wait on a
// library, which must then not be unloaded under them (the program ends without unloading).
std::size_t abandonedCalls() noexcept;

// [any thread] Counts a call given up on elsewhere (a background read that outlived its limit).
void noteAbandoned() noexcept;

// [any thread] A call to a device that runs on a thread of its own while its caller goes on; the
// caller looks at it when it likes, and may give it up (its thread is never joined).
template <class Result>
class BackgroundCall {
  public:
    explicit BackgroundCall(std::function<Result()> call) : state_(std::make_shared<State>()) {
        thread_ = std::thread([state = state_, call = std::move(call)] {
            std::optional<Result> result;
            try {
                result = call();
            } catch (...) {
                result.reset(); // a failed read tells nothing
            }
            const std::lock_guard lock(state->mutex);
            state->result = std::move(result);
            state->ended = true;
        });
    }
    BackgroundCall(BackgroundCall&&) noexcept = default;
    BackgroundCall& operator=(BackgroundCall&&) = delete;
    BackgroundCall(const BackgroundCall&) = delete;
    BackgroundCall& operator=(const BackgroundCall&) = delete;
    // A call that ended is joined; one still running is let go.
    ~BackgroundCall() {
        if (!thread_.joinable()) {
            return;
        }
        if (ended()) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }
    // Whether it returned; its result then (none: it failed).
    bool ended() const {
        const std::lock_guard lock(state_->mutex);
        return state_->ended;
    }
    std::optional<Result> result() const {
        const std::lock_guard lock(state_->mutex);
        return state_->result;
    }
    std::chrono::steady_clock::duration age() const { return std::chrono::steady_clock::now() - began_; }

  private:
    struct State {
        std::mutex mutex;
        bool ended = false;
        std::optional<Result> result;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

// A limit as an operator reads it: "30 s", "0.5 s", "0.001 s".
std::string secondsText(std::chrono::milliseconds limit);

// What a limited call sees of its waiter, on the call's own thread.
class CallLife {
  public:
    // The device answered: the limit starts again from now (a long write that makes progress is
    // no silent device). False once the call was abandoned.
    bool answered();
    // Runs `action` unless the call was abandoned, and keeps the waiter from abandoning it
    // meanwhile: what the caller's frame holds is only touched while the caller still waits.
    template <class Action>
    bool whileWaitedFor(const Action& action) {
        const std::lock_guard lock(mutex_);
        if (abandoned_) {
            return false;
        }
        action();
        return true;
    }

  private:
    friend class LimitedCall;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool finished_ = false;
    bool abandoned_ = false;
    std::chrono::milliseconds limit_{0};
    std::chrono::steady_clock::time_point deadline_;
    std::exception_ptr failure_;
};

// An upgrade's thread tells its waiter which call to a device it is in, and how long that call
// may take; the waiter gives the upgrade up when a call outlives its limit. The calls stay on the
// upgrade's own thread, in the order they always had.
class CallWatch {
  public:
    // [the upgrade's thread] A call begins that may take `limit`; `silence` is what the device's
    // failure says should it not return within it.
    void begin(std::chrono::milliseconds limit, std::string silence, NodeHandle node = 0);
    // [the upgrade's thread] The device answered (a long write moving on): the limit starts again.
    void answered();
    // [the upgrade's thread] The call returned.
    void end();
    // [the upgrade's thread] The upgrade ended.
    void finish();
    // [the waiter] Waits until the upgrade ends (true) or a call outlives its limit (false).
    bool waitUntilFinished();
    // [the waiter] Gives the upgrade up: from now on each call it begins raises DeviceNotAnswering
    // instead, so that an upgrade that comes back from its late call touches the device no more.
    void abandon();
    // [the waiter] What the call given up on says, and the node it asked (0: the device's own).
    std::string silence();
    NodeHandle node();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    bool abandoned_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::chrono::milliseconds limit_{0};
    std::string silence_;
    NodeHandle node_ = 0;
};

// Runs `call` on this thread as one call to a device watched by `watch`.
template <class Call>
auto watchedCall(CallWatch& watch, std::chrono::milliseconds limit, std::string silence, const Call& call,
                 NodeHandle node = 0) {
    struct Ended {
        CallWatch& watch;
        ~Ended() { watch.end(); }
    };
    watch.begin(limit, std::move(silence), node);
    const Ended ended{watch};
    return call();
}

class LimitedCall {
  public:
    // Runs `body` on a thread of its own (it must hold copies of whatever it uses: the caller may
    // be gone when it ends) and waits until it ends or `limit` passed since it began or last
    // answered. Its failure is raised here; a call abandoned raises DeviceNotAnswering(`silence`).
    static void run(std::chrono::milliseconds limit, const std::string& silence, std::function<void(CallLife&)> body);
};

// [any thread] `call`'s result within `limit` (see LimitedCall::run).
template <class Result>
Result withinLimit(std::chrono::milliseconds limit, const std::string& silence, std::function<Result(CallLife&)> call) {
    auto result = std::make_shared<std::optional<Result>>();
    LimitedCall::run(limit, silence, [result, call = std::move(call)](CallLife& life) {
        Result value = call(life);
        life.whileWaitedFor([&] { *result = std::move(value); });
    });
    return std::move(**result);
}

} // namespace Quorvane::Station
