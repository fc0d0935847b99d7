// Fuzzes the TV data file of `romvise --tv`: the file read as the command
// reads it (by path), its display-configuration block found, and the block
// copied into an adapter's image that has one of the same size, as the
// update does before it writes the range. Any input must end in a copied
// block or a refusal, never in a read outside the file or a write outside
// the adapter's block.
//
// The input is the file. The seeds are block files of both versions the
// reader knows, a whole image with a block, and a file of another version.
//
// fuzz-max-len: 8192
// fuzz-seconds: 3

#include "fuzz/FuzzMemoryFile.h"
#include "fuzz/FuzzRefusals.h"
#include "fuzz/FuzzSeeds.h"
#include "image/IROMImage.h"
#include "testkit/image/GpuImageBuilder.h"

#include <span>
#include <vector>

namespace
{
// An adapter's image whose display-configuration block is `version`'s.
std::vector<uint8_t> ImageWithBlock(uint8_t version, uint8_t sizeCode)
{
    testkit::CGpuImageBuilder builder;
    builder.Block(testkit::CGpuImageBuilder::kX86, 0x2000);
    const uint32_t block = builder.Place({version, sizeCode, 0, 0});
    builder.DisplayConfigurationPointer(static_cast<uint16_t>(block));
    return builder.Build();
}

std::vector<uint8_t> BlockFile(uint8_t version, uint8_t sizeCode, size_t length)
{
    std::vector<uint8_t> file(length, 0);
    file[0] = version;
    file[1] = sizeCode;
    return file;
}
} // namespace

std::vector<FuzzSeed> FuzzSeeds()
{
    return {
        {"block-file-512", BlockFile(0x11, 0x04, 2048)},
        {"block-file-256", BlockFile(0x10, 0x02, 1024)},
        {"image-with-block", ImageWithBlock(0x10, 0x02)},
        {"other-version", BlockFile(0x12, 0x04, 2048)},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<uint8_t> adapter256 = ImageWithBlock(0x10, 0x02);
    static const std::vector<uint8_t> adapter512 = ImageWithBlock(0x11, 0x04);
    const CFuzzMemoryFile file(std::span<const uint8_t>(data, size));
    Refusable(
        [&]
        {
            CRefPtr<IROMImage> tv = IROMImage::CreateFromFile(file.Path());
            const auto [fileOffset, fileSize] = tv->UpdateDisplayConfig();
            for (const std::vector<uint8_t>* adapter : {&adapter256, &adapter512})
            {
                CRefPtr<IROMImage> current = IROMImage::CreateFromBuffer(
                    adapter->data(), static_cast<uint32_t>(adapter->size()));
                current->SetOffsetMode(true);
                const auto [currentOffset, currentSize] = current->UpdateDisplayConfig();
                if (currentSize == fileSize)
                {
                    current->CopyBlock(currentOffset, tv.get(), fileOffset, currentSize);
                }
            }
        });
    return 0;
}
