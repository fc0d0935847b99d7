#include "WalkModel.h"

#include <algorithm>

namespace walk
{
namespace
{
bool HoldsBytes(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& part)
{
    return !part.empty() &&
           std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

std::vector<uint8_t> VersionBytes(uint32_t version)
{
    return {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
            static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 24)};
}

// Whose of two recognisable values the bytes hold; none when they hold
// neither or both (both cannot be one board's content).
Whose WhoseOf(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& board,
              const std::vector<uint8_t>& package)
{
    const bool hasBoard = HoldsBytes(bytes, board);
    const bool hasPackage = HoldsBytes(bytes, package);
    if (hasBoard == hasPackage)
    {
        return Whose::None;
    }
    return hasBoard ? Whose::Board : Whose::Package;
}

uint32_t Little16(const std::vector<uint8_t>& bytes, size_t at)
{
    return at + 2 <= bytes.size() ? bytes[at] | (bytes[at + 1] << 8) : 0;
}

// The end of the PCI expansion-ROM chain at the start of the bytes: what
// the adapter takes for its firmware. Bytes behind it (a longer firmware's
// rest that a deletion leaves) are no part of it.
size_t ChainEnd(const std::vector<uint8_t>& bytes)
{
    constexpr size_t kMostBlocks = 16;
    size_t at = 0;
    for (size_t block = 0; block < kMostBlocks; ++block)
    {
        if (Little16(bytes, at) != 0xAA55)
        {
            break;
        }
        const size_t data = at + Little16(bytes, at + 0x18);
        const size_t length = Little16(bytes, data + 0x10) * size_t{512};
        if (data + 0x16 > bytes.size() || length == 0)
        {
            break;
        }
        at = std::min(bytes.size(), at + length);
        if ((bytes[data + 0x15] & 0x80) != 0)
        {
            break;
        }
    }
    return at;
}

// The Varnex store's OBD record: the board's serial number at byte 36, its
// product number (20 characters, zero-padded) at byte 79.
constexpr size_t kSerialToProductNumber = 79 - 36;
constexpr size_t kProductNumberLength = 20;

// Where the first of the two serial numbers lies: the adapter's own store
// comes first, its backup copy (which a product-number write leaves as it
// was) behind it.
struct PrimaryStore
{
    Whose serial = Whose::None;
    size_t at = 0;
};

PrimaryStore FindPrimaryStore(const std::vector<uint8_t>& bytes,
                              const std::array<std::vector<uint8_t>, 2>& serials)
{
    PrimaryStore store;
    size_t first = bytes.size();
    for (const Whose whose : {Whose::Board, Whose::Package})
    {
        const std::vector<uint8_t>& serial = serials[whose == Whose::Board ? 0 : 1];
        const auto found = std::search(bytes.begin(), bytes.end(), serial.begin(), serial.end());
        const size_t at = static_cast<size_t>(found - bytes.begin());
        if (!serial.empty() && at < first)
        {
            first = at;
            store = {whose, at};
        }
    }
    return store;
}

// The walk's product number the store's OBD record holds, or none.
std::string ProductNumberAt(const std::vector<uint8_t>& bytes, const PrimaryStore& store,
                            const std::vector<std::string>& numbers)
{
    const size_t at = store.at + kSerialToProductNumber;
    if (store.serial == Whose::None || at + kProductNumberLength > bytes.size())
    {
        return "";
    }
    std::string field(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + kProductNumberLength));
    field.erase(std::find(field.begin(), field.end(), '\0'), field.end());
    return std::find(numbers.begin(), numbers.end(), field) != numbers.end() ? field : "";
}

const char* NameOf(Whose whose)
{
    switch (whose)
    {
    case Whose::Board:
        return "board's";
    case Whose::Package:
        return "package's";
    case Whose::None:
        break;
    }
    return "none";
}
} // namespace

size_t FirmwareEnd(const std::vector<uint8_t>& bytes)
{
    return ChainEnd(bytes);
}

