// What the station tells of the release it installs: in each record, in the start event and on the
// live page; the built-in release named as such.
#include <quorvane/digest/sha256.h>
#include <quorvane/station/live_page.h>
#include <quorvane/station/upgrade_report.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace Quorvane;
using namespace Quorvane::Station;
using Json = nlohmann::json;

namespace {

UpgradeHost::Release bundledRelease() {
    UpgradeHost::Release release = UpgradeHost::builtInRelease();
    release.name = "KolvoNova 3.1.0 (line trial)";
    release.firmwareVersion = "3.1.0";
    release.packedDeviceImage.back() ^= 0x01;
    release.bundleDigest = std::string(64, 'd');
    release.signerKeyId = std::string(64, 'e');
    return release;
}

TEST(Release, TheBuiltInOneIsNamedAsSuchAndABundlesByItsDigestAndSigner) {
    EXPECT_EQ(releaseJson(UpgradeHost::builtInRelease()), (Json{{"name", "KolvoNova 3.0.0"},
                                                                {"builtIn", true},
                                                                {"digest", nullptr},
                                                                {"firmwareName", "KolvoNova"},
                                                                {"firmwareVersion", "3.0.0"},
                                                                {"signer", nullptr}}));
    EXPECT_EQ(releaseJson(bundledRelease()), (Json{{"name", "KolvoNova 3.1.0 (line trial)"},
                                                   {"builtIn", false},
                                                   {"digest", std::string(64, 'd')},
                                                   {"firmwareName", "KolvoNova"},
                                                   {"firmwareVersion", "3.1.0"},
                                                   {"signer", std::string(64, 'e')}}));
}

TEST(Release, ARecordNamesTheReleaseAndTheDigestsOfWhatItInstalled) {
    const UpgradeHost::Release release = bundledRelease();
    UpgradeResult result;
    result.outcome = Outcome::Succeeded;
    const Json record = reportRecord(result, ReportIdentity{"line 3", "run"}, release);
    EXPECT_EQ(record["bundle"], releaseJson(release));
    EXPECT_EQ(record["payloads"]["packedDeviceImage"], Digest::sha256Hex(release.packedDeviceImage));
    EXPECT_NE(record["payloads"]["packedDeviceImage"],
              Digest::sha256Hex(UpgradeHost::builtInRelease().packedDeviceImage));
    EXPECT_EQ(reportRecord(result, ReportIdentity{"line 3", "run"})["bundle"]["builtIn"], true);
}

TEST(Release, TheLivePageIsGivenTheStartsReleaseName) {
    LiveFeed feed("watch", std::nullopt);
    EXPECT_TRUE(feed.state()["release"].is_null());
    feed.publish(Json{
        {"event", "start"}, {"command", "watch"}, {"devices", nullptr}, {"release", releaseJson(bundledRelease())}});
    EXPECT_EQ(feed.state()["release"], "KolvoNova 3.1.0 (line trial)");
}

} // namespace
