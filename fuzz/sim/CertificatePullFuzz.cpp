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

std::vector<FuzzSeed> FuzzSeeds()
{
    testkit::SignedImageSpec plain;
    plain.bodyLength = 0x2000;
    testkit::SignedImageSpec segmented = plain;
    segmented.initFromRom = 0x800;
    testkit::SignedImageSpec preserveSigned = plain;
    preserveSigned.preserveSignature = true;
    return {
        {"signed-image", testkit::BuildSignedImage(plain).bytes},
        {"preserve-signed", testkit::BuildSignedImage(preserveSigned).bytes},
        {"behind-init-from-rom", testkit::BuildSignedImage(segmented).bytes},
    };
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
