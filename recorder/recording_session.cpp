#include <quorvane/recorder/recording_session.h>

namespace Quorvane::Recorder {

using namespace InterfaceContract;

// The failure text the callee stored for `code`, read through the object it was called on.
std::string failureText(IUnsafe* callee, ExceptionCode code) {
    try {
        raiseOnFailure(callee, code);
    } catch (const Exception& error) {
        return error.message;
    } catch (...) {
    }
    return "";
}

Session::Session(const std::filesystem::path& file, DeviceTrace::Header header)
    : redact_(header.redactPayloads), writer_(file, header) {}

bool Session::redact() const noexcept { return redact_; }

std::uint64_t Session::newObject() {
    std::lock_guard lock(mutex_);
    return nextObject_++;
}

void Session::write(Line line, Clock::time_point start, bool poll) {
    const auto end = Clock::now();
    std::lock_guard lock(mutex_);
    if (poll) {
        if (lastPoll_ && line.members() == lastPoll_->line.members()) {
            if (lastPoll_->repeats++ == 0) {
                lastPoll_->firstRepeat = start;
            }
            lastPoll_->lastRepeatEnd = end;
            return;
        }
        writeRepeats();
        writer_.write(line, start, end);
        lastPoll_ = Poll{std::move(line), 0, {}, {}};
        return;
    }
    writeRepeats();
    lastPoll_.reset();
    writer_.write(line, start, end);
}

Session::~Session() {
    std::lock_guard lock(mutex_);
    writeRepeats();
}

void Session::writeRepeats() {
    if (lastPoll_ && lastPoll_->repeats > 0) {
        Line line = lastPoll_->line;
        line.number("repeats", lastPoll_->repeats);
        writer_.write(line, lastPoll_->firstRepeat, lastPoll_->lastRepeatEnd);
        lastPoll_->repeats = 0;
    }
}

} // namespace Quorvane::Recorder
