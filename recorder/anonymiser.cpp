#include <quorvane/digest/sha256.h>
#include <quorvane/framework/hex.h>
#include <quorvane/recorder/anonymiser.h>

#include <algorithm>
#include <random>

namespace Quorvane::Recorder {

namespace {

// The classes a character keeps; any other character stays as it is.
constexpr std::string_view Classes[] = {"0123456789", "ABCDEF", "GHIJKLMNOPQRSTUVWXYZ", "abcdef",
                                        "ghijklmnopqrstuvwxyz"};

constexpr char UpperHex[] = "0123456789ABCDEF";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string hexOf(std::string_view text) {
    return Hex::encodeUpper(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Serials shorter than this are not swept out of other texts: they would match by chance.
constexpr std::size_t SweptLength = 6;

} // namespace

Anonymiser::Anonymiser() {
    std::random_device random;
    for (std::size_t i = 0; i < secret_.size(); i += 4) {
        const auto value = random();
        for (std::size_t j = 0; j < 4; ++j) {
            secret_[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
        }
    }
    hostName_ = "host-" + Hex::encodeUpper(std::span<const std::uint8_t>(secret_.data(), 4));
    // The host's pseudonym comes from bytes the serials' shifts do not use alone.
    secret_[0] ^= 0x5A;
}

char Anonymiser::character(std::string_view before, char character) const {
    for (const std::string_view members : Classes) {
        const std::size_t at = members.find(character);
        if (at == std::string_view::npos) {
            continue;
        }
        std::string keyed = Hex::encodeUpper(secret_);
        keyed += before;
        const std::string digest = Digest::sha256Hex(keyed);
        const auto value = static_cast<std::size_t>(std::stoul(digest.substr(0, 8), nullptr, 16));
        const std::size_t shift = 1 + value % (members.size() - 1);
        return members[(at + shift) % members.size()];
    }
    return character;
}

std::string Anonymiser::serial(std::string_view serial) {
    std::string pseudonym(serial.size(), ' ');
    for (std::size_t i = 0; i < serial.size(); ++i) {
        pseudonym[i] = character(serial.substr(0, i), serial[i]);
    }
    std::lock_guard lock(mutex_);
    if (serial.size() >= SweptLength &&
        std::none_of(known_.begin(), known_.end(), [&](const auto& pair) { return pair.first == serial; })) {
        known_.emplace_back(std::string(serial), pseudonym);
        known_.emplace_back(hexOf(serial), hexOf(pseudonym));
    }
    return pseudonym;
}

void Anonymiser::note(std::string_view serial) { this->serial(serial); }

void Anonymiser::sweep(std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& [serial, pseudonym] : known_) {
        replaceAll(text, serial, pseudonym);
    }
}

void SerialStream::sent(std::uint8_t type, const std::uint8_t* data, std::size_t size) {
    if (kind_ != Kind::PropertyTask) {
        return;
    }
    // Generation 6: a GetValue request (type 2) names its key in a zero-padded field.
    constexpr std::string_view SerialKey = "def/serialN";
    std::string key;
    for (std::size_t i = 0; i < size && data != nullptr && data[i] != 0; ++i) {
        key += static_cast<char>(data[i]);
    }
    inValue_ = type == 2 && key == SerialKey;
    serial_.clear();
}

void SerialStream::received(Anonymiser& anonymiser, std::uint8_t type, std::vector<std::uint8_t>& bytes) {
    switch (kind_) {
    case Kind::None:
        return;
    case Kind::PropertyTask:
        // The value comes in ValueData packets (type 3), zero-terminated.
        if (!inValue_ || type != 3) {
            return;
        }
        for (std::uint8_t& byte : bytes) {
            if (byte == 0) {
                inValue_ = false;
                finish(anonymiser);
                return;
            }
            textCharacter(anonymiser, byte);
        }
        return;
    case Kind::SerialRecord:
    case Kind::FallbackSerial:
        for (std::uint8_t& byte : bytes) {
            const std::uint64_t at = offset_++;
            if (kind_ == Kind::FallbackSerial) {
                if (at < 12) {
                    serialByte(anonymiser, byte);
                }
                if (at == 11) {
                    finish(anonymiser);
                }
                continue;
            }
            // u32 count (little-endian), then room for 16 serial bytes.
            if (at < 4) {
                count_ |= static_cast<std::uint32_t>(byte) << (8 * at);
                continue;
            }
            const std::uint64_t serialBytes = std::min<std::uint32_t>(count_, 16);
            if (at < 4 + serialBytes) {
                serialByte(anonymiser, byte);
                if (at + 1 == 4 + serialBytes) {
                    finish(anonymiser);
                }
            }
        }
        return;
    }
}

// A serial byte stands for two hexadecimal digits of the serial's text.
void SerialStream::serialByte(Anonymiser& anonymiser, std::uint8_t& byte) {
    const char high = anonymiser.character(serial_, UpperHex[byte >> 4]);
    serial_ += UpperHex[byte >> 4];
    const char low = anonymiser.character(serial_, UpperHex[byte & 0x0F]);
    serial_ += UpperHex[byte & 0x0F];
    byte = static_cast<std::uint8_t>(Hex::digitValue(high) << 4 | Hex::digitValue(low));
}

void SerialStream::textCharacter(Anonymiser& anonymiser, std::uint8_t& byte) {
    const char original = static_cast<char>(byte);
    byte = static_cast<std::uint8_t>(anonymiser.character(serial_, original));
    serial_ += original;
}

void SerialStream::finish(Anonymiser& anonymiser) {
    if (!serial_.empty()) {
        anonymiser.note(serial_);
    }
    serial_.clear();
}

} // namespace Quorvane::Recorder
