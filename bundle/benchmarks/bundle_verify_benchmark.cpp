// What a station spends before its first device: verifying a bundle of the built-in release
// (the compiled-in payloads, 134 KiB) with its trusted keys, beside only reading the same file.
// Goal: verifying takes at most 20 ms.
#include <quorvane/bundle/bundle_check.h>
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
        const auto& release = Quorvane::UpgradeHost::builtInRelease();
        Manifest manifest;
        manifest.release = release.name;
        manifest.hardwareName = release.hardwareName;
        manifest.hardwareVersion = release.hardwareVersion;
        manifest.firmwareName = release.firmwareName;
        manifest.firmwareVersion = release.firmwareVersion;
        manifest.flashRegions = release.flashRegionList;
        manifest.installsOver = {"1.9.3"};
        manifest.created = "2027-01-04T12:00:00.000Z";
        BundleContents contents = makeBundle(manifest, release.packedDeviceImage, release.flashImage);
        contents.signatures.push_back({keyIdOf(key.publicKey), sign(key, signedMessage(contents.manifestText))});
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
