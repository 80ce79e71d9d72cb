// `quorvane bundle create|keygen|sign|verify|show`: making a signed firmware bundle of a release,
// the keys that sign it, and checking one as a station would before it touches any device.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Quorvane::Station {

struct BundleCreateOptions {
    std::filesystem::path output;
    // Every part not given is the built-in release's.
    bool fromBuiltIn = false;
    std::optional<std::filesystem::path> packedImage;
    std::optional<std::filesystem::path> flashImage;
    std::optional<std::filesystem::path> flashRegions; // the region list's file
    std::optional<std::string> hardwareName;
    std::optional<std::string> hardwareVersion;
    std::optional<std::string> firmwareName;
    std::optional<std::string> firmwareVersion;
    std::vector<std::string> installsOver; // none: over any firmware
    std::string releaseNote;
    std::optional<std::string> release; // default: "<firmware name> <firmware version>"
    // Secret key files, one signature each; none: the bundle is written unsigned, to be signed by
    // `sign` (a station refuses it until then).
    std::vector<std::filesystem::path> keys;
    // The passphrase that opens the keys (readPassphraseFile); none for keys kept in the clear.
    std::optional<std::filesystem::path> passphraseFile;
};

class BundleCommands {
  public:
    // Results go to `out`; why something was refused to `err`.
    BundleCommands(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    // A new bundle, signed by each key given; never replaces a file. 0, or 1 when it cannot be made.
    int create(const BundleCreateOptions& options);
    // A new signing key: NAME.key (secret, its owner's alone, sealed with the passphrase of
    // `passphraseFile`, or kept in the clear when none is given, which it says) and NAME.pub (a
    // trust file of it); never replaces a file. 0, or 1.
    int keygen(const std::filesystem::path& prefix, const std::string& label,
               const std::optional<std::filesystem::path>& passphraseFile);
    // Adds each key's signature to the bundle. 0, or 1 when it cannot or the bundle is not sound.
    int sign(const std::filesystem::path& bundle, const std::vector<std::filesystem::path>& keys,
             const std::optional<std::filesystem::path>& passphraseFile);
    // Checks the bundle as a station does before it installs it. 0 verified, 1 refused (and why).
    int verify(const std::filesystem::path& bundle, const std::filesystem::path& trustedKeys);
    // What the bundle holds and who signed it, its signatures not judged; as one JSON document with
    // `json`. 0, or 1 when it is not a sound bundle.
    int show(const std::filesystem::path& bundle, bool json = false);

  private:
    std::ostream& out_;
    std::ostream& err_;
};

} // namespace Quorvane::Station
