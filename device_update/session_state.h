// What a firmware upgrade's worker publishes and its host reads: the state of getState and how far
// the upgrade came.
#pragma once

#include <quorvane/device_update/interfaces.h>

#include <atomic>
#include <cstdint>
#include <exception>

namespace Quorvane::DeviceUpdate {

// Written by one worker (and by the session's constructor before the worker starts), read by host
// threads without a lock. The end state (Finished, or Failed with its error) is published last and
// with release ordering, so a reader that sees it also sees the error and the final reach.
class SessionState {
  public:
    // --- Worker side ---
    void enter(DeviceUpdateStage stage) noexcept {
        stage_.store(static_cast<std::uint32_t>(stage), std::memory_order_release);
    }
    void setFirmwareSize(std::uint64_t size) noexcept { firmwareSize_.store(size, std::memory_order_release); }
    // A value from 0.0 to 1.0 becomes the progress; any other value, NaN included, is ignored.
    void reportProgress(double value) noexcept {
        // Also keeps NaN out: every comparison with it is false.
        if (value >= 0.0 && value <= 1.0) {
            progress_.store(value, std::memory_order_relaxed);
        }
    }
    void reportAccepted(std::uint64_t bytes) noexcept { firmwareAccepted_.store(bytes, std::memory_order_release); }
    void finish() noexcept {
        enter(DeviceUpdateStage::Finished);
        progress_.store(1.0, std::memory_order_relaxed);
        status_.store(static_cast<std::uint32_t>(DeviceUpdateStatus::Finished), std::memory_order_release);
    }
    // `error` must not be null. The stage stays the one the upgrade failed in.
    void fail(std::exception_ptr error) noexcept {
        error_ = std::move(error);
        status_.store(static_cast<std::uint32_t>(DeviceUpdateStatus::Failed), std::memory_order_release);
    }

    // --- Host side: any thread, never blocks ---
    // The status is read first: once it says Failed, the error it was published after is there to
    // raise, so no reader ever sees Failed without the error. `betweenReads` runs after the status
    // was read and before the error is looked at; tests end the upgrade there.
    template <class BetweenReads>
    DeviceUpdateState read(BetweenReads&& betweenReads) const {
        const std::uint32_t status = status_.load(std::memory_order_acquire);
        const double progress = progress_.load(std::memory_order_relaxed);
        betweenReads();
        if (status == static_cast<std::uint32_t>(DeviceUpdateStatus::Failed)) {
            std::rethrow_exception(error_);
        }
        return DeviceUpdateState{status, progress};
    }
    DeviceUpdateState read() const {
        return read([] {});
    }

    DeviceUpdateReach reach() const noexcept {
        return DeviceUpdateReach{stage_.load(std::memory_order_acquire), 0,
                                 firmwareSize_.load(std::memory_order_acquire),
                                 firmwareAccepted_.load(std::memory_order_acquire)};
    }

  private:
    std::atomic<std::uint32_t> status_{static_cast<std::uint32_t>(DeviceUpdateStatus::InProgress)};
    std::atomic<double> progress_{0.0};
    std::exception_ptr error_; // set once, before status_ says Failed
    std::atomic<std::uint32_t> stage_{static_cast<std::uint32_t>(DeviceUpdateStage::Unpacking)};
    std::atomic<std::uint64_t> firmwareSize_{0};
    std::atomic<std::uint64_t> firmwareAccepted_{0};
};

} // namespace Quorvane::DeviceUpdate
