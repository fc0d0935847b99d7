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

// The board's identity as a content shows it: its Varnex serial number, its
// 0x85 block and, where an update keeps the board's own (not on a part that
// takes only checked firmware, where the package's is written), its IEEE
// 1394 GUID. A datum is shown only where its store, block or record parses
// and holds together (the block's and the GUID record's checksums add up,
// the serial is printable text); a partly erased one shows nothing (empty).
struct BoardIdentity
{
    std::string varnexSerial;
    std::vector<uint8_t> boardBlock;
    std::vector<uint8_t> guid;
};
BoardIdentity BoardIdentityOf(std::span<const uint8_t> content, bool secure);

// What `chip` shows of a board that none of `contents` shows, said as a
// sentence's end ("Varnex serial number differs", "Varnex serial number and
// 0x85 block differ"; the data are the Varnex serial number, the 0x85 block
// and the IEEE 1394 GUID): a datum the chip shows differs when some content
// shows that datum and none shows it alike. Empty when the chip may be the
// same board's.
std::string OtherBoardData(const BoardIdentity& chip, std::span<const BoardIdentity> contents);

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
