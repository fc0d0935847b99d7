#pragma once
// The data that belongs to one board and not to the firmware it runs: the
// board's own 0x85 block, its IEEE 1394 GUID, its settings in the
// preservation table, its straps, and the serial and product numbers in its
// Varnex store. An update carries it from the old firmware into the new one;
// a restore must not bring another board's; a record's board is told by it.
// Every kind of it is one row of BoardDataKinds, which says how the kind is
// found, whether it tells a board, how the flash carries it and how a
// restore compares it.

#include "common/core/crypto/ChainOfTrust.h"
#include "core/Log.h"
#include "hw/catalogue/BoardCatalogue.h"
#include "image/IROMImage.h"

class IUserInterface;

#include <cstdint>
#include <optional>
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

// The board's own data that remain behind the erased head of a part: where
// the head of `content` (the part as it reads) reads erased, the first PCI
// chain that begins at a whole block on a 512-byte boundary of it, its
// blocks walking within the part to its last, and holds the board's 0x85
// block whole (its checksum adds up) or a Varnex store that reads valid; of
// the two, only what is whole stays in it. The chain carries them as a
// whole chip's content does (CarryChainEndData, the Varnex merge). Null
// where the head holds data (the board's data are the chain's that begins
// there), or where no such chain remains. A head reads erased as it is
// wherever the part cannot lock it against reads, and, on a part that can
// but cannot say so, only once the run took it for erased on the user's
// word (IAdapterSession::TakeHiddenHeadForErased); either way what remains
// behind it is the board's.
CRefPtr<IROMImage> BoardDataBehindErasedHead(std::span<const uint8_t> content);
// The first PCI chain of `content` that begins at a whole block on a
// 512-byte boundary, walks within it to its last block and holds the
// board's 0x85 block whole or a Varnex store that reads valid, with only
// what is whole of the two left in it (as BoardDataBehindErasedHead finds
// it, wherever the head): what the firmware a cut record held still gives
// of its board. Null where no such chain is.
CRefPtr<IROMImage> WholeBoardDataInChains(std::span<const uint8_t> content);
// The image holds the board's 0x85 block whole (its checksum adds up).
bool HoldsWholeBoardBlock(IROMImage& image);
// The image holds a Varnex store that reads valid.
bool HoldsValidVarnexStore(IROMImage& image);

// Where the board's data that a write puts behind the firmware begin in
// `content` (a part's whole content): the first of its Varnex store and its
// 0x85 block (FindBoardBlock), as offsets from the content's start. None
// where the content holds neither, or its structures cannot be read.
std::optional<uint64_t> BoardDataBehindFirmwareAt(std::span<const uint8_t> content);

// The image carries the catalogue's name of its board; false, and the image
// keeps its name, when the catalogue does not know the board.
bool NameAfterBoard(IROMImage& image, IBoardDatabase& boards);

// The image carries a GUID record whose GUID was given to a board (neither
// all 0x00 nor all 0xFF bytes).
bool HasBoardGuid(IROMImage& image);

// What of the board data `adapterImage` carries differs in `saved`: the
// names of the kinds a row compares ("0x85 block", "IEEE 1394 GUID",
// "Varnex serial number"), joined by ", " in the rows' order; empty when all
// of it is the same in `saved`. A datum `adapterImage` lacks is not
// compared, except the 0x85 block of a GPU image: `saved` bringing one where
// the board has none differs too. An erased chip, or one left with only its
// Varnex block, holds no GPU image. On a part that takes only firmware
// passing the certificate check (`secure`), a GUID the signature of
// `adapterImage` fixes came with that firmware, not with the board (an update
// there writes the package's), and is not compared.
std::string BoardDataDifference(IROMImage& adapterImage, IROMImage& saved, bool secure);

