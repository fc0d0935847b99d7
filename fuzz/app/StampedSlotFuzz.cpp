// Fuzzes the packaged updater's package as romstamp leaves it in the program
// file: the control block (flags, accepted IDs, the image's file name) and
// the slot in front of it, read as the run reads them: whether the slot was
// stamped, the name, the package bytes by the length word, and the images
// loaded from them as one image or as a pack, as the control block's flag
// says. Any input must end in images or a refusal, never in a read outside
// the slot or the control block.
//
// The input is the control block (104 bytes; a shorter input is padded with
// zeros), then the start of the slot; the rest of the slot is zeros.
//
// fuzz-link: romvise_testkit_image
// fuzz-max-len: 98304
// fuzz-seconds: 4

#include "app/KRUserFlashApp.h"
#include "app/PackageSlot.h"
#include "fuzz/FuzzRefusals.h"
#include "fuzz/FuzzSeeds.h"
#include "hw/catalogue/BoardCatalogue.h"
#include "testkit/image/GpuImageBuilder.h"
#include "testkit/image/KrromWriter.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
CKRUserFlashApp& App()
{
    static char name[] = "romuvise";
    static char* argv[] = {name, nullptr};
    static CKRUserFlashApp app(1, argv);
    return app;
}

// A pack of tiny images still holds a whole image buffer per image: packs
// longer than this would only measure the fuzzer's memory limit.
constexpr uint32_t kLongestPack = 2048;

// The control block and slot as romstamp writes them.
std::vector<uint8_t> Stamped(const std::vector<uint8_t>& package, uint32_t flags,
                             const std::string& fileName)
{
    PackageControlBlock control{};
    std::memcpy(control.marker, kControlBlockMarker, sizeof control.marker - 1);
    control.marker[15] = 0xFF;
    control.subsystemVendorId = kNoControlId;
    control.subsystemDeviceId = kNoControlId;
    control.boardId = kNoControlId;
    control.flags = flags;
    std::memcpy(control.fileName, fileName.data(),
                std::min(fileName.size(), sizeof control.fileName));
    std::vector<uint8_t> input(sizeof control);
    std::memcpy(input.data(), &control, sizeof control);
    const auto length = static_cast<uint32_t>(package.size());
    input.resize(input.size() + 4);
    std::memcpy(input.data() + sizeof control, &length, sizeof length);
    input.insert(input.end(), package.begin(), package.end());
    return input;
}
} // namespace

std::vector<FuzzSeed> FuzzSeeds()
{
    const std::vector<uint8_t> image =
        testkit::CGpuImageBuilder().Block(testkit::CGpuImageBuilder::kX86, 0x2000).Build();
    const std::vector<uint8_t> pack = testkit::SmallTwoBoardPack();
    return {
        {"single-image", Stamped(image, kPackageNewerOnly, "new.rom")},
        {"pack", Stamped(pack, kPackageIsPack, "")},
        {"name-filling-the-field", Stamped(image, 0, std::string(64, 'N'))},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The store is 3 MiB: one, kept between inputs, with what the last input
    // wrote cleared again.
    static const std::unique_ptr<PackageStore> store = []
    {
        auto made = std::make_unique<PackageStore>();
        std::memset(made.get(), 0, sizeof(PackageStore));
        return made;
    }();
    static size_t used = 0;
    std::memset(store->slot, 0, used);
    std::memset(&store->control, 0, sizeof store->control);
    const size_t control = std::min(size, sizeof store->control);
    std::memcpy(&store->control, data, control);
    used = std::min(size - control, sizeof store->slot);
    std::memcpy(store->slot, data + control, used);

    const bool isPack = (store->control.flags & kPackageIsPack) != 0;
    Refusable(
        [&]
        {
            GetPackageFileName(store->control);
            if (IsPackageSlotEmpty(*store))
            {
                return;
            }
            const std::span<const uint8_t> package = GetPackageBytes(*store);
            if (isPack && package.size() > kLongestPack)
            {
                return;
            }
            std::vector<CRefPtr<IROMImage>> images;
            SelectionCriteria selection;
            App().LoadPackagedImages(images, GetBoardDatabase(), package.data(),
                                     static_cast<uint32_t>(package.size()), isPack, selection);
            for (CRefPtr<IROMImage>& image : images)
            {
                image->GetVersionString(1);
                image->GetBoardID();
            }
        });
    return 0;
}
