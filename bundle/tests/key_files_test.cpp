#include <quorvane/bundle/key_files.h>
#include <quorvane/testing/test_files.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace Quorvane::Bundle {
namespace {

using Quorvane::Testing::ScratchFolder;

const std::string KeyA(64, 'a');
const std::string IdB(64, 'b');

TEST(TrustFile, KeysAndRevocationsWithLabelsAndComments) {
    TrustedKeys keys;
    parseTrustFile("# the line's keys\r\n\nkey " + KeyA + "  release manager, line 3  \n  revoked " + IdB +
                       " lost in March\n",
                   "trust.pub", keys);
    ASSERT_EQ(keys.keys.size(), 1u);
    const auto& [id, key] = *keys.keys.begin();
    EXPECT_EQ(hexText(key.key), KeyA);
    EXPECT_EQ(id, keyIdOf(key.key));
    EXPECT_EQ(key.label, "release manager, line 3");
    EXPECT_EQ(key.source, "trust.pub line 3");
    ASSERT_EQ(keys.revoked.size(), 1u);
    EXPECT_EQ(hexText(*keys.revoked.begin()), IdB);
}

struct BadLine {
    const char* name;
    std::string text;
    std::string fault;
};

class TrustFileLine : public testing::TestWithParam<BadLine> {};

TEST_P(TrustFileLine, IsRefusedWithWhereAndWhy) {
    TrustedKeys keys;
    try {
        parseTrustFile("# first\n" + GetParam().text + "\n", "keys.pub", keys);
        ADD_FAILURE() << "accepted";
    } catch (const BundleError& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().fault);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bundle, TrustFileLine,
    testing::Values(
        BadLine{"ShortKey", "key " + KeyA.substr(1), "keys.pub line 2: a public key is 64 hexadecimal digits"},
        BadLine{"KeyNotHex", "key " + std::string(64, 'x'), "keys.pub line 2: a public key is 64 hexadecimal digits"},
        BadLine{"RevokedNotAnId", "revoked 1234", "keys.pub line 2: a key id is 64 hexadecimal digits"},
        BadLine{"KeyWithoutValue", "key",
                "keys.pub line 2: neither \"key PUBLIC-KEY [label]\" nor \"revoked KEY-ID [why]\""},
        BadLine{"UnknownWord", "trust " + KeyA,
                "keys.pub line 2: neither \"key PUBLIC-KEY [label]\" nor \"revoked KEY-ID [why]\""},
        BadLine{"ASecretKey", "quorvane-bundle-secret-key/1",
                "keys.pub line 2: a secret key has no place among trusted keys (give its .pub file)"}),
    [](const testing::TestParamInfo<BadLine>& info) { return std::string(info.param.name); });

TEST(TrustFile, AFolderIsEveryTrustFileInItAndARevocationInOneHoldsForAll) {
    ScratchFolder folder;
    const SigningKey first = generateSigningKey();
    const SigningKey second = generateSigningKey();
    std::ofstream(folder / "line.pub") << trustLine(first.publicKey, "line") << trustLine(second.publicKey, "");
    std::ofstream(folder / "revoked") << "revoked " << hexText(keyIdOf(second.publicKey)) << "\n";
    std::ofstream(folder / ".hidden") << "not read at all\n";
    const TrustedKeys keys = readTrustedKeys(folder.path());
    EXPECT_EQ(keys.keys.size(), 2u);
    EXPECT_TRUE(keys.revoked.contains(keyIdOf(second.publicKey)));

    std::ofstream(folder / "revoked", std::ios::app) << "revoked " << hexText(keyIdOf(first.publicKey)) << "\n";
    try {
        readTrustedKeys(folder.path());
        ADD_FAILURE() << "trusted";
    } catch (const BundleError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "the trusted keys " + folder.path().string() + " trust no key that is not revoked");
    }
    EXPECT_THROW(readTrustedKeys(folder / "missing.pub"), BundleError);
}

