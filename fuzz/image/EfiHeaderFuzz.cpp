// Fuzzes the EFI header of a GPU image's EFI block (signature 0x0EF1, the
// subsystem, machine type, compression type and the driver's offset in the
// block) and what the image reads through it: where the driver starts, how it
// is stored, and the UEFI answers the version display shows. Any input must
// end in a value or a refusal a user may meet (fuzz/FuzzRefusals.h), never in
// a read outside the image or another exception.
//
// The input is the image. The seeds are images whose EFI block carries a
// header of each storage (compressed, plain, a compression no one knows)
// with the driver where the header says, one at the maker's offset, and one
// whose offset lies past its block.
//
// fuzz-max-len: 16384
// fuzz-seconds: 4

#include "fuzz/FuzzRefusals.h"
#include "fuzz/FuzzSeeds.h"
#include "image/EfiBlockHeader.h"
#include "image/IROMImage.h"
#include "testkit/image/GpuImageBuilder.h"
#include "testkit/image/UefiBuilder.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace
{
constexpr uint16_t kBootServiceDriver = 11;
constexpr uint16_t kX64 = 0x8664;

std::vector<uint8_t> SeedDriver()
{
    return testkit::CUefiDriverBuilder()
        .BuildInfo(testkit::UefiBuildRecord({{"VER", "2.3"}, {"VAR", "0101"}}))
        .Build();
}

// An x86 block and an EFI block as real option ROMs lay them out: the data
// structure at 0x1C, the EFI header in front of it.
testkit::CGpuImageBuilder HeaderLayout()
{
    return testkit::CGpuImageBuilder()
        .Block(testkit::CGpuImageBuilder::kX86, 0x800)
        .Block(testkit::CGpuImageBuilder::kEfi, 0x200)
        .PcirOffset(0x1C)
        .PcirStructureLength(0x1C);
}
} // namespace

std::vector<FuzzSeed> FuzzSeeds()
{
    const std::vector<uint8_t> driver = SeedDriver();
    const std::vector<uint8_t> compressed = testkit::EfiPayload(driver);
    return {
        {"compressed-where-the-header-says",
         HeaderLayout().EfiHeader(kBootServiceDriver, kX64, 1).Payload(compressed).Build()},
        {"plain", HeaderLayout().EfiHeader(kBootServiceDriver, kX64, 0).Payload(driver).Build()},
        {"unknown-compression",
         HeaderLayout().EfiHeader(kBootServiceDriver, kX64, 2).Payload(compressed).Build()},
        {"offset-past-the-block",
         HeaderLayout().EfiHeader(kBootServiceDriver, kX64, 0, 0xF000).Payload(driver).Build()},
        {"makers-offset",
         testkit::UefiGpuImage(testkit::EfiPosition::Public, driver)
             .EfiHeader(kBootServiceDriver, kX64, 1)
             .Build()},
        {"no-header", testkit::UefiGpuImage(testkit::EfiPosition::Public, driver).Build()},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CRefPtr<IROMImage> image;
    if (!Refusable([&] { image = IROMImage::CreateFromBuffer(data, static_cast<uint32_t>(size)); }) ||
        !image || !Refusable([&] { image->Parse(); }))
    {
        return 0;
    }
    std::optional<EfiBlockHeader> header;
    if (Refusable([&] { header = image->GetEfiBlockHeader(); }))
    {
        StorageOf(header);
        if (header)
        {
            EfiSubsystemText(header->subsystem);
            EfiMachineTypeText(header->machineType);
        }
    }
    Refusable([&] { image->GetUEFISupport(); });
    Refusable([&] { image->GetUEFIVersion(); });
    Refusable([&] { image->GetUEFIVariantID(); });
    Refusable([&] { image->GetUEFISigners(); });
    return 0;
}
