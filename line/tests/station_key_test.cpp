// Station keys: made, written with the private half readable by its owner only, read back, and
// signatures that check only with the right key and message.
#include <quorvane/line/station_key.h>
#include <quorvane/testing/child_process.h>
#include <quorvane/testing/test_files.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace Quorvane::Line {
namespace {

std::string textOf(const std::filesystem::path& file) {
    const auto bytes = ::Quorvane::Testing::readFile(file);
    return std::string(bytes.begin(), bytes.end());
}

TEST(StationKey, WritesThePrivateHalfForItsOwnerOnlyAndThePublicHalfBeside) {
    ::Quorvane::Testing::TemporaryFolder folder("quorvane-key-");
    const auto file = folder / "bench-1.key";
    const StationKey key = StationKey::generate("bench-1");
    key.write(file);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const StationKey read = StationKey::read(file);
    EXPECT_EQ(read.station(), "bench-1");
    const StationPublicKey half = readPublicKey(folder / "bench-1.key.pub");
    EXPECT_EQ(half.station, "bench-1");
    EXPECT_EQ(half.key, key.publicKey().key);
    // The public file holds nothing of the private half.
    const std::string secret = nlohmann::json::parse(textOf(file))["secret"];
    EXPECT_EQ(textOf(folder / "bench-1.key.pub").find(secret), std::string::npos);

    // Never overwritten: the key a station is enrolled with stays.
    try {
        StationKey::generate("bench-1").write(file);
        FAIL() << "an existing key was overwritten";
    } catch (const KeyError& error) {
        EXPECT_NE(std::string(error.what()).find("an existing key is never overwritten"), std::string::npos);
        EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos);
    }
    EXPECT_EQ(StationKey::read(file).publicKey().key, half.key);
}

TEST(StationKey, SignaturesCheckWithTheirKeyAndMessageOnly) {
    const StationKey key = StationKey::generate("bench-1");
    const StationKey other = StationKey::generate("bench-1");
    const std::string signature = key.sign("the upload");
    EXPECT_EQ(signature.size(), 128u);
    EXPECT_TRUE(verifySignature(key.publicKey().key, "the upload", signature));
    EXPECT_FALSE(verifySignature(key.publicKey().key, "the upload.", signature));
    EXPECT_FALSE(verifySignature(other.publicKey().key, "the upload", signature));
    std::string flipped = signature;
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    EXPECT_FALSE(verifySignature(key.publicKey().key, "the upload", flipped));
    EXPECT_FALSE(verifySignature(key.publicKey().key, "the upload", "zz"));
    EXPECT_FALSE(verifySignature("not hex", "the upload", signature));
}

TEST(StationKey, DamagedOrMissingFilesAreNamedWithoutTheirBytes) {
    ::Quorvane::Testing::TemporaryFolder folder("quorvane-key-");
    try {
        StationKey::read(folder / "missing.key");
        FAIL();
    } catch (const KeyError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot read the station key " + (folder / "missing.key").string() + ": No such file or directory");
    }
    const StationKey key = StationKey::generate("bench-1");
    key.write(folder / "bench.key");
    auto document = nlohmann::json::parse(textOf(folder / "bench.key"));
    document["public"] = StationKey::generate("bench-1").publicKey().key;
    std::ofstream(folder / "mixed.key") << document.dump();
    try {
        StationKey::read(folder / "mixed.key");
        FAIL();
    } catch (const KeyError& error) {
        EXPECT_EQ(std::string(error.what()), "The station key " + (folder / "mixed.key").string() +
                                                 " is damaged (its public half does not match)");
    }
    try {
        readPublicKey(folder / "bench.key");
        FAIL();
    } catch (const KeyError& error) {
        EXPECT_EQ(std::string(error.what()), "The file " + (folder / "bench.key").string() +
                                                 " is no public key (format quorvane-station-public-key/1)");
    }
}

} // namespace
} // namespace Quorvane::Line