TEST(SecretKeyFile, RoundTripsSignsAndIsNeverReplaced) {
    ScratchFolder folder;
    const SigningKey key = generateSigningKey();
    writeSecretKeyFile(folder / "release.key", key, std::nullopt);
    const SigningKey read = readSecretKeyFile(folder / "release.key", std::nullopt);
    EXPECT_EQ(read.seed, key.seed);
    EXPECT_EQ(read.publicKey, key.publicKey);
    const std::vector<std::uint8_t> message{'m', 'e', 's', 's', 'a', 'g', 'e'};
    const Signature signature = sign(read, message);
    EXPECT_TRUE(verify(key.publicKey, message, signature));
    EXPECT_FALSE(verify(generateSigningKey().publicKey, message, signature));
    EXPECT_FALSE(verify(key.publicKey, std::vector<std::uint8_t>{'M'}, signature));
#if !defined(_WIN32)
    const auto permissions = std::filesystem::status(folder / "release.key").permissions();
    EXPECT_EQ(permissions & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    EXPECT_THROW(writeSecretKeyFile(folder / "release.key", generateSigningKey(), std::nullopt), BundleError);
    EXPECT_EQ(readSecretKeyFile(folder / "release.key", std::nullopt).seed, key.seed);
}

TEST(SecretKeyFile, ASealedSeedOpensWithItsPassphraseAloneAndIsNotInTheFile) {
    ScratchFolder folder;
    const SigningKey key = generateSigningKey();
    const std::string passphrase = "correct horse battery";
    writeSecretKeyFile(folder / "sealed.key", key, passphrase);
    const std::string text = readSmallFile(folder / "sealed.key", 4096, "key");
    EXPECT_EQ(text.find(hexText(key.seed)), std::string::npos) << text;
    EXPECT_NE(text.find("\nkey " + hexText(key.publicKey) + "\nsealed scrypt 32768 "), std::string::npos) << text;
    EXPECT_EQ(readSecretKeyFile(folder / "sealed.key", passphrase).seed, key.seed);

    const auto refusal = [&](const std::optional<std::string>& given, const std::string& fileText) {
        try {
            parseSecretKey(fileText, "sealed.key", given);
        } catch (const BundleError& error) {
            return std::string(error.what());
        }
        return std::string("(opened)");
    };
    EXPECT_EQ(refusal(std::nullopt, text), "sealed.key is sealed with a passphrase: give --passphrase-file");
    EXPECT_EQ(refusal("correct horse battery!", text), "the passphrase does not open sealed.key");
    // Another public key beside the sealed seed: the seal is bound to the key it belongs to.
    std::string otherKey = text;
    otherKey.replace(otherKey.find("\nkey ") + 5, 64, hexText(generateSigningKey().publicKey));
    EXPECT_EQ(refusal(passphrase, otherKey), "the passphrase does not open sealed.key");
    std::string tooCostly = text;
    tooCostly.replace(tooCostly.find(" 32768 "), 7, " 33554432 ");
    EXPECT_EQ(refusal(passphrase, tooCostly), "sealed.key is not a secret key file of bundle signing (line 3)");

    std::ofstream(folder / "short.txt") << "seven c\n";
    EXPECT_THROW(readPassphraseFile(folder / "short.txt"), BundleError);
    // As a Windows editor writes it.
    std::ofstream(folder / "phrase.txt", std::ios::binary) << passphrase << "\r\nnot part of it\r\n";
    EXPECT_EQ(readPassphraseFile(folder / "phrase.txt"), passphrase);
}

TEST(SecretKeyFile, AKeyWhoseHalvesDoNotBelongTogetherSignsNothing) {
    SigningKey key = generateSigningKey();
    key.publicKey = generateSigningKey().publicKey;
    EXPECT_THROW(sign(key, std::vector<std::uint8_t>{1, 2, 3}), std::runtime_error);
    try {
        parseSecretKey("quorvane-bundle-secret-key/1\nkey " + KeyA + "\nseed 00\n", "k.key", std::nullopt);
        ADD_FAILURE() << "read";
    } catch (const BundleError& error) {
        EXPECT_EQ(std::string(error.what()), "k.key is not a secret key file of bundle signing (line 3)");
    }
}

// libgcrypt ends the process on a value of 64 KiB or more: such a message is never handed to it.
TEST(Signature, AMessageBeyondWhatLibgcryptHoldsIsNeitherSignedNorVerified) {
    const SigningKey key = generateSigningKey();
    const std::vector<std::uint8_t> longest(MaxMessageSize, 'x');
    const Signature signature = sign(key, longest);
    EXPECT_TRUE(verify(key.publicKey, longest, signature));
    const std::vector<std::uint8_t> tooLong(64u << 10, 'x');
    EXPECT_THROW(sign(key, tooLong), std::runtime_error);
    EXPECT_FALSE(verify(key.publicKey, tooLong, signature));
}

TEST(KeyId, IsTheDigestOfThePublicKey) {
    PublicKey key{};
    // SHA-256 of 32 zero bytes.
    EXPECT_EQ(hexText(keyIdOf(key)), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
    EXPECT_EQ(parseHex("0aFf", 2), (std::vector<std::uint8_t>{0x0A, 0xFF}));
    EXPECT_EQ(parseHex("0aF", 2), std::nullopt);
}

} // namespace
} // namespace Quorvane::Bundle
