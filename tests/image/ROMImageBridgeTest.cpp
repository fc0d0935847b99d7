// The bridge EEPROM images: the ZX22 bridge's validity, IDs, version and
// checksum from its token 'R', and the PLX switch's register IDs and CRC.

#include "tests/image/ImageBytes.h"
#include "image/IROMImage.h"
#include "testkit/ErrorOf.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/image/BridgeImageBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using testkit::CPlxImageBuilder;
using testkit::CZx22ImageBuilder;
using testkit::ErrorOf;

namespace
{
std::vector<uint8_t> Streamed(IROMImage* image)
{
    std::ostringstream out(std::ios::binary);
    image->WriteToStream(out, 0, image->GetLoadedSize());
    const std::string text = out.str();
    return {text.begin(), text.end()};
}

// Reads four bytes little-endian, lowest first: bytes 01 02 03 04 give 0x04030201. The top byte is
// widened to uint32_t before its shift so a value of 0x80 or more does not land in the sign bit of
// int, and at() throws if fewer than four bytes remain.
uint32_t Dword(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16 |
           static_cast<uint32_t>(bytes.at(at + 3)) << 24;
}

// The version 0x04030201 and the extra byte 0x05 become the five version bytes read back below,
// high byte first: 04, 03, 02, 01, 05.
const testkit::BridgeRecord kRecord{0x04030201, 0x05, 0, "12/31/99", "ZX22 Bridge"};
} // namespace

TEST(BridgeImageTest, Zx22ReadsItsRecordAndIds)
{
    // The revision is printed after REV as eight hex digits, and the subsystem pair 0x1043/0x8765
    // is read back unchanged.
    CRefPtr<IROMImage> image = FromBytes(CZx22ImageBuilder()
                                             .Revision(0x00010002)
                                             .DeviceDigit(0x3)
                                             .Subsystem(0x1043, 0x8765)
                                             .Record(kRecord)
                                             .Build());
    ASSERT_EQ(image->GetImageType(), kROMImageBridgeZX22);
    EXPECT_TRUE(image->IsValid());
    EXPECT_FALSE(image->IsErased());
    EXPECT_EQ(image->GetTypeName(), "ZX22");
    EXPECT_EQ(image->GetVersionString(0), "04.03.02.01.05 REV:00010002");
    EXPECT_EQ(image->GetVersionNumber(), 0x04030201u);
    EXPECT_EQ(image->GetVersionByte(0), 0x04);
    EXPECT_EQ(image->GetVersionByte(4), 0x05);
    // Index 5 is one past the five version bytes and reads as 0 rather than failing.
    EXPECT_EQ(image->GetVersionByte(5), 0);
    EXPECT_EQ(image->GetVendorID(), 0x7E2B);
    EXPECT_EQ(image->GetDeviceID(), 0x05B3);
    EXPECT_EQ(image->GetSubsystemVendorID(), 0x1043);
    EXPECT_EQ(image->GetSubsystemDeviceID(), 0x8765);
    EXPECT_EQ(image->GetModificationDate(), "12/31/99");
    EXPECT_EQ(image->GetProductName(), "ZX22 Bridge");
    // 0x800 is also the builder's default length, the loaded size the image without a BIT falls
    // back to below.
    EXPECT_EQ(image->GetROMSize(), 0x800u);
    // Neutral answers of an image without a PCI chain.
    EXPECT_TRUE(image->IsPCIROM());
    EXPECT_EQ(image->DumpPCIBlocks(1), "Unavailable");
    EXPECT_EQ(image->GetSignOnMessage(), "Unavailable");
    EXPECT_EQ(image->GetRuntimePackRecord(0), 0);
    EXPECT_EQ(image->GetIEEE1394GUIDOffset(), -1);

    // The bridge image keeps whatever size it is given; 0x20000 is accepted here, while a GPU
    // image refuses it because its one-byte header count cannot hold it.
    image->UpdateROMSize(0x20000);
    EXPECT_EQ(image->GetROMSize(), 0x20000u);
}

