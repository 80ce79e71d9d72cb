// Host-side cost of the firmware transfer per chunk, against a simulated bootloader that answers
// every chunk at once on the caller's thread, beside a loop that only copies the same chunks.
#include <quorvane/device_network/task_ids.h>
#include <quorvane/device_update/firmware_transfer.h>
#include <quorvane/simulator/simulated_network.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>

using namespace Quorvane;
using namespace Quorvane::DeviceUpdate;

namespace {

// The size of the firmware image inside the console program's packed image.
constexpr std::size_t FirmwareSize = 126176;

// The pattern depends only on the index, so every run sends the same image. The cast keeps the low
// eight bits: indexes 0, 1 and 8 give 7, 38 and 255, and index 9 wraps from 286 to 30.
std::vector<std::uint8_t> firmwareBytes() {
    std::vector<std::uint8_t> bytes(FirmwareSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    return bytes;
}

// Rounds up, so a short last chunk counts as one; `chunkSize` must not be 0. With 128 bytes, 985
// full chunks leave 96 bytes, which makes 986; with 32 bytes the image divides evenly into 3943.
std::size_t chunkCount(std::size_t chunkSize) { return (FirmwareSize + chunkSize - 1) / chunkSize; }

// Call it after the timing loop, when the iteration count is final. The rate flag divides the
// total chunks by the measured time and the invert flag turns that into seconds per chunk: 9860
// chunks in 0.00986 s give 0.000001.
void perChunk(benchmark::State& state, std::size_t chunks) {
    state.counters["per_chunk"] = benchmark::Counter(static_cast<double>(chunks) * state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TransferFirmware(benchmark::State& state) {
    const auto chunkSize = static_cast<std::uint32_t>(state.range(0));
    // Any size other than the large chunk selects the 32 task, so a further size registered below
    // needs its own case here.
    const auto& taskId = chunkSize == LargeFirmwareChunk ? DeviceNetwork::TaskIds::FirmwareTask128Id
                                                         : DeviceNetwork::TaskIds::FirmwareTask32Id;
    Simulator::SimulatedNetwork simulator;
    Simulator::DeviceConfig config;
    config.serialNumber = "BENCH-1";
    config.mode = Simulator::DeviceMode::Bootloader;
    config.timing = Simulator::Timing::instant();
    config.recordPackets = false;
    const auto device = simulator.plug(config);
    auto network = simulator.open();
    const auto image = firmwareBytes();
    const std::size_t chunks = chunkCount(chunkSize);

    // The device acknowledges every chunk and reports success with the last one.
    Simulator::ScriptedTask script;
    // One reply entry per chunk. The count must match the chunks the transfer sends, because the
    // success packet is added to the last entry only.
    script.replies.assign(chunks, {Simulator::Packet{1, {1}}});
    script.replies.back().push_back(Simulator::Packet{2, {1}});
    const ProgressCallback progress = [](double value) { benchmark::DoNotOptimize(value); };

    for (auto _ : state) {
        state.PauseTiming();
        // The transfer takes the task over, so each iteration scripts and starts a new one. The
        // script is set before the task starts, and both happen while the clock is paused.
        simulator.scriptTask(*device, taskId, script);
        InterfaceContract::InterfacePtr<ICotask> task;
        if (network->startTask(device->node(), &taskId, task.put()) != 0 || !task) {
            state.SkipWithError("no firmware task");
            break;
        }
        state.ResumeTiming();
        const TransferStatus status =
            transferFirmware(std::move(task), image.data(), image.size(), chunkSize, progress);
        if (status != TransferStatuses::Success) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    perChunk(state, chunks);
}

// The floor: the same chunks, only copied into a packet buffer.
void BM_CopyChunks(benchmark::State& state) {
    const auto chunkSize = static_cast<std::size_t>(state.range(0));
    const auto image = firmwareBytes();
    std::vector<std::uint8_t> packet(chunkSize);
    for (auto _ : state) {
        for (std::size_t offset = 0; offset < image.size(); offset += chunkSize) {
            // The last chunk may be shorter; without the limit the copy would read past the end of
            // the image.
            const std::size_t length = std::min(chunkSize, image.size() - offset);
            std::memcpy(packet.data(), image.data() + offset, length);
            // Together these two make the compiler treat the buffer as used, so it cannot drop the
            // copies.
            benchmark::DoNotOptimize(packet.data());
            benchmark::ClobberMemory();
        }
    }
    perChunk(state, chunkCount(chunkSize));
}

} // namespace

// Both benchmarks take the same sizes, so their `per_chunk` values can be compared pairwise.
BENCHMARK(BM_TransferFirmware)->Arg(LargeFirmwareChunk)->Arg(SmallFirmwareChunk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyChunks)->Arg(LargeFirmwareChunk)->Arg(SmallFirmwareChunk)->Unit(benchmark::kMicrosecond);
