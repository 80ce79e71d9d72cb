// Work spread over a few threads of the station's own: each device is waited on, not computed, so
// the threads mostly wait on their devices' exchanges at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace Quorvane::Station {

// Calls `work(i)` for each i below `count`, on at most `workers` threads at once (none when
// `count` is 0), each thread taking the next index when it is free, for as long as `goOn()` holds
// before each. Returns once every thread has ended; the calling thread only waits. `work` must not
// throw.
template <class Work, class GoOn>
void workThrough(std::size_t count, std::size_t workers, const Work& work, const GoOn& goOn) {
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < std::min(workers, count); ++i) {
        threads.emplace_back([&] {
            for (std::size_t index = next++; index < count && goOn(); index = next++) {
                work(index);
            }
        });
    }
}

template <class Work>
void workThrough(std::size_t count, std::size_t workers, const Work& work) {
    workThrough(count, workers, work, [] { return true; });
}

} // namespace Quorvane::Station
