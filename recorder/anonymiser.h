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
// hexadecimal serial stays hexadecimal. Each character is shifted within its class by a nonzero
// amount drawn from a secret of this recording and the serial's characters before it: the same
// serial always gets the same pseudonym, two serials get two pseudonyms (they first differ at a
// character whose shift is the same for both), no character stays as it was, and a serial that
// arrives in pieces is done piece by piece. [thread-safe]
class Anonymiser {
  public:
    Anonymiser();

    // The pseudonym of `character`, the serial's character after `before`.
    char character(std::string_view before, char character) const;
    // The pseudonym of a whole serial, which is also noted for sweep().
    std::string serial(std::string_view serial);
    // Notes a serial read in pieces, once whole.
    void note(std::string_view serial);
    // The text with every noted serial replaced by its pseudonym, as text and as the hexadecimal
    // of its characters (a packet's bytes).
    void sweep(std::string& text) const;

    const std::string& hostName() const noexcept { return hostName_; }

  private:
    std::array<std::uint8_t, 32> secret_{};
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

  private:
    void serialByte(Anonymiser& anonymiser, std::uint8_t& byte);
    void textCharacter(Anonymiser& anonymiser, std::uint8_t& byte);
    void finish(Anonymiser& anonymiser);

    Kind kind_;
    bool inValue_ = false;     // generation 6: the device is sending the serial's value
    std::uint64_t offset_ = 0; // generation 5: bytes of the record so far
    std::uint32_t count_ = 0;  // generation 5: the record's serial length
    std::string serial_;       // the serial so far, as text
};

} // namespace Quorvane::Recorder
