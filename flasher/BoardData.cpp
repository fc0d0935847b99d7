#include "flasher/BoardData.h"
#include "flasher/BoardDataCarry.h"

#include "core/Range.h"
#include "image/ImageIntegrity.h"
#include "image/NBSIPCIBlock.h"
#include "image/OffsetModeScope.h"
#include "image/PCIExpansionROM.h"
#include "image/ROMMeldVarnexFlashImpl.h"
#include "varnex/ObdFields.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace
{
// A GUID of all zero or all one bits was never given to a board.
bool IsAssigned(const std::vector<uint8_t>& guid)
{
    const auto all = [&](uint8_t value)
    { return std::all_of(guid.begin(), guid.end(), [value](uint8_t b) { return b == value; }); };
    return !guid.empty() && !all(0x00) && !all(0xFF);
}

// The GUID record's bytes (length, checksum and the GUID); empty when the
// image has none.
std::vector<uint8_t> GuidBytes(IROMImage& image)
{
    if (!image.HasIEEE1394GUID())
    {
        return {};
    }
    COffsetModeScope on(&image, true);
    std::vector<uint8_t> record(image.GetIEEE1394GUIDSize());
    image.ReadBlock(record.data(), image.GetIEEE1394GUIDOffset(),
                    static_cast<uint32_t>(record.size()));
    const std::vector<uint8_t> guid(record.begin() + std::min<size_t>(2, record.size()), record.end());
    return IsAssigned(guid) ? record : std::vector<uint8_t>{};
}

// The serial number of the store's OBD object; empty when there is none.
std::string VarnexSerial(IROMImage& image)
{
    CRefPtr<CVarnexImage> store = ReadVarnexStore(&image, false);
    const CVarnexImageObject* obd = store && store->IsValid() ? store->FindObject(kObdTag) : nullptr;
    if (obd == nullptr)
    {
        return {};
    }
    for (const ObdField& field : ObdFields())
    {
        if (std::string_view(field.name) == "BoardSerialNumber")
        {
            const std::string text = GetObdField(*obd, field);
            const bool empty = text.empty() || text[0] == '\0' || text[0] == '\xFF';
            return empty ? std::string{} : text;
        }
    }
    return {};
}

// What `read` gives, or nothing when the image's structures cannot give it.
template <typename Read>
auto Readable(Read read) -> std::optional<decltype(read())>
{
    try
    {
        return read();
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

// The image is a PCI ROM chain that starts with a block other than the
// Varnex block: a GPU's firmware, not an erased or unreadable chip nor one
// whose firmware was deleted around its Varnex store.
bool HoldsGpuImage(IROMImage& image)
{
    return Readable([&] { return image.IsPCIROM() && image.FindNBSIBlock() != 0; })
        .value_or(false);
}

// Where the bytes the image's signature fixes end, counted from the start of
// its buffer; 0 for an image without a readable signature record.
uint64_t FixedBytesEnd(IROMImage& image)
{
    COffsetModeScope on(&image, true);
    uint64_t end = 0;
    for (const SignedImageRange& range : SignatureFixedRanges(image))
    {
        end = std::max(end, range.offset + range.length);
    }
    return end;
}

// The index, among the image's 0x85 blocks, of the first that is the
// board's. Those before it start in front of bytes the image's signature
// fixes: they were signed with the firmware, or place the certificate block
// and the signed bytes behind them, which must not move.
uint32_t FirstBoardBlockIndex(IROMImage& image)
{
    const uint64_t fixedEnd = FixedBytesEnd(image);
    const uint64_t base = image.GetOffsetMode() ? image.GetWindowOffset() : 0;
    uint32_t index = 0;
    for (int32_t block = image.FindNthPCIBlock(kBoardBlockCodeType, 0);
         block != -1 && base + UnsignedOffset(block) < fixedEnd && index < pcirom::kMaxChainBlocks;
         block = image.FindNthPCIBlock(kBoardBlockCodeType, ++index))
    {
    }
    return index;
}
} // namespace

int32_t FindBoardBlock(IROMImage& image)
{
    return image.FindNthPCIBlock(kBoardBlockCodeType, FirstBoardBlockIndex(image));
}

namespace
{
// The board's 0x85 block as it stands in its chain; empty when there is none.
std::vector<uint8_t> BoardBlockInPlace(IROMImage& image)
{
    const int32_t block = FindBoardBlock(image);
    const uint32_t length = block == -1 ? 0 : image.GetPCIBlockLength(block);
    std::vector<uint8_t> bytes(length);
    if (length != 0)
    {
        image.ReadBlock(bytes.data(), block, length);
    }
    return bytes;
}
} // namespace

std::vector<uint8_t> BoardBlockBytes(IROMImage& image)
{
    std::vector<uint8_t> bytes = BoardBlockInPlace(image);
    const auto length = static_cast<uint32_t>(bytes.size());
    if (length == 0)
    {
        return {};
    }
    // In its chain other blocks may follow it; alone, it ends the chain.
    CRefPtr<IROMImage> single = IROMImage::CreateFromBuffer(bytes.data(), length);
    single->SetOffsetMode(false);
    single->SetPCIRLastImage(0, 0);
    single->SetKPDELastImage(0, 0);
    single->FixPCIBlockChecksum(0);
    single->ReadBlock(bytes.data(), 0, length);
    return bytes;
}

void CarryBoardBlock(IROMImage& current, IROMImage& image)
{
    const std::vector<uint8_t> bytes = BoardBlockBytes(current);
    if (bytes.empty())
    {
        return;
    }
    RemoveBoardBlocks(image);
    image.AddPCIBlock(bytes.data(), static_cast<uint32_t>(bytes.size()), true);
}

namespace
{
// The image's GUID record lies in a byte its signature fixes.
bool GuidFixedBySignature(IROMImage& image)
{
    if (!image.HasIEEE1394GUID())
    {
        return false;
    }
    COffsetModeScope on(&image, true);
    const uint64_t begin = uint64_t{image.GetWindowOffset()} +
                           static_cast<uint32_t>(image.GetIEEE1394GUIDOffset());
    const uint64_t end = begin + image.GetIEEE1394GUIDSize();
    const std::vector<SignedImageRange> fixed = SignatureFixedRanges(image);
    return std::any_of(fixed.begin(), fixed.end(), [&](const SignedImageRange& range)
                       { return range.offset < end && begin < range.offset + range.length; });
}
} // namespace

bool HasBoardGuid(IROMImage& image)
{
    return !GuidBytes(image).empty();
}

void RemoveBoardBlocks(IROMImage& image)
{
    const uint32_t boardIndex = FirstBoardBlockIndex(image);
    const int32_t first = image.FindNthPCIBlock(kBoardBlockCodeType, boardIndex);
    if (first == -1)
    {
        return;
    }
    const int32_t varnex =
        image.HasNBSIObject(nbsi::kTypeVarnexImage) ? image.FindNBSIBlock() : -1;
    // The Varnex block's layout depends on where it starts; the copy keeps
    // it as laid out for its present place.
    const CRefPtr<IROMImage> before = varnex > first ? IROMImage::Clone(&image) : nullptr;
    for (int32_t block = first; block != -1;
         block = image.FindNthPCIBlock(kBoardBlockCodeType, boardIndex))
    {
        image.RemovePCIBlock(block);
    }
    if (before)
    {
        image.RemovePCIBlock(image.FindNBSIBlock());
        CRefPtr<CROMMeldVarnexFlashImpl> merger(CROMMeldVarnexFlashImpl::Create());
        if (!merger->AppendVarnexToRomChain(&image, before.get(), nullptr))
        {
            throw std::runtime_error("Failed to merge Varnex image.");
        }
    }
}

namespace
{
// The board's own 0x85 block as the content holds it, when its checksum adds
// up; empty otherwise.
std::vector<uint8_t> WholeBoardBlock(IROMImage& image)
{
    std::vector<uint8_t> bytes = BoardBlockInPlace(image);
    uint8_t sum = 0;
    for (const uint8_t byte : bytes)
    {
        sum = static_cast<uint8_t>(sum + byte);
    }
    return sum == 0 ? bytes : std::vector<uint8_t>{};
}

// A serial number whose bytes were set by an erase cut off is seldom still
// text; the store itself carries no checksum.
bool IsPrintable(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

std::vector<uint8_t> BytesAt(std::span<const uint8_t> content, uint64_t offset, uint64_t length)
{
    if (!RangeFits(offset, length, content.size()))
    {
        return {};
    }
    const auto from = content.begin() + static_cast<std::ptrdiff_t>(offset);
    return {from, from + static_cast<std::ptrdiff_t>(length)};
}

// Every place the bytes lie in the content.
std::vector<BoardDatumPlace> PlacesOf(std::span<const uint8_t> content,
                                      const std::vector<uint8_t>& bytes)
{
    std::vector<BoardDatumPlace> places;
    if (bytes.empty())
    {
        return places;
    }
    for (auto at = std::search(content.begin(), content.end(), bytes.begin(), bytes.end());
         at != content.end();
         at = std::search(at + 1, content.end(), bytes.begin(), bytes.end()))
    {
        places.push_back({static_cast<uint64_t>(at - content.begin()), bytes});
    }
    return places;
}

// The store's serial number up to its first NUL, where it is printable text.
// The store does not say where in the content its object lies, so every
// place the text lies counts as the serial's.
std::optional<BoardDatum> SerialDatum(IROMImage& image, std::span<const uint8_t> content)
{
    std::string serial = VarnexSerial(image);
    serial = serial.substr(0, serial.find('\0'));
    if (serial.empty() || !IsPrintable(serial))
    {
        return std::nullopt;
    }
    std::vector<uint8_t> value(serial.begin(), serial.end());
    std::vector<BoardDatumPlace> places = PlacesOf(content, value);
    return BoardDatum{BoardDatumKind::VarnexSerial, std::move(value), std::move(places)};
}

// The 0x85 block as it stands in its chain, when its checksum adds up.
std::optional<BoardDatum> BoardBlockDatum(IROMImage& image, std::span<const uint8_t>)
{
    const int32_t block = FindBoardBlock(image);
    // The block's bytes as they lie in its chain.
    const std::vector<uint8_t> whole = WholeBoardBlock(image);
    if (block == -1 || whole.empty())
    {
        return std::nullopt;
    }
    return BoardDatum{BoardDatumKind::BoardBlock, whole, {{UnsignedOffset(block), whole}}};
}

std::optional<BoardDatum> GuidDatum(IROMImage& image, std::span<const uint8_t>)
{
    const std::vector<uint8_t> record = GuidBytes(image);
    if (record.empty())
    {
        return std::nullopt;
    }
    COffsetModeScope on(&image, true);
    const uint64_t offset = uint64_t{image.GetWindowOffset()} +
                            UnsignedOffset(image.GetIEEE1394GUIDOffset());
    return BoardDatum{BoardDatumKind::Guid, record, {{offset, record}}};
}

// The straps of the hardware data area, where its marker and checksum hold.
std::optional<BoardDatum> StrapsDatum(IROMImage& image, std::span<const uint8_t> content)
{
    if (!image.HasHardwareDataArea())
    {
        return std::nullopt;
    }
    const uint64_t offset = uint64_t{image.GetWindowOffset()} + UnsignedOffset(kStrapOffset);
    std::vector<uint8_t> bytes = BytesAt(content, offset, kStrapLength);
    if (bytes.empty())
    {
        return std::nullopt;
    }
    return BoardDatum{BoardDatumKind::Straps, bytes, {{offset, bytes}}};
}

// The settings of every slot that holds some.
std::optional<BoardDatum> SettingsDatum(IROMImage& image, std::span<const uint8_t> content)
{
    if (!FirstPCIBlockChecksumAddsUp(image))
    {
        return std::nullopt;
    }
    COffsetModeScope on(&image, true);
    BoardDatum datum{BoardDatumKind::Settings, {}, {}};
    for (const BoardSettingsSlot& slot : BoardSettingsSlots(image))
    {
        const uint64_t offset = uint64_t{image.GetWindowOffset()} + slot.offset;
        std::vector<uint8_t> bytes = BytesAt(content, offset, slot.size);
        datum.value.insert(datum.value.end(), bytes.begin(), bytes.end());
        datum.places.push_back({offset, std::move(bytes)});
    }
    if (datum.places.empty())
    {
        return std::nullopt;
    }
    return datum;
}

std::vector<uint8_t> SerialBytes(IROMImage& image)
{
    const std::string serial = VarnexSerial(image);
    return {serial.begin(), serial.end()};
}

const char* const kSettingsUnderSignature =
    "This board's own settings differ from the new firmware's, which its signature fixes; "
    "nothing written.";
const char* const kStrapsUnderSignature =
    "This board's own straps differ from the new firmware's, which its signature fixes; "
    "nothing written. Flash it without --keepstraps to take the new firmware's straps.";
const char* const kGuidUnderSignature =
    "WARNING: The board's IEEE 1394 GUID cannot be kept: the new firmware's signature covers it.";

// The board data, one row a kind. Under a signature the board's settings may
// not suit the package's firmware, so they refuse the update; straps kept
// there would fail the certificate check as if the file were damaged, so
// they refuse it with their cause; the GUID gives way. The straps go in
// first, then the GUID, each with its note, and the settings last: their
// carry fixes the first block's checksum over what went in before.
// The product number lives in the store's OBD object, which the store's
// merge carries (a blank one takes the package's); boards of a model share
// it, so it tells none apart, and a restore does not compare it.
const BoardDataKind kBoardDataKinds[] = {
    {.kind = BoardDatumKind::VarnexSerial,
     .name = "Varnex serial number",
     .identity = BoardIdentity::OneBoards,
     .find = SerialDatum,
     .compare = {.read = SerialBytes, .order = 2},
     .carry = {.step = BoardCarryStep::WithVarnexStore}},
    {.kind = BoardDatumKind::BoardBlock,
     .name = "0x85 block",
     .identity = BoardIdentity::OneBoards,
     .find = BoardBlockDatum,
     .compare = {.read = BoardBlockBytes, .absenceIsTheBoards = true, .order = 0},
     .carry = {.step = BoardCarryStep::ChainEnd,
               .copy = [](IROMImage& into, IROMImage& from) { CarryBoardBlock(from, into); },
               .remove = RemoveBoardBlocks}},
    // The GUID is the board's identity, whatever its catalogue row says: a
    // board that was given one keeps it, and only a board without one takes
    // the new image's.
    {.kind = BoardDatumKind::Guid,
     .name = "IEEE 1394 GUID",
     .identity = BoardIdentity::OneBoards,
     .find = GuidDatum,
     .packagesOnSecurePart = true,
     .packagesWritten = PackagesDatum::WhereTheBoardHasNone,
     .compare = {.read = GuidBytes, .firmwaresOnSecurePart = GuidFixedBySignature, .order = 1},
     .carry = {.step = BoardCarryStep::BeforeGate,
               .order = 1,
               .asked =
                   [](const BoardCarry& carry)
               {
                   return carry.request.eepromStraps &&
                          (carry.request.catalogueGuid || HasBoardGuid(carry.current));
               },
               .copy = CopyGuidRecordWhereRoom,
               .givesWay = kGuidUnderSignature,
               .carry = CarryGuid}},
    {.kind = BoardDatumKind::Settings,
     .name = "board settings",
     .plural = true,
     .identity = BoardIdentity::Shared,
     .find = SettingsDatum,
     .packagesWritten = PackagesDatum::WhereNotCarried,
     .carry = {.step = BoardCarryStep::BeforeGate,
               .order = 2,
               .asked = [](const BoardCarry& carry) { return carry.request.keepSettings; },
               .copy = CopySettings,
               .refusal = kSettingsUnderSignature,
               .carry = CarrySettings}},
    {.kind = BoardDatumKind::Straps,
     .name = "straps",
     .plural = true,
     .identity = BoardIdentity::Shared,
     .find = StrapsDatum,
     .packagesWritten = PackagesDatum::WhereNotCarried,
     .carry = {.step = BoardCarryStep::BeforeGate,
               .order = 0,
               .asked = [](const BoardCarry& carry)
               { return carry.request.keepStraps && carry.request.eepromStraps; },
               .copy = CopyStraps,
               .refusal = kStrapsUnderSignature,
               .carry = CarryStraps}},
    {.kind = BoardDatumKind::ProductNumber,
     .name = "product number",
     .carry = {.step = BoardCarryStep::WithVarnexStore}},
};

// Whether `saved` holds other data of the row's kind than the adapter's
// firmware, where the row compares them.
bool DiffersIn(const BoardDataKind& row, IROMImage& adapterImage, IROMImage& saved, bool gpuImage)
{
    const auto own = Readable([&] { return row.compare.read(adapterImage); });
    const bool ownLacks = !own || own->empty();
    if (ownLacks && !(row.compare.absenceIsTheBoards && gpuImage))
    {
        return false;
    }
    const auto other = Readable([&] { return row.compare.read(saved); });
    return ownLacks ? other && !other->empty() : other != own;
}
} // namespace

std::span<const BoardDataKind> BoardDataKinds()
{
    return kBoardDataKinds;
}

const BoardDataKind& BoardDataKindOf(BoardDatumKind kind)
{
    const auto row = std::find_if(std::begin(kBoardDataKinds), std::end(kBoardDataKinds),
                                  [kind](const BoardDataKind& each) { return each.kind == kind; });
    if (row == std::end(kBoardDataKinds))
    {
        throw std::logic_error("A kind of board data has no row.");
    }
    return *row;
}

std::string BoardDataDifference(IROMImage& adapterImage, IROMImage& saved, bool secure)
{
    std::vector<const BoardDataKind*> compared;
    for (const BoardDataKind& row : kBoardDataKinds)
    {
        const bool firmwares = secure && row.compare.firmwaresOnSecurePart != nullptr &&
                               row.compare.firmwaresOnSecurePart(adapterImage);
        if (row.compare.read != nullptr && !firmwares)
        {
            compared.push_back(&row);
        }
    }
    std::stable_sort(compared.begin(), compared.end(),
                     [](const BoardDataKind* a, const BoardDataKind* b)
                     { return a->compare.order < b->compare.order; });
    COffsetModeScope adapterOff(&adapterImage, false);
    COffsetModeScope savedOff(&saved, false);
    const bool gpuImage = HoldsGpuImage(adapterImage);
    std::string differences;
    for (const BoardDataKind* row : compared)
    {
        if (DiffersIn(*row, adapterImage, saved, gpuImage))
        {
            differences += (differences.empty() ? "" : ", ") + std::string(row->name);
        }
    }
    return differences;
}

std::vector<BoardDatum> BoardDataOf(std::span<const uint8_t> content, bool secure)
{
    std::vector<BoardDatum> data;
    if (content.empty())
    {
        return data;
    }
    CRefPtr<IROMImage> image =
        IROMImage::CreateFromBuffer(content.data(), static_cast<uint32_t>(content.size()));
    if (!Readable(
            [&]
            {
                image->Parse();
                return true;
            }))
    {
        return data;
    }
    COffsetModeScope off(image.get(), false);
    for (const BoardDataKind& row : kBoardDataKinds)
    {
        if (row.find == nullptr || (secure && row.packagesOnSecurePart))
        {
            continue;
        }
        if (std::optional<BoardDatum> datum =
                Readable([&] { return row.find(*image, content); }).value_or(std::nullopt))
        {
            data.push_back(std::move(*datum));
        }
    }
    return data;
}

std::optional<uint64_t> BoardDataBehindFirmwareAt(std::span<const uint8_t> content)
{
    if (content.empty() || content.size() > UINT32_MAX)
    {
        return std::nullopt;
    }
    CRefPtr<IROMImage> image =
        IROMImage::CreateFromBuffer(content.data(), static_cast<uint32_t>(content.size()));
    const std::optional<int64_t> first = Readable(
        [&]
        {
            image->Parse();
            COffsetModeScope off(image.get(), false);
            int64_t at = -1;
            for (const int32_t found :
                 {image->FindNBSIObject(nbsi::kTypeVarnexImage), FindBoardBlock(*image)})
            {
                if (found >= 0 && (at < 0 || found < at))
                {
                    at = found;
                }
            }
            return at;
        });
    if (!first || *first < 0 || static_cast<uint64_t>(*first) >= content.size())
    {
        return std::nullopt;
    }
    return static_cast<uint64_t>(*first);
}

const char* BoardDatumName(BoardDatumKind kind)
{
    return BoardDataKindOf(kind).name;
}

std::string DifferingDataPhrase(const std::vector<BoardDatumKind>& kinds)
{
    if (kinds.empty())
    {
        return "";
    }
    std::string said = BoardDatumName(kinds.front());
    for (size_t index = 1; index < kinds.size(); ++index)
    {
        said += std::string(index + 1 == kinds.size() ? " and " : ", ") + BoardDatumName(kinds[index]);
    }
    const bool plural = kinds.size() > 1 || BoardDataKindOf(kinds.front()).plural;
    return said + (plural ? " differ" : " differs");
}

bool NameAfterBoard(IROMImage& image, IBoardDatabase& boards)
{
    const std::optional<std::string> name = KnownBoardName(boards, image.GetBoardID());
    if (name)
    {
        image.SetBoardName(*name);
    }
    return name.has_value();
}

std::vector<SignedImageRange> SignatureFixedRanges(IROMImage& image)
{
    // A record that cannot be read fixes nothing here; the certificate
    // check then refuses the image itself.
    return Readable([&] { return CBCRTChainOfTrust().LocateFixedRanges(&image); })
        .value_or(std::vector<SignedImageRange>{});
}

bool ChangesFixedBytes(IROMImage& image, IROMImage& changed,
                       const std::vector<SignedImageRange>& fixed)
{
    COffsetModeScope imageOff(&image, false);
    COffsetModeScope changedOff(&changed, false);
    const uint32_t loaded = image.GetLoadedSize();
    if (changed.GetLoadedSize() != loaded)
    {
        return !fixed.empty();
    }
    const uint8_t* before = IROMImage::ReadOnlyBuffer(&image);
    const uint8_t* after = IROMImage::ReadOnlyBuffer(&changed);
    return std::any_of(fixed.begin(), fixed.end(),
                       [&](const SignedImageRange& range)
                       {
                           return !RangeFits(range.offset, range.length, loaded) ||
                                  std::memcmp(before + range.offset, after + range.offset,
                                              range.length) != 0;
                       });
}
