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

// The class `character` keeps, or none.
std::string_view classOf(char character) {
    for (const std::string_view members : Classes) {
        if (members.find(character) != std::string_view::npos) {
            return members;
        }
    }
    return {};
}

// The characters of `original` drawn from `digest`, each from its own class; a character of no
// class stays.
std::string drawn(std::string_view original, std::string_view digest, std::size_t from = 0) {
    std::string pseudonym(original.substr(from));
    for (std::size_t i = 0; i < pseudonym.size(); ++i) {
        if (const std::string_view members = classOf(pseudonym[i]); !members.empty()) {
            pseudonym[i] = members[static_cast<std::uint8_t>(digest[i % digest.size()]) % members.size()];
        }
    }
    return pseudonym;
}

} // namespace

Anonymiser::Anonymiser() {
    std::random_device random;
    for (std::size_t i = 0; i < 32; i += 4) {
        const auto value = random();
        for (std::size_t j = 0; j < 4; ++j) {
            key_[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
        }
    }
    const auto name = keyed("host");
    hostName_ = "host-" + Hex::encodeUpper(std::span<const std::uint8_t>(name.data(), 4));
}

std::array<std::uint8_t, 32> Anonymiser::keyed(std::string_view message) const {
    // HMAC: the digest of the key's outer pad and the digest of its inner pad with the message.
    const auto digestOf = [](const std::string& bytes) {
        const auto decoded = Hex::decode(Digest::sha256Hex(bytes));
        std::array<std::uint8_t, 32> digest{};
        std::copy(decoded->begin(), decoded->end(), digest.begin());
        return digest;
    };
    std::string inner(64, '\0');
    std::string outer(64, '\0');
    for (std::size_t i = 0; i < key_.size(); ++i) {
        inner[i] = static_cast<char>(key_[i] ^ 0x36);
        outer[i] = static_cast<char>(key_[i] ^ 0x5C);
    }
    inner += message;
    const auto innerDigest = digestOf(inner);
    outer.append(reinterpret_cast<const char*>(innerDigest.data()), innerDigest.size());
    return digestOf(outer);
}

bool Anonymiser::takenLocked(std::string_view serial, const std::string& pseudonym, bool firstCharacter) const {
    return std::any_of(known_.begin(), known_.end(), [&](const auto& pair) {
        if (pair.first == serial) {
            return false;
        }
        return pair.second == pseudonym || pair.first == pseudonym ||
               (firstCharacter && !pseudonym.empty() && pair.second.size() == pseudonym.size() &&
                pair.second.front() == pseudonym.front());
    });
}

void Anonymiser::noteLocked(std::string_view serial, const std::string& pseudonym) {
    if (std::none_of(known_.begin(), known_.end(), [&](const auto& pair) { return pair.first == serial; })) {
        known_.emplace_back(std::string(serial), pseudonym);
        known_.emplace_back(hexOf(serial), hexOf(pseudonym));
    }
}

std::string Anonymiser::serial(std::string_view serial) { return completed(serial, {}); }

char Anonymiser::piece(std::string_view before, char character) const {
    if (classOf(character).empty()) {
        return character;
    }
    std::string prefix(before);
    prefix += character;
    {
        std::lock_guard lock(mutex_);
        const std::pair<std::string, std::string>* only = nullptr;
        std::size_t matching = 0;
        for (std::size_t i = 0; i < known_.size(); i += 2) {
            if (known_[i].first.rfind(prefix, 0) == 0) {
                only = &known_[i];
                ++matching;
            }
        }
        if (matching == 1) {
            return only->second[before.size()];
        }
    }
    const auto digest = keyed("piece:" + prefix);
    return drawn(std::string(1, character), std::string_view(reinterpret_cast<const char*>(digest.data()), 1))[0];
}

std::string Anonymiser::completed(std::string_view serial, std::string_view shown) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < known_.size(); i += 2) {
        if (known_[i].first == serial && known_[i].second.rfind(shown, 0) == 0) {
            return known_[i].second;
        }
    }
    // A pseudonym that another serial has (a chance of one in the alphabet's size to the serial's
    // length) is drawn again under the next number.
    std::string pseudonym;
    for (std::uint32_t attempt = 0;; ++attempt) {
        std::string message = "serial:" + std::to_string(attempt) + ":";
        message += serial;
        std::string digest;
        // As many digest bytes as the serial has characters, however long it is.
        for (std::uint32_t block = 0; digest.size() < serial.size(); ++block) {
            const auto bytes = keyed(message + ":" + std::to_string(block));
            digest.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        pseudonym = std::string(shown) + drawn(serial, digest.empty() ? std::string(1, '\0') : digest, shown.size());
        // While the class has room, a pseudonym also begins otherwise than those of the other
        // serials: a few devices' pseudonyms then share no prefix at all.
        if (!takenLocked(serial, pseudonym, attempt < 32) || attempt == 64) {
            break;
        }
    }
    if (serial.size() >= SweptLength) {
        noteLocked(serial, pseudonym);
    }
    return pseudonym;
}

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
    shown_.clear();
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
            textCharacter(byte);
        }
        return;
    case Kind::SerialRecord:
    case Kind::FallbackSerial:
        for (std::uint8_t& byte : bytes) {
            const std::uint64_t at = offset_++;
            if (kind_ == Kind::FallbackSerial) {
                if (at < 12) {
                    serialByte(byte);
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
                serialByte(byte);
                if (at + 1 == 4 + serialBytes) {
                    finish(anonymiser);
                }
            }
        }
        return;
    }
}

// A serial byte stands for two hexadecimal digits of the serial's text.
void SerialStream::serialByte(std::uint8_t& byte) {
    serial_ += UpperHex[byte >> 4];
    serial_ += UpperHex[byte & 0x0F];
    places_.push_back(Place{&byte, true});
}

void SerialStream::textCharacter(std::uint8_t& byte) {
    serial_ += static_cast<char>(byte);
    places_.push_back(Place{&byte, false});
}

void SerialStream::endBatch(Anonymiser& anonymiser) {
    std::size_t at = shown_.size();
    for (const Place& place : places_) {
        if (place.twoDigits) {
            const char high = anonymiser.piece(std::string_view(serial_).substr(0, at), serial_[at]);
            const char low = anonymiser.piece(std::string_view(serial_).substr(0, at + 1), serial_[at + 1]);
            *place.byte = static_cast<std::uint8_t>(Hex::digitValue(high) << 4 | Hex::digitValue(low));
            shown_ += high;
            shown_ += low;
            at += 2;
        } else {
            const char shown = anonymiser.piece(std::string_view(serial_).substr(0, at), serial_[at]);
            *place.byte = static_cast<std::uint8_t>(shown);
            shown_ += shown;
            at += 1;
        }
    }
    places_.clear();
}

void SerialStream::finish(Anonymiser& anonymiser) {
    if (!serial_.empty()) {
        const std::string pseudonym = anonymiser.completed(serial_, shown_);
        std::size_t at = shown_.size();
        for (const Place& place : places_) {
            if (place.twoDigits) {
                *place.byte =
                    static_cast<std::uint8_t>(Hex::digitValue(pseudonym[at]) << 4 | Hex::digitValue(pseudonym[at + 1]));
                at += 2;
            } else {
                *place.byte = static_cast<std::uint8_t>(pseudonym[at]);
                at += 1;
            }
        }
    }
    places_.clear();
    serial_.clear();
    shown_.clear();
}

} // namespace Quorvane::Recorder
