// What a station spends before its first device: verifying a bundle of the built-in release
// (the compiled-in payloads, 134 KiB) with its trusted keys, beside only reading the same file.
// Goal: verifying takes at most 20 ms.
#include <quorvane/bundle/bundle_check.h>
#include <quorvane/bundle/tests/bundle_forge.h>
#include <quorvane/testing/child_process.h>

#include <benchmark/benchmark.h>

#include <fstream>

namespace {

using namespace Quorvane::Bundle;

struct BuiltInBundle {
    Quorvane::Testing::TemporaryFolder folder{"qv-bundle-benchmark-"};
    std::filesystem::path bundle = folder / "built-in.qvb";
    std::filesystem::path trust = folder / "trusted.pub";

    BuiltInBundle() {
        const SigningKey key = generateSigningKey();
        // The bundle the tests make of the built-in release, signed by one key.
        const BundleContents contents = Testing::Forge::signedBy(Testing::Forge::unsignedBuiltIn(), {&key});
        const auto bytes = writeBundle(contents);
        std::ofstream(bundle, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(trust) << trustLine(key.publicKey, "benchmark");
    }
};

const BuiltInBundle& builtIn() {
    static const BuiltInBundle made;
    return made;
}

// The reference: the file's bytes read, nothing checked.
void ReadTheFile(benchmark::State& state) {
    const auto& files = builtIn();
    for (auto _ : state) {
        benchmark::DoNotOptimize(readBundleFile(files.bundle));
    }
}
BENCHMARK(ReadTheFile)->Unit(benchmark::kMillisecond);

// What `--bundle` does before the survey: the trusted keys and the bundle read, every size, the
// three digests, the region list, the packed image and its firmware header checked, the signature
// verified, the release made.
void VerifyTheBundle(benchmark::State& state) {
    const auto& files = builtIn();
    for (auto _ : state) {
        benchmark::DoNotOptimize(releaseOf(loadVerifiedBundle(files.bundle, files.trust)));
    }
}
BENCHMARK(VerifyTheBundle)->Unit(benchmark::kMillisecond);

} // namespace
