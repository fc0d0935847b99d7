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
    content.uefiDriver = HoldsBytes(bytes, prints.uefiBody);
    for (const std::string& number : prints.productNumbers)
    {
        if (HoldsBytes(bytes, std::vector<uint8_t>(number.begin(), number.end())))
        {
            content.productNumber += (content.productNumber.empty() ? "" : "+") + number;
        }
    }
    return content;
}

Content After(const Content& before, const Effect& effect)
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
        after = effect.restored;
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
    return after;
}
} // namespace walk
