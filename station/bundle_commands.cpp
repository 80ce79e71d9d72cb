#include <quorvane/bundle/bundle_check.h>
#include <quorvane/station/bundle_commands.h>
#include <quorvane/station/progress_view.h>
#include <quorvane/station/station.h>
#include <quorvane/station/upgrade_report.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iomanip>

namespace Quorvane::Station {

using namespace Quorvane::Bundle;

namespace {

// Written beside its place and moved there whole: a reader sees the old file or the new one.
void writeFileWhole(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes, bool replace) {
    std::error_code error;
    if (!replace && std::filesystem::exists(file, error)) {
        throw BundleError(file.string() + " exists; it is not replaced");
    }
    const std::filesystem::path part = file.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::filesystem::remove(part, error);
            throw BundleError("cannot write " + part.string());
        }
    }
    std::filesystem::rename(part, file, error);
    if (error) {
        std::filesystem::remove(part, error);
        throw BundleError("cannot write " + file.string() + ": " + error.message());
    }
}

std::optional<std::string> passphraseOf(const std::optional<std::filesystem::path>& file) {
    return file ? std::optional(readPassphraseFile(*file)) : std::nullopt;
}

std::vector<std::uint8_t> readImage(const std::filesystem::path& file, const char* what) {
    const std::string bytes = readSmallFile(file, MaxBundleSize, what);
    return {bytes.begin(), bytes.end()};
}

void addSignature(BundleContents& contents, const SigningKey& key) {
    const KeyId id = keyIdOf(key.publicKey);
    for (const auto& signature : contents.signatures) {
        if (signature.keyId == id) {
            throw BundleError("the bundle already carries a signature of the key " + hexText(id));
        }
    }
    contents.signatures.push_back({id, Bundle::sign(key, signedMessage(contents.manifestText))});
}

} // namespace

int BundleCommands::create(const BundleCreateOptions& options) {
    try {
        const UpgradeHost::Release& builtIn = UpgradeHost::builtInRelease();
        const auto text = [&](const std::optional<std::string>& given, const std::string& fallback,
                              const char* option) {
            if (given) {
                return *given;
            }
            if (!options.fromBuiltIn) {
                throw BundleError(std::string("give ") + option + " (or --from-built-in)");
            }
            return fallback;
        };
        const auto image = [&](const std::optional<std::filesystem::path>& given,
                               const std::vector<std::uint8_t>& fallback, const char* what, const char* option) {
            if (given) {
                return readImage(*given, what);
            }
            if (!options.fromBuiltIn) {
                throw BundleError(std::string("give ") + option + " (or --from-built-in)");
            }
            return fallback;
        };
        Manifest manifest;
        manifest.hardwareName = text(options.hardwareName, builtIn.hardwareName, "--model");
        manifest.hardwareVersion = text(options.hardwareVersion, builtIn.hardwareVersion, "--model");
        manifest.firmwareName = text(options.firmwareName, builtIn.firmwareName, "--firmware");
        manifest.firmwareVersion = text(options.firmwareVersion, builtIn.firmwareVersion, "--firmware");
        if (options.flashRegions) {
            manifest.flashRegions = readSmallFile(*options.flashRegions, MaxManifestSize, "flash region list");
        } else {
            manifest.flashRegions = text(std::nullopt, builtIn.flashRegionList, "--regions");
        }
        manifest.installsOver = options.installsOver;
        manifest.releaseNote = options.releaseNote;
        manifest.release = options.release.value_or(manifest.firmwareName + " " + manifest.firmwareVersion);
        manifest.created = isoTime(std::chrono::system_clock::now());
        std::vector<SigningKey> keys;
        const auto passphrase = passphraseOf(options.passphraseFile);
        for (const auto& file : options.keys) {
            keys.push_back(readSecretKeyFile(file, passphrase));
        }
        BundleContents contents = makeBundle(
            manifest, image(options.packedImage, builtIn.packedDeviceImage, "packed device image", "--packed-image"),
            image(options.flashImage, builtIn.flashImage, "flash image", "--flash-image"));
        for (const auto& key : keys) {
            addSignature(contents, key);
        }
        writeFileWhole(options.output, writeBundle(contents), false);
        out_ << "bundle " << options.output.string() << ": " << printable(contents.manifest.release) << ", digest "
             << bundleDigest(contents) << ", " << contents.signatures.size() << " signature"
             << (contents.signatures.size() == 1 ? "" : "s")
             << (contents.signatures.empty() ? " (unsigned: \"quorvane bundle sign\" signs it)" : "") << std::endl;
        return ExitStatus::Success;
    } catch (const BundleError& error) {
        err_ << "quorvane: " << error.what() << std::endl;
        return ExitStatus::Failed;
    }
}

int BundleCommands::keygen(const std::filesystem::path& prefix, const std::string& label,
                           const std::optional<std::filesystem::path>& passphraseFile) {
    const std::filesystem::path secret = prefix.string() + ".key";
    const std::filesystem::path trust = prefix.string() + ".pub";
    try {
        std::error_code error;
        if (std::filesystem::exists(trust, error)) {
            throw BundleError(trust.string() + " exists; it is not replaced");
        }
        const auto passphrase = passphraseOf(passphraseFile);
        const SigningKey key = generateSigningKey();
        writeSecretKeyFile(secret, key, passphrase);
        const std::string line = trustLine(key.publicKey, label);
        try {
            writeFileWhole(trust, std::vector<std::uint8_t>(line.begin(), line.end()), false);
        } catch (...) {
            std::filesystem::remove(secret, error);
            throw;
        }
        out_ << "key id " << hexText(keyIdOf(key.publicKey)) << "\nsecret key " << secret.string()
             << " (keep it to yourself; it signs bundles)\ntrust file " << trust.string()
             << " (give it to the stations)" << std::endl;
        if (!passphrase) {
            err_ << "quorvane: " << secret.string()
                 << " holds the key in the clear, readable by its owner only; anyone who copies it can sign "
                    "bundles (--passphrase-file seals it)"
                 << std::endl;
        }
        return ExitStatus::Success;
    } catch (const BundleError& error) {
        err_ << "quorvane: " << error.what() << std::endl;
        return ExitStatus::Failed;
    }
}

