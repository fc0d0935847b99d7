// The simulated microcode's verification over whole images: behind signatures
// that all hold, a stored hash that does not match its ranges still refuses
// the image, as the microcode refuses it on a board.

#include "sim/SimKestrixSigner.h"
#include "testkit/crypto/SignedImageBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
// Runs the check to its end, serving each pull from the image as a push
// request would; the images here have no init-from-ROM segment, whose pulls
// read zeros.
uint32_t Verify(const std::vector<uint8_t>& image)
{
    const TrustedRoot root{testkit::TestRootContainer(), testkit::TestRootPassPhrase()};
    CSimImageWindow window;
    for (;;)
    {
        const SimImageCheck check = CheckSimImage(window, root);
        if (!check.pull)
        {
            return check.error;
        }
        const SimPull pull = *check.pull;
        if (pull.source == ESimImageSource::InitFromRom)
        {
            window.Keep(pull.source, pull.offset, std::vector<uint8_t>(pull.count, 0));
            continue;
        }
        const size_t start = std::min<size_t>(pull.offset, image.size());
        const size_t end = std::min<size_t>(start + pull.count, image.size());
        if (start == end)
        {
            ADD_FAILURE() << "asked for bytes behind the image: " << pull.offset;
            return ~0u;
        }
        window.Keep(pull.source, pull.offset, std::span(image).subspan(start, end - start));
    }
}

std::vector<uint8_t> Changed(std::vector<uint8_t> bytes, size_t offset)
{
    bytes.at(offset) ^= 0x01;
    return bytes;
}
} // namespace

TEST(SimKestrixSigner, AStoredHashThatDoesNotMatchRefusesTheImageBehindValidSignatures)
{
    testkit::SignedImageSpec spec;
    spec.preserveSignature = true; // the preserved data's own signature holds too
    const testkit::SignedImage signedImage = testkit::BuildSignedImage(spec);
    spec.wrongPreserveHash = true;
    const testkit::SignedImage wrongPreserveHash = testkit::BuildSignedImage(spec);
    // The stored body hash lies behind the body signature, which no range covers.
    const size_t bodyHash = signedImage.layout.signatureBlock + 36 + 128;
    struct Case
    {
        const char* name;
        std::vector<uint8_t> image;
        uint32_t result;
    };
    const Case cases[] = {
        {"every hash and signature holds", signedImage.bytes, 0},
        {"the preserved data's stored hash wrong", wrongPreserveHash.bytes,
         kSimVVImageSignatureFailed},
        {"the body's stored hash wrong", Changed(signedImage.bytes, bodyHash),
         kSimVVImageSignatureFailed},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Verify(c.image), c.result);
    }
}