TEST(BridgeImageTest, Zx22WithoutItsRecordOrValidity)
{
    // No BIT: the version is not found and the ROM size is the loaded size.
    CRefPtr<IROMImage> noBit = FromBytes(CZx22ImageBuilder().NoBit().Revision(7).BadChecksum().Build());
    // Without the record only the version part becomes a padded placeholder; the revision 7 is
    // still printed, as 00000007.
    EXPECT_EQ(noBit->GetVersionString(0), "(Not Found)    REV:00000007");
    EXPECT_EQ(noBit->GetROMSize(), 0x800u);
    EXPECT_EQ(noBit->GetProductName(), "Unavailable");
    // The image was built with a bad checksum, yet FixChecksum leaves every streamed byte as it
    // was: without a BIT there is nothing for it to rewrite.
    const std::vector<uint8_t> before = Streamed(noBit.get());
    noBit->FixChecksum();
    EXPECT_EQ(Streamed(noBit.get()), before);

    // 367 bytes carry a valid signature but are not a valid image; 368 are.
    struct Case
    {
        uint32_t size;
        bool valid;
    };
    // Both lengths keep the signature, so only IsValid tells them apart; the boundary lies between
    // 367 and 368 bytes.
    for (const Case& c : {Case{367, false}, Case{368, true}})
    {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> bytes = CZx22ImageBuilder().Size(0x200).Record(kRecord).Build();
        bytes.resize(c.size);
        CRefPtr<IROMImage> image = FromBytes(bytes);
        EXPECT_TRUE(image->HasValidSignature());
        EXPECT_EQ(image->IsValid(), c.valid);
    }
    std::vector<uint8_t> bytes = CZx22ImageBuilder().Size(0x200).Record(kRecord).Build();
    bytes.resize(367);
    CRefPtr<IROMImage> invalid = FromBytes(bytes);
    // An image that is not valid answers with a padded placeholder version, ROM size 0, vendor 0
    // and an empty date.
    EXPECT_EQ(invalid->GetVersionString(0), "Unavailable (Invalid)      ");
    EXPECT_EQ(invalid->GetROMSize(), 0u);
    EXPECT_EQ(invalid->GetVendorID(), 0);
    EXPECT_EQ(invalid->GetModificationDate(), "");
}

TEST(BridgeImageTest, Zx22ErasedAndChecksum)
{
    // An empty image has no middle or last byte to look at.
    CRefPtr<IROMImage> empty = IROMImage::Create(kROMImageBridgeZX22);
    EXPECT_TRUE(empty->IsErased());
    EXPECT_EQ(empty->GetTypeName(), "Erased");
    // Growing the loaded size alone keeps the image erased; only a written byte at the middle
    // offset, 0x800 / 2 = 0x400, changes the answer.
    empty->SetLoadedSize(0x800);
    EXPECT_TRUE(empty->IsErased());
    empty->SetByte(0x400, 0); // the middle byte
    EXPECT_FALSE(empty->IsErased());

    CRefPtr<IROMImage> image = FromBytes(CZx22ImageBuilder().Record(kRecord).BadChecksum().Build());
    // With the bad checksum the 8-bit sum over all 0x800 bytes is nonzero; FixChecksum adjusts the
    // image so the same sum becomes 0.
    EXPECT_NE(image->Sum8(0, 0x800), 0);
    image->FixChecksum();
    EXPECT_EQ(image->Sum8(0, 0x800), 0);
}

// CRC values worked out by hand from the polynomial 0xDB710641 for the
// switch's own layout: no entries, one entry and two entries (whose last
// value has a zero high half).
TEST(BridgeImageTest, PlxCrcMatchesKnownValues)
{
    struct Case
    {
        const char* name;
        CPlxImageBuilder builder;
        uint32_t crcOffset;
        uint32_t crc;
    };
    // Each register entry takes six bytes after a four-byte start, so the stored CRC moves from
    // offset 4 to 4 + 6 = 10 and then to 4 + 12 = 16.
    const std::vector<Case> cases = {
        {"no entries", CPlxImageBuilder(), 4, 0x9226F562},
        {"one entry", CPlxImageBuilder().Register(0x00, 0, 0x874710B5), 10, 0xB3CD5474},
        {"two entries",
         CPlxImageBuilder().Register(0x00, 0, 0x874710B5).Register(0xA8, 0, 0x12347E2B), 16,
         0xD715FB43},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> built = c.builder.Build();
        EXPECT_EQ(testkit::PlxCrc(built), c.crc);
        // A wrong stored CRC is replaced when the image is streamed out.
        std::vector<uint8_t> wrong = built;
        // Inverting one CRC byte makes the stored value wrong without touching the entries it
        // covers.
        wrong[c.crcOffset] ^= 0xFF;
        CRefPtr<IROMImage> image = FromBytes(wrong);
        ASSERT_EQ(image->GetImageType(), kROMImageBridgePLX8747);
        // The streamed copy holds the correct CRC at the same offset, so the image recomputes it
        // on output rather than copying the stored value.
        EXPECT_EQ(Dword(Streamed(image.get()), c.crcOffset), c.crc);
    }
}

