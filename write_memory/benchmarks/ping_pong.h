// The floor that a request-reply exchange between two threads is measured against: one
// condition-variable hand-off each way, nothing else.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Quorvane::Benchmarks {

class PingPong {
  public:
    PingPong()
        : partner_([this] {
              std::unique_lock lock(mutex_);
              for (;;) {
                  pinged_.wait(lock, [this] { return pings_ != pongs_ || stop_; });
                  if (stop_) {
                      return;
                  }
                  ++pongs_;
                  lock.unlock();
                  ponged_.notify_one();
                  lock.lock();
              }
          }) {}

    PingPong(const PingPong&) = delete;
    PingPong& operator=(const PingPong&) = delete;

    ~PingPong() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        pinged_.notify_one();
        partner_.join();
    }

    // One round trip: wake the partner and wait until it has answered.
    void exchange() {
        std::unique_lock lock(mutex_);
        const std::uint64_t sent = ++pings_;
        lock.unlock();
        pinged_.notify_one();
        lock.lock();
        ponged_.wait(lock, [this, sent] { return pongs_ == sent; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable pinged_;
    std::condition_variable ponged_;
    std::uint64_t pings_ = 0;
    std::uint64_t pongs_ = 0;
    bool stop_ = false;
    std::thread partner_; // last: starts once everything it uses exists
};

} // namespace Quorvane::Benchmarks
