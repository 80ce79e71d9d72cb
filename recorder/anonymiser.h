// Pseudonyms for the serial numbers and the host's name in a trace that an operator may hand out
// without them (QV_RECORD_ANONYMISE).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quorvane::Recorder {

// A serial number's pseudonym keeps its length and each character's class (digits, A-F, G-Z, a-f,
// g-z; anything else stays), so that a record or packet holding it stays well-formed and a
// hexadecimal serial stays hexadecimal. Its characters are drawn from a keyed digest of the whole
// serial (HMAC-SHA256 under a secret of this recording, never written): the same serial always gets
// the same pseudonym, two serials two different ones, and no prefix, order or neighbourhood of the
// serials survives (KV6-0101 and KV6-0102 share nothing but the dash). Neither the pseudonyms nor
// the host's name give away a byte of the secret. [thread-safe]
class Anonymiser {
  public:
    Anonymiser();

    // The pseudonym of a whole serial, which is also noted for sweep().
    std::string serial(std::string_view serial);

    // For a serial that the device sends in pieces over several of its batches: the character that
    // stands for `character`, the serial's character after `before`, when it must go out before
    // the serial is whole. That of a noted serial when exactly one begins so; otherwise one drawn
    // from the keyed digest of what came so far.
    char piece(std::string_view before, char character) const;
    // The serial is whole: its pseudonym, which begins with `shown` (the characters that went out in
    // pieces), noted for sweep().
    std::string completed(std::string_view serial, std::string_view shown);

    // The text with every noted serial replaced by its pseudonym, as text and as the hexadecimal
    // of its characters (a packet's bytes).
    void sweep(std::string& text) const;

    const std::string& hostName() const noexcept { return hostName_; }

  private:
    // The keyed digest of `message`: 32 bytes.
    std::array<std::uint8_t, 32> keyed(std::string_view message) const;
    // Notes the pair; with the lock held.
    void noteLocked(std::string_view serial, const std::string& pseudonym);
    // The pseudonym is another noted serial's, or a noted serial itself, or (`firstCharacter`)
    // begins as another's of its length; with the lock held.
    bool takenLocked(std::string_view serial, const std::string& pseudonym, bool firstCharacter) const;

    std::array<std::uint8_t, 64> key_{}; // the secret, padded to the digest's block
    std::string hostName_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> known_; // serial and pseudonym, in both spellings
};

// Follows the serial number through one identity task's packets from the device, whatever pieces
// they come in: generation 6's property task (the value of "def/serialN"), generation 5's serial
// record (u32 count and the serial's bytes) and its 12-byte fallback.
class SerialStream {
  public:
    enum class Kind { None, PropertyTask, SerialRecord, FallbackSerial };

    explicit SerialStream(Kind kind) : kind_(kind) {}

    // A packet the host sent on the task (generation 6: a request for a key's value starts a value).
    void sent(std::uint8_t type, const std::uint8_t* data, std::size_t size);
    // A packet from the device, its serial bytes replaced in `bytes` (a copy for the trace).
    void received(Anonymiser& anonymiser, std::uint8_t type, std::vector<std::uint8_t>& bytes);

    // The device's batch is over: what of a serial still being read went out in it is shown in
    // pieces (Anonymiser::piece), since the batch's line is written now.
    void endBatch(Anonymiser& anonymiser);

  private:
    // A byte of the batch that holds the serial: one character of its text, or (generation 5's
    // records) two hexadecimal digits of it.
    struct Place {
        std::uint8_t* byte;
        bool twoDigits;
    };

    void serialByte(std::uint8_t& byte);
    void textCharacter(std::uint8_t& byte);
    void finish(Anonymiser& anonymiser);

    Kind kind_;
    bool inValue_ = false;      // generation 6: the device is sending the serial's value
    std::uint64_t offset_ = 0;  // generation 5: bytes of the record so far
    std::uint32_t count_ = 0;   // generation 5: the record's serial length
    std::string serial_;        // the serial so far, as text
    std::string shown_;         // its pseudonym's characters that went out in earlier batches
    std::vector<Place> places_; // where this batch holds the serial's characters not shown yet
};

} // namespace Quorvane::Recorder
