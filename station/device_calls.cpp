#include <quorvane/station/device_calls.h>

#include <algorithm>
#include <atomic>

namespace Quorvane::Station {

namespace {
std::atomic<std::size_t> abandoned{0};
} // namespace

std::size_t abandonedCalls() noexcept { return abandoned.load(); }

void noteAbandoned() noexcept { ++abandoned; }

std::string secondsText(std::chrono::milliseconds limit) {
    std::string text = std::to_string(limit.count() / 1000);
    if (const auto fraction = limit.count() % 1000; fraction != 0) {
        std::string digits = std::to_string(1000 + fraction).substr(1);
        digits.erase(digits.find_last_not_of('0') + 1);
        text += "." + digits;
    }
    return text + " s";
}

void CallWatch::begin(std::chrono::milliseconds limit, std::string silence, NodeHandle node) {
    const std::lock_guard lock(mutex_);
    if (abandoned_) {
        throw DeviceNotAnswering(silence_);
    }
    node_ = node;
    limit_ = limit;
    silence_ = std::move(silence);
    deadline_ = std::chrono::steady_clock::now() + limit;
    changed_.notify_all();
}

void CallWatch::answered() {
    const std::lock_guard lock(mutex_);
    if (deadline_) {
        deadline_ = std::chrono::steady_clock::now() + limit_;
    }
}

void CallWatch::end() {
    const std::lock_guard lock(mutex_);
    deadline_.reset();
}

void CallWatch::finish() {
    const std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

bool CallWatch::waitUntilFinished() {
    std::unique_lock lock(mutex_);
    while (!finished_) {
        if (!deadline_) {
            changed_.wait(lock);
            continue;
        }
        // The deadline moves on with each answer: waited for as it stands, then looked at again.
        const auto deadline = *deadline_;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && deadline_ &&
            std::chrono::steady_clock::now() >= *deadline_) {
            return false;
        }
    }
    return true;
}

void CallWatch::abandon() {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
}

std::string CallWatch::silence() {
    const std::lock_guard lock(mutex_);
    return silence_;
}

NodeHandle CallWatch::node() {
    const std::lock_guard lock(mutex_);
    return node_;
}

void SilentNodes::add(NodeHandle node) {
    const std::lock_guard lock(mutex_);
    silent_.insert(node);
}

std::set<NodeHandle> SilentNodes::among(const std::vector<NodeHandle>& listed) {
    const std::lock_guard lock(mutex_);
    std::erase_if(silent_,
                  [&](NodeHandle node) { return std::find(listed.begin(), listed.end(), node) == listed.end(); });
    return silent_;
}

std::set<NodeHandle> SilentNodes::all() {
    const std::lock_guard lock(mutex_);
    return silent_;
}

bool CallLife::answered() {
    const std::lock_guard lock(mutex_);
    deadline_ = std::chrono::steady_clock::now() + limit_;
    return !abandoned_;
}

void LimitedCall::run(std::chrono::milliseconds limit, const std::string& silence,
                      std::function<void(CallLife&)> body) {
    auto life = std::make_shared<CallLife>();
    life->limit_ = limit;
    life->deadline_ = std::chrono::steady_clock::now() + limit;
    std::thread worker([life, body = std::move(body)] {
        std::exception_ptr failure;
        try {
            body(*life);
        } catch (...) {
            failure = std::current_exception();
        }
        const std::lock_guard lock(life->mutex_);
        life->failure_ = failure;
        life->finished_ = true;
        life->ended_.notify_all();
    });

    std::unique_lock lock(life->mutex_);
    // The deadline moves on with each answer; the wait follows it.
    while (!life->finished_) {
        const auto deadline = life->deadline_;
        if (life->ended_.wait_until(lock, deadline, [&] { return life->finished_ || life->deadline_ != deadline; })) {
            continue;
        }
        if (std::chrono::steady_clock::now() >= life->deadline_) {
            life->abandoned_ = true;
            ++abandoned;
            lock.unlock();
            worker.detach(); // it may wait on the library for good
            throw DeviceNotAnswering(silence);
        }
    }
    lock.unlock();
    worker.join(); // it has ended its work: only its return is left
    if (life->failure_) {
        std::rethrow_exception(life->failure_);
    }
}

} // namespace Quorvane::Station
