#pragma once
// The data that belongs to one board and not to the firmware it runs: the
// board's own 0x85 block, its IEEE 1394 GUID, its settings in the
// preservation table and the serial number in its Varnex store. An update
// carries it from the old firmware into the new one; a restore must not bring
// another board's.

#include "common/core/crypto/ChainOfTrust.h"
#include "core/Log.h"
#include "hw/catalogue/BoardCatalogue.h"
#include "image/IROMImage.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The code type of the board's own PCI block, which carries data the board
// keeps across updates.
inline constexpr uint8_t kBoardBlockCodeType = 0x85;

// Where a GPU image keeps the straps the board's EEPROM gives the GPU (from
// the start of the image's buffer).
inline constexpr int32_t kStrapOffset = 0x58;
inline constexpr uint32_t kStrapLength = 0x14;

// The board's own 0x85 block: the first that starts behind every byte the
// image's signature fixes. One in front of such a byte is the firmware's own,
// signed with it or placing its certificate block, and stays where it is.
// -1 when the image has none; found in the image's present offset mode.
int32_t FindBoardBlock(IROMImage& image);

// The board's 0x85 block (FindBoardBlock) as it stands when it ends a chain (last-image
// marks set, checksum fixed); empty when the image has none. The image's
// blocks are found in the image's present offset mode.
std::vector<uint8_t> BoardBlockBytes(IROMImage& image);

// Removes the board's 0x85 blocks (FindBoardBlock and every one behind it)
// from the image's chain; the firmware's own, in front of its signed bytes,
// stay, so no signed byte moves. The blocks behind a
// removed block move down; a Varnex block among them is laid out again for
// its new place, so its store stays on its 4096-byte boundary. The blocks
// are found in the image's present offset mode.
void RemoveBoardBlocks(IROMImage& image);

// The board's 0x85 block of `current` replaces any board's block `image`
// brings, at the end of its chain, so that an update never stacks a second
// copy onto it. A block `image` brings in front of its signed bytes is its
// own and stays: the board's goes behind the signed blocks, which keep
// their places and so the signature the gate checked.
// Both images must be in the same offset mode; with it off, the chain behind
// an init-from-ROM segment is not seen.
void CarryBoardBlock(IROMImage& current, IROMImage& image);

// The image carries the catalogue's name of its board; false, and the image
// keeps its name, when the catalogue does not know the board.
bool NameAfterBoard(IROMImage& image, IBoardDatabase& boards);

// The image carries a GUID record whose GUID was given to a board (neither
// all 0x00 nor all 0xFF bytes).
bool HasBoardGuid(IROMImage& image);

// What of the board data `adapterImage` carries differs in `saved` ("0x85
// block", "IEEE 1394 GUID", "Varnex serial number", joined by ", "); empty
// when all of it is the same in `saved`. A datum `adapterImage` lacks is not
// compared, except the 0x85 block of a GPU image: `saved` bringing one where
// the board has none differs too. An erased chip, or one left with only its
// Varnex block, holds no GPU image. On a part that takes only firmware
// passing the certificate check (`secure`), a GUID the signature of
// `adapterImage` fixes came with that firmware, not with the board (an update
// there writes the package's), and is not compared.
std::string BoardDataDifference(IROMImage& adapterImage, IROMImage& saved, bool secure);

// One datum of a board's own as a content shows it (the Varnex serial
// number, the 0x85 block, the IEEE 1394 GUID where an update keeps the
// board's own, the board settings, the straps): `value` compares it with
// another content's, and `places` say where its bytes lie in the content
// (offsets from the content's start, the bytes as they lie there), so that a
// datum a record's content put at the same place can be told from one it
// never held. A datum is shown only where it holds together (the 0x85
// block's and the GUID record's checksums add up, the serial is printable
// text), the board settings only where the chain's first block adds up, and
// the straps only where the hardware data area's marker and checksum hold.
enum class BoardDatumKind
{
    VarnexSerial,
    BoardBlock,
    Guid,
    Settings,
    Straps,
};
struct BoardDatumPlace
{
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
};
struct BoardDatum
{
    BoardDatumKind kind = BoardDatumKind::VarnexSerial;
    std::vector<uint8_t> value;
    std::vector<BoardDatumPlace> places;
};
std::vector<BoardDatum> BoardDataOf(std::span<const uint8_t> content, bool secure);
// "Varnex serial number", "0x85 block", "IEEE 1394 GUID", "board settings",
// "straps".
const char* BoardDatumName(BoardDatumKind kind);
// The data named as a sentence's end: "Varnex serial number differs",
// "Varnex serial number and 0x85 block differ"; empty for none.
std::string DifferingDataPhrase(const std::vector<BoardDatumKind>& kinds);

// Where the board's settings lie in the image: the data of each slot of its
// preservation table that holds some, at window-relative offsets, each
// inside the image. Empty when the table holds none.
struct BoardSettingsSlot
{
    uint32_t offset = 0;
    uint32_t size = 0;
};
std::vector<BoardSettingsSlot> BoardSettingsSlots(IROMImage& image);

// Board settings that could not go into the new image, the worst of its
// slots: none lost; a slot the new image has no room for (no preservation
// table, or too few slots); a slot whose room is of another size.
enum class BoardSettingsLoss
{
    None,
    NoSpace,
    OtherSpace,
};

// Copies every slot of the board's settings in `current`'s preservation
// table into the same slot of `image`'s, with the detail of each slot logged
// at level 4 when `showProgress`; says what could not be carried. A table of
// a newer version than `image`'s ends the update with a runtime error, the
// display driver given back first.
BoardSettingsLoss CarryBoardSettings(IROMImage& image, IROMImage& current, bool showProgress,
                                     CLog* log);

// The bytes of `image` its certificate check fixes, at offsets from the start
// of its buffer: its signed ranges and the preserved data a stored hash or
// signature covers. Carried into those bytes, board data other than the
// image's own makes the image fail its check. Empty for an image without a
// readable signature record.
std::vector<SignedImageRange> SignatureFixedRanges(IROMImage& image);

// Whether `changed`, a copy of `image` with board data carried into it,
// differs from `image` in a byte of `fixed` (a copy of another length
// always does).
bool ChangesFixedBytes(IROMImage& image, IROMImage& changed,
                       const std::vector<SignedImageRange>& fixed);
