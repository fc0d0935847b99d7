#pragma once
// The small model the random walk judges one adapter by. It does not track
// bytes; it tracks what a person would ask of the chip after each run:
//
//   which firmware it holds (the board's own, the package's, or none), which
//   value each piece of board data has (the board's, the package's, or none),
//   whether the new UEFI driver is in it, and which product number the
//   Varnex store carries.
//
// `Observe` reads that from a chip's (or a file's) bytes; `After` says what
// a successful operation turns it into. The walk keeps the set of contents
// the chip may settle to: one after a success, more while an update record
// stands (the record's content before, or the target of each write that
// left it), since the next run may finish or undo it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace walk
{
// Whose a value on the chip is.
enum class Whose : uint8_t
{
    None,
    Board,
    Package,
};

// The board's data the walk's firmware carries, in this order.
enum Piece : size_t
{
    kGuid,
    kBoardSettings,
    kBoardBlock,
    kVarnexSerial,
    kPieceCount,
};

struct Content
{
    Whose firmware = Whose::None;
    std::array<Whose, kPieceCount> pieces{};
    bool uefiDriver = false;
    // The walk's product number the adapter's own store carries, or none.
    std::string productNumber;

    bool operator==(const Content&) const = default;
};

std::string Describe(const Content& content);

// What the walk's firmware files hold, to recognise them on a chip.
struct Fingerprints
{
    std::array<uint32_t, 2> versions{}; // the board's firmware, the package's
    // For each piece, its bytes in the board's firmware and in the package's.
    std::array<std::array<std::vector<uint8_t>, 2>, kPieceCount> pieces;
    std::vector<uint8_t> uefiBody;
    // Every product number the walk may write.
    std::vector<std::string> productNumbers;
};

// Where the PCI expansion-ROM chain at the start of the bytes ends: the
// adapter's firmware is the bytes before it.
size_t FirmwareEnd(const std::vector<uint8_t>& bytes);

// What the firmware at the start of the bytes holds (its expansion-ROM
// chain; nothing behind it counts).
Content Observe(const std::vector<uint8_t>& bytes, const Fingerprints& prints);

// The operations whose success changes what the chip holds.
enum class Change
{
    None,            // a save or a protection change
    Firmware,        // a flash or an update with firmware of `whose`
    Restore,         // a backup written back: `restored`, with the board's data carried
    UefiDriver,      // the new UEFI driver put in
    ProductNumber,   // `productNumber` written into the store
    Delete,          // the firmware removed, the Varnex store kept
    EraseFull,       // every byte erased
};

struct Effect
{
    Change change = Change::None;
    Whose whose = Whose::None;
    // The package's board settings replace the board's (flag 0x100).
    bool packageSettings = false;
    // The new firmware's signature covers its first block, GUID and board
    // settings with it (the adapters with the Kestrix microcontroller): a
    // success holds the new firmware's values of both.
    bool signedFirstBlock = false;
    Content restored = {};
    std::string productNumber = {};
};

// What a success of the operation may leave, from `before` (a restore may
// leave either of two product numbers).
std::vector<Content> After(const Content& before, const Effect& effect);
} // namespace walk