std::string Describe(const Content& content)
{
    static const char* const kPieceNames[kPieceCount] = {"GUID", "settings", "0x85 block",
                                                         "serial"};
    std::string text = std::string("{firmware ") + NameOf(content.firmware);
    for (size_t piece = 0; piece < kPieceCount; ++piece)
    {
        text += std::string(", ") + kPieceNames[piece] + " " + NameOf(content.pieces[piece]);
    }
    text += content.uefiDriver ? ", new UEFI driver" : "";
    text += content.productNumber.empty() ? "" : ", product number " + content.productNumber;
    return text + "}";
}

Content Observe(const std::vector<uint8_t>& whole, const Fingerprints& prints)
{
    const std::vector<uint8_t> bytes(whole.begin(),
                                     whole.begin() + static_cast<std::ptrdiff_t>(ChainEnd(whole)));
    Content content;
    content.firmware =
        WhoseOf(bytes, VersionBytes(prints.versions[0]), VersionBytes(prints.versions[1]));
    for (size_t piece = 0; piece < kPieceCount; ++piece)
    {
        content.pieces[piece] = WhoseOf(bytes, prints.pieces[piece][0], prints.pieces[piece][1]);
    }
    // The serial and the product number are the adapter's own store's, not
    // its backup copy's.
    const PrimaryStore store = FindPrimaryStore(bytes, prints.pieces[kVarnexSerial]);
    content.pieces[kVarnexSerial] = store.serial;
    content.productNumber = ProductNumberAt(bytes, store, prints.productNumbers);
    content.uefiDriver = HoldsBytes(bytes, prints.uefiBody);
    return content;
}

std::vector<Content> After(const Content& before, const Effect& effect)
{
    Content after = before;
    switch (effect.change)
    {
    case Change::None:
        break;
    case Change::Firmware:
        // The board's data is carried into the new firmware; a piece the
        // board lacks is the new firmware's own.
        after.firmware = effect.whose;
        for (Whose& piece : after.pieces)
        {
            piece = piece == Whose::None ? effect.whose : piece;
        }
        if (effect.packageSettings || effect.signedFirstBlock)
        {
            after.pieces[kBoardSettings] = effect.whose;
        }
        if (effect.signedFirstBlock)
        {
            after.pieces[kGuid] = effect.whose;
        }
        after.uefiDriver = false;
        break;
    case Change::Restore:
        // The backup's firmware, written as any firmware is: the board's
        // data on the chip carried into it, the adapter's Varnex store
        // merged in (its product number kept while it has one).
        after = effect.restored;
        for (size_t piece = 0; piece < kPieceCount; ++piece)
        {
            after.pieces[piece] =
                before.pieces[piece] == Whose::None ? after.pieces[piece] : before.pieces[piece];
        }
        if (effect.packageSettings || effect.signedFirstBlock)
        {
            after.pieces[kBoardSettings] = effect.restored.pieces[kBoardSettings];
        }
        if (effect.signedFirstBlock)
        {
            after.pieces[kGuid] = effect.restored.pieces[kGuid];
        }
        if (before.pieces[kVarnexSerial] != Whose::None)
        {
            if (!before.productNumber.empty())
            {
                after.productNumber = before.productNumber;
            }
            else if (!after.productNumber.empty())
            {
                // The store's flash type decides: one that keeps the
                // board's OBD object copies each of its fields, the empty
                // product number too; one that writes the new object keeps
                // the backup's.
                Content carried = after;
                carried.productNumber.clear();
                return {after, carried};
            }
        }
        break;
    case Change::UefiDriver:
        after.uefiDriver = true;
        break;
    case Change::ProductNumber:
        after.productNumber = effect.productNumber;
        break;
    case Change::Delete:
        after.firmware = Whose::None;
        for (size_t piece = 0; piece < kPieceCount; ++piece)
        {
            after.pieces[piece] = piece == kVarnexSerial ? before.pieces[piece] : Whose::None;
        }
        after.uefiDriver = false;
        break;
    case Change::EraseFull:
        after = Content{};
        break;
    }
    return {after};
}
} // namespace walk
