// Fuzzes the simulated microcode's image verification: the certificate
// block walk, the certification package, the signature record and its
// ranges, the stored hashes and signatures, each read through the window of
// bytes pulled so far, as push requests deliver them. Any input must end in
// a verdict, never in a read outside the window, a pull outside the push
// limits or an endless chain of pulls.
//
// The input is the image; its init-from-ROM segment, when the check asks for
// one, is read from the input too (as the program serves it from the image's
// front). Pulls past the input's end read erased bytes.
//
// fuzz-link: romvise_testkit_crypto
// fuzz-max-len: 98304
// fuzz-seconds: 4

#include "fuzz/FuzzSeeds.h"
#include "sim/SimKestrixSigner.h"
#include "testkit/crypto/SignedImageBuilder.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace
{
// Each pull brings at least one new byte, so a check over at most the push
// offset limit needs at most that many pulls per source.
constexpr uint32_t kMostPulls = 2 * kSimPushOffsetLimit;

std::vector<uint8_t> Pulled(const uint8_t* data, size_t size, const SimPull& pull)
{
    std::vector<uint8_t> bytes(pull.count, 0xFF);
    for (uint32_t i = 0; i < pull.count && uint64_t{pull.offset} + i < size; ++i)
    {
        bytes[i] = data[pull.offset + i];
    }
    return bytes;
}
} // namespace

// The signed images the tests make, each a small body: the plain one, its
// preserved data signed, behind an init-from-ROM segment, with a second
// vendor, another vendor type, filler entries, an unsigned EFI block, a span
// of the body no range covers and extra ranges of each kind.
std::vector<FuzzSeed> FuzzSeeds()
{
    struct Variant
    {
        const char* name;
        void (*change)(testkit::SignedImageSpec&);
    };
    const Variant variants[] = {
        {"signed-image", [](testkit::SignedImageSpec&) {}},
        {"preserve-signed", [](testkit::SignedImageSpec& s) { s.preserveSignature = true; }},
        {"behind-init-from-rom", [](testkit::SignedImageSpec& s) { s.initFromRom = 0x800; }},
        {"second-vendor",
         [](testkit::SignedImageSpec& s)
         {
             s.secondVendor = true;
             s.vendorFirst = false;
         }},
        {"krd-vendor", [](testkit::SignedImageSpec& s) { s.vendorType = 3; }},
        {"filler-entries", [](testkit::SignedImageSpec& s) { s.fillerEntries = 3; }},
        {"unsigned-efi",
         [](testkit::SignedImageSpec& s) { s.unsignedEfi = testkit::UnsignedEfiBlock::AfterX86; }},
        {"unsigned-span", [](testkit::SignedImageSpec& s) { s.unsignedSpan = {{0x100, 0x180}}; }},
        {"extra-ranges",
         [](testkit::SignedImageSpec& s) {
             s.extraRanges = {{0x300, 0, 0x0400}, {0x100, 16, 0x0100}, {0x1000, 0x20, 0x0800}};
         }},
        {"wrong-preserve-hash", [](testkit::SignedImageSpec& s) { s.wrongPreserveHash = true; }},
    };
    std::vector<FuzzSeed> seeds;
    for (const Variant& variant : variants)
    {
        testkit::SignedImageSpec spec;
        spec.bodyLength = 0x2000;
        variant.change(spec);
        seeds.push_back({variant.name, testkit::BuildSignedImage(spec).bytes});
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const TrustedRoot root{testkit::TestRootContainer(), testkit::TestRootPassPhrase()};
    CSimImageWindow window;
    for (uint32_t pulls = 0; pulls < kMostPulls; ++pulls)
    {
        const SimImageCheck check = CheckSimImage(window, root);
        if (!check.pull)
        {
            return 0;
        }
        const SimPull& pull = *check.pull;
        if (pull.count == 0 || pull.count > kSimPushMostBytes ||
            uint64_t{pull.offset} + pull.count > kSimPushOffsetLimit ||
            !window.FirstMissing(pull.source, pull.offset, pull.count))
        {
            std::abort(); // a pull the microcode could not ask, or one that brings nothing
        }
        window.Keep(pull.source, pull.offset, Pulled(data, size, pull));
    }
    std::abort(); // the pulls never end
}