// One datum of a board's own as a content shows it: `value` compares it with
// another content's, and `places` say where its bytes lie in the content
// (offsets from the content's start, the bytes as they lie there), so that a
// datum a record's content put at the same place can be told from one it
// never held.
enum class BoardDatumKind
{
    VarnexSerial,
    BoardBlock,
    Guid,
    Settings,
    Straps,
    ProductNumber,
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

// What a kind of board data says of whose board a chip is.
enum class BoardIdentity
{
    // Given to one board alone (its serial number, 0x85 block, GUID): equal
    // to a record's board content's, it speaks for that board.
    OneBoards,
    // Boards of a model may share it (settings, straps): it speaks only
    // against a record's board, as a datum of the other kind does, where no
    // content of the record holds it at its place.
    Shared,
    // Not weighed: the record match neither finds nor counts it.
    None,
};

// When the flash carries a kind from the adapter's content into the new
// image.
enum class BoardCarryStep
{
    // With the Varnex store, whose merge keeps the board's OBD object as the
    // store's flash type says (CFlasherImpl::CarryVarnexStore), before any
    // other kind.
    WithVarnexStore,
    // Into the new image's first block and its tables, before the
    // certificate gate checks the image (CarryBoardDataIntoImage).
    BeforeGate,
    // Behind the new image's chain, after the gate (CarryChainEndData).
    ChainEnd,
};

// What the flash asks of the carry into the image the gate checks.
struct BoardCarryRequest
{
    // --keepstraps.
    bool keepStraps = false;
    // Unless the package's flag or --nopreserve takes the package's settings.
    bool keepSettings = false;
    // The adapter keeps its straps, and a GUID record, in its EEPROM.
    bool eepromStraps = false;
    // The adapter's catalogue row gives it a GUID.
    bool catalogueGuid = false;
};

// One carry of board data from the adapter's content (`current`) into the
// new image: where its notes and warnings go, what was asked, and the bytes
// of the new image its signature fixes on a part that writes only checked
// firmware (empty elsewhere).
struct BoardCarry
{
    IROMImage& current;
    IROMImage& image;
    IUserInterface& ui;
    CLog* log = nullptr;
    bool showProgress = false;
    BoardCarryRequest request{};
    std::vector<SignedImageRange> fixed{};
};

// When an update writes the package's datum of a kind in place of the
// board's.
enum class PackagesDatum
{
    Never,
    // Where the run does not carry the board's: the package's flag or an
    // option decides (the settings under flag 0x100, the straps without
    // --keepstraps).
    WhereNotCarried,
    // Where the board has none of the kind.
    WhereTheBoardHasNone,
};

// One row of the board data: the kind's name, how a content shows it, what
// it says of the board, how a restore compares it and how the flash carries
// it.
struct BoardDataKind
{
    BoardDatumKind kind = BoardDatumKind::VarnexSerial;
    // "Varnex serial number", "0x85 block", ...: as the texts that name it
    // say it.
    const char* name = "";
    // "board settings differ", not "differs".
    bool plural = false;
    BoardIdentity identity = BoardIdentity::None;
    // The datum of `content` (`image` made from it, its offset mode off)
    // where it holds together; nothing where it does not. A kind not weighed
    // has none.
    std::optional<BoardDatum> (*find)(IROMImage& image, std::span<const uint8_t> content) = nullptr;
    // On a part that writes only checked firmware the chip's is the
    // package's (an update writes the package's), and is not found there.
    bool packagesOnSecurePart = false;
    // Whether an update may write the package's datum of this kind in place
    // of the board's: a record that names no target cannot tell the one a
    // stop of its write left from another board's.
    PackagesDatum packagesWritten = PackagesDatum::Never;

    struct Comparison
    {
        // The datum as a whole firmware holds it (its offset mode off);
        // empty where it has none. A kind not compared has none.
        std::vector<uint8_t> (*read)(IROMImage& image) = nullptr;
        // A board whose firmware lacks it was built without it, so a saved
        // firmware that brings one differs; but only where the chip holds a
        // GPU image, since an erased chip, or one left with its Varnex block
        // alone, says nothing of its board. Otherwise a datum the adapter's
        // firmware lacks is not compared.
        bool absenceIsTheBoards = false;
        // On a part that writes only checked firmware: the adapter
        // firmware's datum came with that firmware (its signature fixes it),
        // and is not compared.
        bool (*firmwaresOnSecurePart)(IROMImage& adapterImage) = nullptr;
        // Where a refusal names it among the data that differ.
        int order = 0;
    } compare{};

    struct Carry
    {
        BoardCarryStep step = BoardCarryStep::WithVarnexStore;
        // Among the kinds of its step, in this order.
        int order = 0;
        // Whether it is carried at all; carried always where null.
        bool (*asked)(const BoardCarry& carry) = nullptr;
        // The bare copy from the adapter's content `from` into `into`. Before
        // the gate it is tried on a copy of the new image, and where it
        // changes a byte the signature fixes, the update is refused with
        // `refusal` (nothing written), or the datum gives way to the
        // package's with `givesWay` warned. Behind the chain it is the carry.
        void (*copy)(IROMImage& into, IROMImage& from) = nullptr;
        const char* refusal = nullptr;
        const char* givesWay = nullptr;
        // Before the gate, the carry itself with what it says.
        void (*carry)(BoardCarry& carry) = nullptr;
        // Behind the chain: takes the kind out of an image whose chain is
        // laid out again (SetChainEndDataAside).
        void (*remove)(IROMImage& image) = nullptr;
    } carry{};
};

// Every kind of board data, in the order the record match lists them.
std::span<const BoardDataKind> BoardDataKinds();
const BoardDataKind& BoardDataKindOf(BoardDatumKind kind);

// The data of a board's own a content shows, in the order of
// BoardDataKinds: each weighed kind its row finds there (the Varnex serial
// number where it is printable text, the 0x85 block and the GUID record
// where their checksums add up, the GUID only where an update keeps the
// board's own, the board settings where the chain's first block adds up, the
// straps where the hardware data area's marker and checksum hold).
std::vector<BoardDatum> BoardDataOf(std::span<const uint8_t> content, bool secure);
// The kind's name (BoardDataKind::name).
const char* BoardDatumName(BoardDatumKind kind);
// The data named as a sentence's end: "Varnex serial number differs",
// "Varnex serial number and 0x85 block differ"; empty for none.
std::string DifferingDataPhrase(const std::vector<BoardDatumKind>& kinds);

// Carries every kind the flash carries before the gate from `carry.current`
// into `carry.image`, as asked: first every refusal, in the order of
// BoardDataKinds, so that a refused update has said nothing; then the
// carries, in their order.
void CarryBoardDataIntoImage(BoardCarry& carry);
// Carries every kind that lives behind the chain from `current` to the end
// of `image`'s chain, in place of any `image` brings there. Both images in
// the same offset mode (BoardCarryStep::ChainEnd).
void CarryChainEndData(IROMImage& current, IROMImage& image);
// Takes every kind that lives behind the chain out of `image`, so that its
// chain can be laid out again and the kinds carried back behind it.
void SetChainEndDataAside(IROMImage& image);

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
