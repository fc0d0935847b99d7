// Fuzzes where a signed image's signature record puts the bytes it fixes and
// the code it leaves unsigned, as the flash reads them before a carry or a
// secure write: the record read and the image split at its certificate block
// (ReadSignedParts), the signed ranges, the fixed ranges with the preserved
// data (PlaceSignedRanges), and the first code block no body range covers
// (PlaceUnsignedCode). Any input must end in ranges and a block or a refusal
// a user may meet (fuzz/FuzzRefusals.h), never in a read outside the image or
// another exception; every range found lies inside the image's loaded bytes
// and a block found starts inside them.
//
// An input whose first byte is odd is a list of byte patches (16-bit offset
// from the signature record, value) to one of the test kit's signed images
// (picked by the first byte), so that short inputs reach the record's ranges;
// any other input is the image itself.
//
// fuzz-max-len: 40000
// fuzz-seconds: 4

#include "common/core/crypto/ChainOfTrust.h"
#include "fuzz/FuzzRefusals.h"
#include "fuzz/FuzzSeeds.h"
#include "testkit/crypto/SignedImageBuilder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace
{
void Require(bool rule)
{
    if (!rule)
    {
        __builtin_trap();
    }
}

testkit::SignedImageSpec SmallSpec()
{
    testkit::SignedImageSpec spec;
    spec.bodyLength = 0x1000;
    return spec;
}

struct Template
{
    testkit::SignedImage image;
    uint32_t front = 0; // the init-from-ROM segment before the window
};

// The images the patches apply to: plain, behind an init-from-ROM segment,
// with a preserve signature, and with an unsigned EFI block beside the
// signed one.
const std::array<Template, 4>& Templates()
{
    static const std::array<Template, 4> templates = []
    {
        testkit::SignedImageSpec segmented = SmallSpec();
        segmented.initFromRom = 0x800;
        testkit::SignedImageSpec preserveSigned = SmallSpec();
        preserveSigned.preserveSignature = true;
        testkit::SignedImageSpec unsignedCode = SmallSpec();
        unsignedCode.unsignedEfi = testkit::UnsignedEfiBlock::AfterX86;
        return std::array<Template, 4>{
            Template{testkit::BuildSignedImage(SmallSpec())},
            Template{testkit::BuildSignedImage(segmented), *segmented.initFromRom},
            Template{testkit::BuildSignedImage(preserveSigned)},
            Template{testkit::BuildSignedImage(unsignedCode)}};
    }();
    return templates;
}

std::vector<uint8_t> Patched(const uint8_t* data, size_t size)
{
    const Template& chosen = Templates()[(data[0] >> 1) % Templates().size()];
    std::vector<uint8_t> bytes = chosen.image.bytes;
    const size_t record = chosen.front + chosen.image.layout.hat;
    for (size_t i = 1; i + 3 <= size; i += 3)
    {
        const size_t at = record + (size_t{data[i]} | size_t{data[i + 1]} << 8);
        if (at < bytes.size())
        {
            bytes[at] = data[i + 2];
        }
    }
    return bytes;
}

void RequireInside(const std::vector<SignedImageRange>& ranges, uint64_t loaded)
{
    for (const SignedImageRange& range : ranges)
    {
        Require(range.offset <= loaded && range.length <= loaded - range.offset);
    }
}

std::vector<uint8_t> Patches(uint8_t pick, std::vector<std::array<uint16_t, 2>> patches)
{
    std::vector<uint8_t> input = {static_cast<uint8_t>(pick << 1 | 1)};
    for (const auto& [offset, value] : patches)
    {
        input.insert(input.end(), {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                                   static_cast<uint8_t>(value)});
    }
    return input;
}
} // namespace

std::vector<FuzzSeed> FuzzSeeds()
{
    return {
        {"plain", Templates()[0].image.bytes},
        {"behind-init-from-rom", Templates()[1].image.bytes},
        {"unsigned-efi", Templates()[3].image.bytes},
        // The record's first range: its offset, size, kind and code type.
        {"range-offset", Patches(0, {{16, 0x40}, {17, 0x01}})},
        {"range-size", Patches(1, {{20, 0xFF}, {21, 0x7F}})},
        {"range-kind", Patches(2, {{25, 0x01}})},
        {"range-code-type", Patches(3, {{27, 0x03}})},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const std::vector<uint8_t> bytes =
        (data[0] & 1) != 0 ? Patched(data, size) : std::vector<uint8_t>(data, data + size);
    CRefPtr<IROMImage> image;
    if (!Refusable([&]
                   { image = IROMImage::CreateFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())); }) ||
        !image)
    {
        return 0;
    }
    const uint64_t loaded = image->GetLoadedSize();
    CBCRTChainOfTrust chain;
    Refusable([&] { RequireInside(chain.LocateSignedRanges(image.get()), loaded); });
    Refusable([&] { RequireInside(chain.LocateFixedRanges(image.get()), loaded); });
    Refusable(
        [&]
        {
            const int32_t block = chain.LocateUnsignedCode(image.get());
            Require(block == -1 || (block >= 0 && uint64_t(block) < loaded));
        });
    return 0;
}