TEST(BridgeImageTest, PlxIdsAndSaving)
{
    // Register 0x00 gives the IDs with the vendor in the low half: 0x87491234 reads as vendor
    // 0x1234 and device 0x8749. Of the two 0xA8 entries only port 0 counts, so 0x12347E2B gives
    // subsystem vendor 0x7E2B and device 0x1234, and the port 1 entry before it is skipped.
    CRefPtr<IROMImage> image = FromBytes(CPlxImageBuilder()
                                             .Register(0x04, 0, 0x11111111)
                                             .Register(0x00, 0, 0x87491234)
                                             .Register(0xA8, 1, 0x55556666) // another port
                                             .Register(0xA8, 0, 0x12347E2B)
                                             .Build());
    EXPECT_TRUE(image->IsValid());
    EXPECT_EQ(image->GetTypeName(), "PLX8747");
    EXPECT_EQ(image->GetVendorID(), 0x1234);
    EXPECT_EQ(image->GetDeviceID(), 0x8749);
    EXPECT_EQ(image->GetSubsystemVendorID(), 0x7E2B);
    EXPECT_EQ(image->GetSubsystemDeviceID(), 0x1234);
    EXPECT_EQ(image->GetVersionString(0), "(Not Found)   ");

    CRefPtr<IROMImage> bare = FromBytes(CPlxImageBuilder().Build());
    // With no register entries, both ID pairs fall back to 0x10B5 and 0x8747.
    EXPECT_EQ(bare->GetVendorID(), 0x10B5);
    EXPECT_EQ(bare->GetDeviceID(), 0x8747);
    EXPECT_EQ(bare->GetSubsystemVendorID(), 0x10B5);
    EXPECT_EQ(bare->GetSubsystemDeviceID(), 0x8747);

    // Any first byte other than 0x5A is an erased switch EEPROM.
    std::vector<uint8_t> bytes = CPlxImageBuilder().Build();
    CRefPtr<IROMImage> erased = IROMImage::Create(kROMImageBridgePLX8747);
    erased->WriteBlock(bytes.data(), 0, static_cast<uint32_t>(bytes.size()));
    // Every byte but the first still forms a valid switch layout, so that first byte alone decides
    // that the image is erased.
    erased->SetByte(0, 0x5B);
    EXPECT_TRUE(erased->IsErased());
    EXPECT_EQ(erased->GetTypeName(), "Erased");

    testkit::CScratchDirectory folder;
    const std::string path = (folder / "plx.bin").string();
    CRefPtr<IROMImage> wrong = FromBytes(CPlxImageBuilder().Register(0, 0, 1).BadCrc().Build());
    wrong->SaveToFile(path, 0, wrong->GetLoadedSize());
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> saved{std::istreambuf_iterator<char>(in), {}};
    // With one entry the CRC sits at offset 10. The file holds the correct value there although
    // the image was built with a bad one, so SaveToFile recomputes it the way streaming does.
    EXPECT_EQ(Dword(saved, 10), testkit::PlxCrc(saved));

    // One entry needs 14 loaded bytes for its CRC; nothing is written without.
    std::vector<uint8_t> cut = CPlxImageBuilder().Register(0, 0, 1).Build();
    // 13 bytes stop one short of the 10 + 4 = 14 that a four-byte CRC at offset 10 needs.
    cut.resize(13);
    CRefPtr<IROMImage> shortImage = FromBytes(cut);
    const std::string shortPath = (folder / "short.bin").string();
    EXPECT_EQ(ErrorOf([&] { shortImage->SaveToFile(shortPath, 0, 13); }), "Invalid offset for CRC");
    EXPECT_FALSE(std::filesystem::exists(shortPath));
}
