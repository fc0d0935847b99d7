// makefirmware: writes a sample GPU firmware image, or a multi-image package
// of such images, for the simulated machine.

#include "SampleAdapters.h"
#include "SampleBridge.h"
#include "SampleKeys.h"
#include "ToolArguments.h"
#include "core/StandardDescriptors.h"
#include "testkit/crypto/SignedImageBuilder.h"
#include "testkit/crypto/TestKeys.h"
#include "testkit/image/GpuImageBuilder.h"
#include "testkit/image/KrromWriter.h"
#include "testkit/image/UefiBuilder.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

namespace
{
// The selection field of a package: bits 20-23 of the GPU's strap register
// (makemachine --gpu FIRMWARE:DEVICE-ID:KIND:STRAPS).
constexpr uint8_t kStrapField = 1;
// The register address is split into three low-to-high bytes in the selection register record
// MakePack writes: 0x101000 becomes the bytes 00, 10, 10.
constexpr uint32_t kStrapRegister = 0x101000;
// The field's low and high bit numbers are packed into a 16-bit value, low | high << 5, stored low
// byte first. For bits 20 and 23 this is 20 | 736 = 756 = 0x2F4, written as the bytes F4, 02.
constexpr uint8_t kStrapFieldLow = 20;
constexpr uint8_t kStrapFieldHigh = 23;
// This is the selection type given to the KRROM writer. It pairs with the range chosen for each
// image by Selection(kStrapField, low, high).
constexpr uint32_t kFieldRangeSelection = 1;
// This is the byte limit applied to both --board-settings and --board-block.
constexpr size_t kMostBoardBytes = 256;
// This is the longest serial --varnex-serial accepts; an empty serial is refused as well.
constexpr size_t kSerialLength = 16;

// The text is assembled at run time because it includes SampleGpuList() and the names of the key
// files --sign writes.
std::string Usage()
{
    return "Usage: makefirmware [OPTION]... OUTPUT\n"
           "       makefirmware --pack IMAGE[:LOW-HIGH] [--pack IMAGE[:LOW-HIGH]]... OUTPUT\n"
           "       makefirmware --efirom TEXT OUTPUT.efirom\n"
           "       makefirmware --zx22 OUTPUT\n"
           "       makefirmware --plx8747 [--plx-register OFFSET:PORT:VALUE]... OUTPUT\n"
           "Writes a Korvan GPU firmware image to OUTPUT, made the way the image model reads it\n"
           "(a PCI expansion-ROM chain whose first block carries its hardware data area and\n"
           "information tokens, checksums fixed). Make an older and a newer version, put the\n"
           "older one in a machine (makemachine --help) and stamp the newer one into a copy\n"
           "of romuvise (romstamp --help).\n"
           "\n"
           "  --device-id HEX       the adapter the image is for (default 0800):\n" +
           SampleGpuList() +
           "  --subsystem VEN:DEV   subsystem vendor and device IDs, hex, as 7E2B:0001 (the\n"
           "                        default), in the hardware data area, the init-from-ROM\n"
           "                        segment's header and, with --varnex-serial, the store\n"
           "  --board-id HEX        board ID in the information token (default 0201)\n"
           "  --version HEX         firmware version, up to 8 hex digits (default 86041B00,\n"
           "                        shown as 86.04.1B.00.02; 86041B is 00.86.04.1B.02)\n"
           "  --size HEX            length of the x86 block, a multiple of 200 from 1000 to\n"
           "                        200000 (default 10000)\n"
           "Board data, which an update keeps from the adapter's firmware:\n"
           "  --guid HEX            an IEEE 1394 GUID record holding these 16 digits\n"
           "  --board-settings HEX  a preservation table with one slot holding these bytes\n"
           "                        (hex digit pairs, at most 256 bytes)\n"
           "  --board-block HEX     a board block (code type 0x85) holding these bytes\n"
           "  --varnex-serial TEXT  a Varnex store, primary and backup, whose OBD object\n"
           "                        carries this serial number (at most 16 characters)\n"
           "Other parts of the image:\n"
           "  --init-from-rom HEX   an init-from-ROM segment of this size in front of the\n"
           "                        chain (a multiple of 200)\n"
           "  --uefi-driver TEXT    a UEFI driver (EFI block) whose build record gives TEXT\n"
           "                        as its version. romvise --updateuefi replaces the driver\n"
           "                        of an image whose version begins with 84, 82, 80, 75\n"
           "                        or 70 (e.g. --version 84041B00), not of others\n"
           "  --sign FOLDER         a certificate block signing the image under the key pair\n"
           "                        in FOLDER (root.pem, master.pem, vendor.pem), which is\n"
           "                        written when FOLDER holds none; FOLDER/" +
           kRootCertificateFile + "\n" +
           "                        and FOLDER/" + kRootPassPhraseFile +
           " receive the root certificate the\n"
           "                        image is signed under, in its container, and the pass\n"
           "                        phrase that opens it (makemachine --root-certificate).\n"
           "                        Not with --uefi-driver.\n"
           "A package:\n"
           "  --pack IMAGE[:LOW-HIGH]\n"
           "                        OUTPUT becomes a multi-image KRROM file holding the\n"
           "                        IMAGE (made by makefirmware) of each --pack, in order\n"
           "                        (give --pack once for each image); an image with a\n"
           "                        range is chosen only for a GPU whose straps bits 20-23\n"
           "                        (makemachine's STRAPS) lie in LOW-HIGH (hex). Takes no\n"
           "                        other option.\n"
           "A UEFI driver file:\n"
           "  --efirom TEXT         OUTPUT becomes a UEFI driver file (name it .efirom) for\n"
           "                        romvise --updateuefi: the EFI block of a driver whose\n"
           "                        build record gives TEXT as its version. Takes no other\n"
           "                        option.\n"
           "A bridge:\n"
           "  --zx22                OUTPUT becomes the firmware of a ZX22 bridge's own\n"
           "                        EEPROM, the one makemachine --bridge zx22 gives every\n"
           "                        bridge. Takes no other option.\n"
           "  --plx8747             OUTPUT becomes the EEPROM image of a PLX PEX 8747 switch,\n"
           "                        the one makemachine --bridge plx gives every switch.\n"
           "                        Takes no other option but --plx-register.\n"
           "  --plx-register OFFSET:PORT:VALUE\n"
           "                        With --plx8747: one more register entry, which sets the\n"
           "                        register at OFFSET (hex, a multiple of 4 below 1000) of\n"
           "                        port PORT (decimal, 0-63) to VALUE (hex, 32 bits); a\n"
           "                        switch image other than the one a machine starts with.\n"
           "                        May be given more than once.";
}

// Make and its helpers read each of these names. pack and plx-register are read through
// equal_range, one entry per time they are given. zx22 and plx8747 are only tested for presence.
const std::vector<ToolOptionSpec> kOptions = {
    {"device-id"},      {"subsystem"},    {"board-id"},     {"version"},
    {"size"},           {"guid"},         {"board-settings"}, {"board-block"},
    {"varnex-serial"},  {"init-from-rom"}, {"uefi-driver"},  {"sign"},
    {"pack", true, true}, {"efirom"},   {"zx22", false}, {"plx8747", false},
    {"plx-register", true, true},
};

// The whole file is read as raw bytes; istreambuf_iterator skips no whitespace. An empty but
// readable file gives an empty vector, which MakePack then refuses.
std::vector<uint8_t> ReadFile(const std::string& name)
{
    std::ifstream file(name, std::ios::binary);
    if (!file)
    {
        throw ToolRefusal("cannot read " + name);
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& name, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream is closed before its state is checked, so a failure while flushing the last
    // buffered bytes also throws. Without that, a partly written OUTPUT would go unreported.
    out.close();
    if (!out)
    {
        throw std::runtime_error("cannot write " + name.string());
    }
}

// The text is split at the first colon and each half is limited to 0xFFFF. For example,
// "7E2B:0001" gives vendor 0x7E2B and device 0x0001. Text with no colon is refused before any
// parsing.
std::pair<uint16_t, uint16_t> ReadSubsystem(const std::string& text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
    {
        throw ToolRefusal("invalid --subsystem (VENDOR:DEVICE): \"" + text + "\"");
    }
    return {static_cast<uint16_t>(ParseToolNumber(text.substr(0, colon), 0xFFFF, "subsystem vendor")),
            static_cast<uint16_t>(ParseToolNumber(text.substr(colon + 1), 0xFFFF, "subsystem device"))};
}

// ParseToolNumber caps the value at 0x200000, and then the value must be a multiple of 512 (0x200)
// and at least smallest. With smallest 0x1000, "1000" gives 4096 and passes, while "1100" gives
// 4352, which leaves 256 over a multiple of 512 and is refused.
uint32_t ReadBlockSize(const std::string& text, const std::string& what, uint32_t smallest)
{
    const auto size = static_cast<uint32_t>(ParseToolNumber(text, 0x200000, what));
    if (size < smallest || size % 512 != 0)
    {
        // Sixteen bytes hold any 32-bit value as up to eight hex digits plus the terminating zero.
        char least[16];
        std::snprintf(least, sizeof least, "%X", smallest);
        throw ToolRefusal(what + " must be a multiple of 200 (hex) of at least " + least + ": \"" +
                          text + "\"");
    }
    return size;
}

// The fields and tables of the first block, as the options ask.
void FillFirstBlock(testkit::CGpuImageBuilder& builder, const ToolArguments& arguments)
{
    // --device-id and --subsystem are parsed here with the same defaults AddLaterBlocks uses. The
    // first block and the Varnex store therefore name the same IDs unless the options differ.
    const uint16_t deviceId = static_cast<uint16_t>(
        ParseToolNumber(ToolOption(arguments, "device-id", "0800"), 0xFFFF, "device ID"));
    SampleGpu(deviceId);
    const auto [vendor, device] = ReadSubsystem(ToolOption(arguments, "subsystem", "7E2B:0001"));
    builder.DeviceId(deviceId).HardwareDataArea(vendor, device).ModificationDate("12/10/26");

    testkit::InfoToken info;
    info.boardId = static_cast<uint16_t>(
        ParseToolNumber(ToolOption(arguments, "board-id", "0201"), 0xFFFF, "board ID"));
    info.version = static_cast<uint32_t>(
        ParseToolNumber(ToolOption(arguments, "version", "86041B00"), 0xFFFFFFFF, "version"));
    // The settings bytes are placed first, and Place returns their position. That position and the
    // byte count form the single preservation entry. The table's position goes into the
    // information token, so all of this must come before builder.Info below.
    if (HasToolOption(arguments, "board-settings"))
    {
        const std::vector<uint8_t> settings =
            ParseToolBytes(ToolOption(arguments, "board-settings", ""), "--board-settings",
                           kMostBoardBytes);
        const testkit::PreservationEntry entry{static_cast<uint16_t>(builder.Place(settings)),
                                               static_cast<uint16_t>(settings.size()), 0, 0};
        info.preservationTable = static_cast<uint16_t>(builder.PreservationTable(0x11, {entry}));
    }
    // Info is given only after the token is complete, because a preservation table made above
    // changes its contents.
    builder.Info(info).Version(info.version, 2);
    if (HasToolOption(arguments, "guid"))
    {
        const std::string text = ToolOption(arguments, "guid", "");
        // The exact length of 16 characters is checked before parsing, so leading zeros count and
        // a shorter value is refused rather than padded.
        if (text.size() != 16)
        {
            throw ToolRefusal("invalid --guid (16 hex digits): \"" + text + "\"");
        }
        const uint64_t guid = ParseToolNumber(text, UINT64_MAX, "--guid");
        // The 64-bit value is split into its high and low 32 bits. For example, 0011223344556677
        // gives 0x00112233 and 0x44556677.
        builder.GuidRecord(static_cast<uint32_t>(guid >> 32), static_cast<uint32_t>(guid));
    }
}

// An EFI block holding a driver whose build record gives `version`.
void AddUefiDriver(testkit::CGpuImageBuilder& builder, const std::string& version)
{
    // Only the version comes from the caller; the date and change entries of the build record are
    // always the same.
    const std::vector<uint8_t> driver =
        testkit::CUefiDriverBuilder()
            .BuildInfo(testkit::UefiBuildRecord({{"VER", version}, {"DAT", "10.12.2026"}, {"CHG", "00001"}}))
            .Build();
    builder.Block(testkit::CGpuImageBuilder::kEfi, 0x200).Payload(testkit::EfiPayload(driver));
}

// The blocks after the first (and after the certificate block of a signed
// image).
void AddLaterBlocks(testkit::CGpuImageBuilder& builder, const ToolArguments& arguments)
{
    // The block's code type 0x85 is the board block the usage describes. Its bytes are limited to
    // kMostBoardBytes, like the board settings.
    if (HasToolOption(arguments, "board-block"))
    {
        builder.Block(0x85, 0x200).Payload(
            ParseToolBytes(ToolOption(arguments, "board-block", ""), "--board-block", kMostBoardBytes));
    }
    if (HasToolOption(arguments, "varnex-serial"))
    {
        const std::string serial = ToolOption(arguments, "varnex-serial", "");
        if (serial.empty() || serial.size() > kSerialLength)
        {
            throw ToolRefusal("invalid --varnex-serial (1 to 16 characters): \"" + serial + "\"");
        }
        // The IDs are parsed again because FillFirstBlock does not return them. The same defaults
        // keep the store consistent with the first block.
        const uint16_t deviceId = static_cast<uint16_t>(
            ParseToolNumber(ToolOption(arguments, "device-id", "0800"), 0xFFFF, "device ID"));
        const auto [vendor, device] = ReadSubsystem(ToolOption(arguments, "subsystem", "7E2B:0001"));
        const std::vector<uint8_t> store =
            testkit::CVarnexStoreBuilder()
                .Img("G001.0001", deviceId, kKorvanVendorId, device, vendor, true)
                .Obd("900-10800-0000-A01", "Korvan Sample Board", serial)
                .BuildRaw();
        // The same store bytes go into both the primary and the backup copy.
        builder.VarnexFlashBlock(store, store);
    }
    if (HasToolOption(arguments, "uefi-driver"))
    {
        AddUefiDriver(builder, ToolOption(arguments, "uefi-driver", ""));
    }
}

std::vector<uint8_t> MakeImage(const ToolArguments& arguments)
{
    // The x86 block defaults to 0x10000 bytes and must be at least 0x1000. An init-from-ROM
    // segment only has to be at least 0x200.
    const uint32_t size =
        ReadBlockSize(ToolOption(arguments, "size", "10000"), "--size", 0x1000);
    std::optional<uint32_t> initFromRom;
    if (HasToolOption(arguments, "init-from-rom"))
    {
        initFromRom = ReadBlockSize(ToolOption(arguments, "init-from-rom", ""), "--init-from-rom", 0x200);
    }
    // The segment's header carries the same subsystem IDs as the hardware
    // data area, so that --ifronly finds the image fit for the board.
    const auto [vendor, device] = ReadSubsystem(ToolOption(arguments, "subsystem", "7E2B:0001"));
    // A signed image is assembled by BuildSignedImage, which calls back into FillFirstBlock and
    // AddLaterBlocks. That way the same options describe the body whether or not it is signed.
    if (HasToolOption(arguments, "sign"))
    {
        // --uefi-driver is refused before UseSampleKeys runs, so a rejected command does nothing
        // with the key folder.
        if (HasToolOption(arguments, "uefi-driver"))
        {
            throw ToolRefusal("--sign cannot cover a UEFI driver: its certificate signs the x86 "
                              "block only");
        }
        UseSampleKeys(ToolOption(arguments, "sign", ""));
        testkit::SignedImageSpec spec;
        spec.bodyLength = size;
        spec.initFromRom = initFromRom;
        spec.initFromRomSubsystemVendor = vendor;
        spec.initFromRomSubsystemDevice = device;
        // The lambdas capture arguments by reference. This is valid because BuildSignedImage calls
        // them before MakeImage returns.
        spec.describeBody = [&](testkit::CGpuImageBuilder& builder) { FillFirstBlock(builder, arguments); };
        spec.laterBlocks = [&](testkit::CGpuImageBuilder& builder) { AddLaterBlocks(builder, arguments); };
        return testkit::BuildSignedImage(spec).bytes;
    }
    // For an unsigned image the builder calls run in chain order: the init-from-ROM segment in
    // front, then the x86 block FillFirstBlock fills, then the later blocks.
    testkit::CGpuImageBuilder builder;
    if (initFromRom)
    {
        builder.InitFromRom(*initFromRom, vendor, device);
    }
    builder.Block(testkit::CGpuImageBuilder::kX86, size);
    FillFirstBlock(builder, arguments);
    AddLaterBlocks(builder, arguments);
    return builder.Build();
}

std::vector<uint8_t> MakePack(const ToolArguments& arguments)
{
    // options.size() counts every option given and count("pack") only the --pack entries, so the
    // two are equal only when nothing but --pack was given.
    if (arguments.options.size() != arguments.options.count("pack"))
    {
        throw ToolRefusal("--pack takes no other option: make each IMAGE first");
    }
    testkit::CKrromWriter writer(0x103);
    // The register record is 13 bytes: 0x30, the three address bytes of kStrapRegister, then nine
    // zeros.
    writer.SelectionType(kFieldRangeSelection)
        .VFieldRegister({0x30, static_cast<uint8_t>(kStrapRegister), static_cast<uint8_t>(kStrapRegister >> 8),
                         static_cast<uint8_t>(kStrapRegister >> 16), 0, 0, 0, 0, 0, 0, 0, 0, 0})
        .VFieldField({kStrapField, static_cast<uint8_t>(kStrapFieldLow | (kStrapFieldHigh << 5)),
                      static_cast<uint8_t>((kStrapFieldHigh << 5) >> 8)});
    for (auto [at, end] = arguments.options.equal_range("pack"); at != end; ++at)
    {
        // The range is split off at the last colon. For example, "old.rom:0-7" gives file
        // "old.rom" and range 0-7. With no colon, the whole text is the file name and the range
        // stays 0-F, which covers every value of the four-bit field.
        const size_t colon = at->second.rfind(':');
        const std::string file = at->second.substr(0, colon);
        uint32_t low = 0;
        uint32_t high = 0xF;
        if (colon != std::string::npos)
        {
            const std::string range = at->second.substr(colon + 1);
            const size_t dash = range.find('-');
            if (dash == std::string::npos)
            {
                throw ToolRefusal("invalid --pack range (LOW-HIGH): \"" + range + "\"");
            }
            // Each bound is capped at 0xF because the field is four bits wide. Equal bounds select
            // a single value, while low above high is refused.
            low = static_cast<uint32_t>(ParseToolNumber(range.substr(0, dash), 0xF, "--pack low"));
            high = static_cast<uint32_t>(ParseToolNumber(range.substr(dash + 1), 0xF, "--pack high"));
            if (low > high)
            {
                throw ToolRefusal("--pack range " + range + " is empty");
            }
        }
        const std::vector<uint8_t> image = ReadFile(file);
        // The empty check comes first, so CreateFromBuffer is never handed an empty buffer. Any
        // file the image model does not accept as valid is refused.
        if (image.empty() ||
            !IROMImage::CreateFromBuffer(image.data(), static_cast<uint32_t>(image.size()))->IsValid())
        {
            throw ToolRefusal(file + " is no firmware image");
        }
        // Each entry is named by the file name alone, without its directory. Its selection range
        // is attached to that entry.
        writer.Full(image, std::filesystem::path(file).filename().string())
            .Selection(kStrapField, low, high);
    }
    return writer.Build();
}

// The switch's EEPROM image, with the register entries --plx-register adds.
std::vector<uint8_t> MakeSwitchImage(const ToolArguments& arguments)
{
    // The builder starts from the sample's port-0 entries, so the entries --plx-register adds come
    // after them.
    testkit::CPlxImageBuilder builder = SamplePlx8747Builder();
    for (auto [at, end] = arguments.options.equal_range("plx-register"); at != end; ++at)
    {
        const std::string& text = at->second;
        const size_t first = text.find(':');
        // The second colon is only searched for when there is a first one. A missing first colon
        // therefore also gives npos and is refused. For example, "A8:0:12345678" has colons at 2
        // and 4, giving offset A8, port 0 and value 12345678.
        const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
        if (second == std::string::npos)
        {
            throw ToolRefusal("invalid --plx-register (OFFSET:PORT:VALUE): \"" + text + "\"");
        }
        // The cap of 0xFFC together with the multiple-of-4 test gives the offsets 0 to FFC, which
        // the usage calls multiples of 4 below 1000.
        const uint64_t offset =
            ParseToolNumber(text.substr(0, first), 0xFFC, "--plx-register offset");
        if (offset % 4 != 0)
        {
            throw ToolRefusal("invalid --plx-register offset (a multiple of 4): \"" +
                              text.substr(0, first) + "\"");
        }
        // The port is parsed in base 10 and capped at 63. The offset and the value use
        // ParseToolNumber without a base argument.
        builder.Register(
            static_cast<uint32_t>(offset),
            static_cast<uint8_t>(ParseToolNumber(text.substr(first + 1, second - first - 1), 63,
                                                 "--plx-register port", 10)),
            static_cast<uint32_t>(
                ParseToolNumber(text.substr(second + 1), 0xFFFFFFFF, "--plx-register value")));
    }
    return builder.Build();
}

// A UEFI driver file: the driver's EFI block alone, as a UEFI option ROM
// holds it.
std::vector<uint8_t> MakeUefiDriverFile(const ToolArguments& arguments)
{
    // The builder gets nothing but the EFI block, so the output holds the driver alone.
    testkit::CGpuImageBuilder builder;
    AddUefiDriver(builder, ToolOption(arguments, "efirom", ""));
    return builder.Build();
}

int Make(const ToolArguments& arguments)
{
    // Exactly one plain argument is required, and it is the output path.
    if (arguments.plain.size() != 1)
    {
        throw ToolRefusal("expected one OUTPUT file");
    }
    // options.size() of 1 means the named option is the only one given.
    for (const char* alone : {"zx22", "efirom"})
    {
        if (HasToolOption(arguments, alone) && arguments.options.size() != 1)
        {
            throw ToolRefusal(std::string("--") + alone + " takes no other option");
        }
    }
    const size_t switchOptions = arguments.options.count("plx8747") +
                                 arguments.options.count("plx-register");
    // Equality with the count of --plx8747 and --plx-register entries means no other option was
    // given.
    if (HasToolOption(arguments, "plx8747") && arguments.options.size() != switchOptions)
    {
        throw ToolRefusal("--plx8747 takes no other option but --plx-register");
    }
    if (HasToolOption(arguments, "plx-register") && !HasToolOption(arguments, "plx8747"))
    {
        throw ToolRefusal("--plx-register needs --plx8747");
    }
    // The checks above and MakePack's own check refuse any mix of zx22, plx8747, pack and efirom
    // with other options. At most one of these therefore reaches this chain, and MakeImage is used
    // when none of them was given.
    const std::vector<uint8_t> bytes = HasToolOption(arguments, "zx22")     ? SampleZX22Image()
                                       : HasToolOption(arguments, "plx8747") ? MakeSwitchImage(arguments)
                                       : HasToolOption(arguments, "pack")   ? MakePack(arguments)
                                       : HasToolOption(arguments, "efirom") ? MakeUefiDriverFile(arguments)
                                                                            : MakeImage(arguments);
    // Every refusal is thrown while the bytes are built, before OUTPUT is opened, so an existing
    // OUTPUT stays as it was.
    WriteFile(arguments.plain[0], bytes);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    OpenClosedStandardDescriptors();
    // Usage() is built once here and passed along with the option list. Make then runs on the
    // parsed arguments.
    return RunTool("makefirmware", Usage(), argc, argv, kOptions, Make);
}