int BundleCommands::sign(const std::filesystem::path& bundle, const std::vector<std::filesystem::path>& keys,
                         const std::optional<std::filesystem::path>& passphraseFile) {
    BundleContents contents;
    try {
        contents = readBundle(readBundleFile(bundle));
    } catch (const BundleError& error) {
        err_ << "quorvane: bundle " << bundle.string() << " refused: " << error.what() << std::endl;
        return ExitStatus::Failed;
    }
    try {
        const auto passphrase = passphraseOf(passphraseFile);
        for (const auto& file : keys) {
            addSignature(contents, readSecretKeyFile(file, passphrase));
        }
        writeFileWhole(bundle, writeBundle(contents), true);
    } catch (const BundleError& error) {
        err_ << "quorvane: " << error.what() << std::endl;
        return ExitStatus::Failed;
    }
    out_ << "bundle " << bundle.string() << ": " << contents.signatures.size() << " signature"
         << (contents.signatures.size() == 1 ? "" : "s") << std::endl;
    return ExitStatus::Success;
}

int BundleCommands::verify(const std::filesystem::path& bundle, const std::filesystem::path& trustedKeys) {
    try {
        const VerifiedBundle verified = loadVerifiedBundle(bundle, trustedKeys);
        out_ << "verified: " << printable(verified.contents.manifest.release) << ", digest " << verified.digest
             << ", signed by key " << hexText(verified.signer)
             << (verified.signerLabel.empty() ? "" : " (" + printable(verified.signerLabel) + ")") << std::endl;
        return ExitStatus::Success;
    } catch (const BundleError& error) {
        err_ << "quorvane: bundle " << bundle.string() << " refused: " << error.what() << std::endl;
        return ExitStatus::Failed;
    }
}

int BundleCommands::show(const std::filesystem::path& bundle, bool json) {
    BundleContents contents;
    try {
        contents = readBundle(readBundleFile(bundle));
    } catch (const BundleError& error) {
        err_ << "quorvane: bundle " << bundle.string() << " refused: " << error.what() << std::endl;
        return ExitStatus::Failed;
    }
    const Manifest& manifest = contents.manifest;
    if (json) {
        nlohmann::json signers = nlohmann::json::array();
        for (const auto& signature : contents.signatures) {
            signers.push_back(hexText(signature.keyId));
        }
        out_ << nlohmann::json{{"digest", bundleDigest(contents)},
                               {"manifest", nlohmann::json::parse(contents.manifestText)},
                               {"flashRegions", manifest.flashRegions},
                               {"signedBy", signers},
                               {"signaturesChecked", false}}
                    .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
             << std::endl;
        return ExitStatus::Success;
    }
    const auto row = [this](const char* name, const std::string& value) {
        out_ << std::left << std::setw(21) << name << printable(value) << '\n';
    };
    row("release", manifest.release);
    row("digest", bundleDigest(contents));
    row("for", manifest.hardwareName + " " + manifest.hardwareVersion);
    row("firmware", manifest.firmwareName + " " + manifest.firmwareVersion);
    std::string over;
    for (const auto& version : manifest.installsOver) {
        over += (over.empty() ? "" : ", ") + version;
    }
    row("installs over", over.empty() ? "any firmware" : over);
    row("release note", manifest.releaseNote);
    row("created", manifest.created);
    row("packed device image",
        std::to_string(manifest.packedDeviceImage.size) + " bytes, SHA-256 " + manifest.packedDeviceImage.sha256);
    row("flash image", std::to_string(manifest.flashImage.size) + " bytes, SHA-256 " + manifest.flashImage.sha256);
    row("flash region list", std::to_string(manifest.flashRegionList.size) + " bytes, SHA-256 " +
                                 manifest.flashRegionList.sha256 + ": " + manifest.flashRegions);
    for (const auto& signature : contents.signatures) {
        row("signed by key", hexText(signature.keyId));
    }
    if (contents.signatures.empty()) {
        row("signed by key", "none (unsigned: \"quorvane bundle sign\" signs it)");
    }
    out_ << "(signatures not checked: \"quorvane bundle verify\" checks them against trusted keys)\n\nmanifest:\n"
         << contents.manifestText << std::flush;
    return ExitStatus::Success;
}

std::optional<int> Station::useBundle(const std::filesystem::path& bundle, const std::filesystem::path& trustedKeys) {
    try {
        const VerifiedBundle verified = loadVerifiedBundle(bundle, trustedKeys);
        release_ = releaseOf(verified);
        err_ << "quorvane: release " << printable(release_.name) << " of bundle " << bundle.string() << ", digest "
             << release_.bundleDigest << ", signed by key " << release_.signerKeyId
             << (verified.signerLabel.empty() ? "" : " (" + printable(verified.signerLabel) + ")") << std::endl;
        return std::nullopt;
    } catch (const BundleError& error) {
        err_ << "quorvane: bundle " << bundle.string() << " refused: " << error.what() << std::endl;
        return ExitStatus::Failed;
    }
}

} // namespace Quorvane::Station
