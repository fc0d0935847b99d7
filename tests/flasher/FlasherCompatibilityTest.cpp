// The compatibility mask of an image against an adapter: a table over the
// adapter's and the images' facts, and the check on a simulated adapter.

#include "FirmwareImages.h"
#include "FlasherMachine.h"
#include "flasher/ImageCompatibility.h"
#include "testkit/ErrorOf.h"

#include <gtest/gtest.h>

using testkit::ErrorOf;

namespace
{
// An adapter and images that fit each other: mask 0.
CompatibilityFacts FittingFacts()
{
    // Every adapter ID matches the image's, and the image's version 5E is newer than the current
    // 5D, so no bit is set.
    CompatibilityFacts facts;
    facts.adapterVendorId = 0x7E2B;
    facts.adapterDeviceId = 0x0801;
    facts.adapterRegisterDeviceId = 0x0801;
    facts.adapterSubsystemVendorId = 0x7E2B;
    facts.adapterSubsystemDeviceId = 0x0001;
    facts.imageVendorId = 0x7E2B;
    facts.imageGpuDeviceId = 0x0801;
    facts.imageDeviceIds = {0x0801};
    facts.imageSubsystemVendorId = 0x7E2B;
    facts.imageSubsystemDeviceId = 0x0001;
    facts.imageBoardId = 0x0201;
    facts.imageHierarchyId = 1;
    facts.imageVersion = "86.04.5E.00.02";
    facts.currentBoardId = 0x0201;
    facts.currentHierarchyId = 1;
    facts.currentVersion = "86.04.5D.00.02";
    return facts;
}

// A named change to the fitting facts or the request, and the mask it must produce.
struct MismatchCase
{
    const char* name;
    void (*change)(CompatibilityFacts&, CompatibilityRequest&);
    uint32_t mask;
};

// The cases use these bits: 0x01 device ID, 0x02 subsystem IDs, 0x04 board, 0x08 an older or
// incomparable version, 0x10 hierarchy, 0x20 selection, 0x40 vendor, 0x80 GPU device ID, and 0x200
// equal versions. A bring-up version (01) replacing a production one gives 0x208.
const MismatchCase kMismatchCases[] = {
    {"fitting", [](CompatibilityFacts&, CompatibilityRequest&) {}, 0},
    {"other vendor", [](CompatibilityFacts& f, CompatibilityRequest&) { f.imageVendorId = 0x10DE; },
     0x40},
    {"other GPU device ID",
     [](CompatibilityFacts& f, CompatibilityRequest&) { f.imageGpuDeviceId = 0x0802; }, 0x80},
    {"GPU device ID unknown to the adapter",
     [](CompatibilityFacts& f, CompatibilityRequest&)
     {
         // A register device ID of 0 means the GPU device ID is not compared, so 0x0802 raises no
         // bit.
         f.adapterRegisterDeviceId = 0;
         f.imageGpuDeviceId = 0x0802;
     },
     0},
    {"other device ID",
     [](CompatibilityFacts& f, CompatibilityRequest&) { f.imageDeviceIds = {0x0802}; }, 0x01},
    {"device ID within the mask",
     [](CompatibilityFacts& f, CompatibilityRequest&)
     {
         f.imageDeviceIds = {0x0802};
         // Both IDs masked with 0xFFF0 give 0x0800, so they match.
         f.deviceIdMask = 0xFFF0;
     },
     0},
    {"device ID in the image's list",
     [](CompatibilityFacts& f, CompatibilityRequest&) {
         // Any ID in the image's list that matches the adapter's is enough.
         f.imageDeviceIds = {0x0802, 0x0801};
     },
     0},
    {"device ID switched: subsystem and board left out",
     [](CompatibilityFacts& f, CompatibilityRequest&)
     {
         f.imageDeviceIds = {0x0802};
         // When no listed ID matches and the switch answers true, the device, subsystem and board
         // bits all stay clear.
         f.switchesDeviceId = [] { return true; };
         f.imageSubsystemDeviceId = 0x0002;
         f.imageBoardId = 0x0301;
     },
     0},
    {"other subsystem device",
     [](CompatibilityFacts& f, CompatibilityRequest&) { f.imageSubsystemDeviceId = 0x0002; }, 0x02},
    {"other subsystem vendor",
     [](CompatibilityFacts& f, CompatibilityRequest&) { f.imageSubsystemVendorId = 0x1043; }, 0x02},
    {"adapter's own subsystem IDs accepted",
     [](CompatibilityFacts& f, CompatibilityRequest& r)
     {
         f.imageSubsystemDeviceId = 0x0002;
         f.imageSubsystemVendorId = 0x1043;
         // The request accepts the adapter's own subsystem IDs 0x0001 and 0x7E2B, which the
         // image's 0x0002 and 0x1043 would otherwise fail.
         r.acceptedSubsystemDeviceId = 0x0001;
         r.acceptedSubsystemVendorId = 0x7E2B;
     },
     0},
    {"accepted ID 0xFFFF accepts nothing, not even an adapter's 0xFFFF",
     [](CompatibilityFacts& f, CompatibilityRequest& r)
     {
         f.adapterSubsystemDeviceId = 0xFFFF;
         // 0xFFFF in the request accepts nothing, so an adapter at 0xFFFF against the image's
         // 0x0001 still sets 0x02.
         r.acceptedSubsystemDeviceId = 0xFFFF;
     },
     0x02},
    {"init-from-ROM verification waives the subsystem IDs",
     [](CompatibilityFacts& f, CompatibilityRequest&)
     {
         f.imageSubsystemDeviceId = 0x0002;
         // A differing subsystem device ID raises nothing once the facts mark the subsystem check
         // as waived.
         f.subsystemWaived = true;
     },
     0},
    {"other board", [](CompatibilityFacts& f, CompatibilityRequest&) { f.imageBoardId = 0x0301; },
     0x04},
    {"board by the alternate ID",
     [](CompatibilityFacts& f, CompatibilityRequest&)
     {
         f.imageBoardId = 0x0301;
         // The image's alternate board ID matches the current 0x0201.
         f.imageAlternateBoardId = 0x0201;
     },
     0},
    {"board by the accepted ID",
     [](CompatibilityFacts& f, CompatibilityRequest& r)
     {
         f.imageBoardId = 0x0301;
         // The request's accepted board ID matches even though the image's own board differs.
         r.acceptedBoardId = 0x0201;
     },
     0},
    {"current board 0 compared like any value",
     [](CompatibilityFacts& f, CompatibilityRequest&) { f.currentBoardId = 0; }, 0x04},
    {"current board 0 skipped on request",
     [](CompatibilityFacts& f, CompatibilityRequest& r)
     {
         // A current board of 0 sets 0x04 unless the request asks to skip it, as here.
         f.currentBoardId = 0;
         r.skipZeroBoard = true;
     },
     0},
    {"blank EEPROM: subsystem and board left out",
     [](CompatibilityFacts& f, CompatibilityRequest& r)
     {
         r.blank = true;
         f.imageSubsystemDeviceId = 0x0002;
         f.imageBoardId = 0x0301;
     },
     0},
    {"hierarchy 1 over a position",
     [](CompatibilityFacts& f, CompatibilityRequest&) { f.currentHierarchyId = 3; }, 0x10},
    {"hierarchy 3 at index 2",
     [](CompatibilityFacts& f, CompatibilityRequest&)
     {
         f.imageHierarchyId = 3;
         // The image's hierarchy 3 fits the adapter at index 2, but not at index 1, as the next
         // case shows.
         f.adapterHierarchyIndex = 2;
     },
     0},
    {"hierarchy 3 at index 1",
     [](CompatibilityFacts& f, CompatibilityRequest&)
     {
         f.imageHierarchyId = 3;
         f.adapterHierarchyIndex = 1;
     },
     0x10},
    {"hierarchy 20 never fits",
     [](CompatibilityFacts& f, CompatibilityRequest&)
     {
         f.imageHierarchyId = 20;
         // Hierarchy 20 sets 0x10 even at index 19.
         f.adapterHierarchyIndex = 19;
     },
     0x10},
    {"selection rejects",
     [](CompatibilityFacts& f, CompatibilityRequest&) { f.selectionRejects = true; }, 0x20},
    {"equal versions",
     [](CompatibilityFacts& f, CompatibilityRequest&) { f.imageVersion = f.currentVersion; },
     0x200},
    {"older version",
     [](CompatibilityFacts& f, CompatibilityRequest&) { f.imageVersion = "86.04.5C.00.02"; }, 0x08},
    {"versions that cannot be compared",
     [](CompatibilityFacts& f, CompatibilityRequest&) { f.imageVersion = "86.05.5E.00.02"; }, 0x08},
    {"production replaced by bring-up",
     [](CompatibilityFacts& f, CompatibilityRequest&) { f.imageVersion = "86.04.01.00.02"; },
     0x208},
    {"bring-up replaced by production",
     [](CompatibilityFacts& f, CompatibilityRequest&) { f.currentVersion = "86.04.01.00.02"; }, 0},
    {"a version without a dot",
     [](CompatibilityFacts& f, CompatibilityRequest&)
     { f.currentVersion = "Unavailable (Not found)"; },
     0},
};
} // namespace

TEST(FlasherCompatibility, MaskFollowsTheAdapterAndImageFacts)
{
    // Each case starts from fresh fitting facts and a default request, and is checked without a
    // log.
    for (const MismatchCase& c : kMismatchCases)
    {
        SCOPED_TRACE(c.name);
        CompatibilityFacts facts = FittingFacts();
        CompatibilityRequest request;
        c.change(facts, request);
        EXPECT_EQ(ComputeImageMismatch(facts, request, nullptr), c.mask);
    }
}

TEST(FlasherCompatibility, SwitchIsAskedOnlyWhenNoDeviceIdMatches)
{
    CompatibilityFacts facts = FittingFacts();
    int asked = 0;
    // The comma operator counts each ask and still answers true.
    facts.switchesDeviceId = [&] { return ++asked, true; };
    ComputeImageMismatch(facts, {}, nullptr);
    // The adapter's ID is in the image's list, so the switch is never asked.
    EXPECT_EQ(asked, 0);
    facts.imageDeviceIds = {0x0802};
    ComputeImageMismatch(facts, {}, nullptr);
    EXPECT_EQ(asked, 1);
}

TEST(FlasherCompatibility, LogsBothParsedVersions)
{
    CLog log;
    std::ostringstream text;
    // A sink over all tiers catches every line, so the whole text can be matched.
    log.AddSink(&text, LogTier::Lowest, LogTier::Highest);
    ComputeImageMismatch(FittingFacts(), {}, &log);
    // The current version is logged first, then the image's, then an empty line.
    EXPECT_EQ(text.str(), "Current      - Parsed Production VBIOS version: 86.04.5D.00.02\n"
                          "Replace with - Parsed Production VBIOS version: 86.04.5E.00.02\n\n");
}

TEST(FlasherCompatibility, ChecksAnImageAgainstASimulatedAdapter)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    // The current image is the first 0x1000 bytes of adapter 0's chip.
    CRefPtr<IROMImage> current = IROMImage::CreateFromBuffer(rig.ChipBytes(0).data(), 0x1000);
    CRefPtr<IROMImage> same = FirmwareBuilder().BuildImage();
    CompatibilityRequest request;
    // Built from the same default facts as the rig's firmware, so the versions are equal and only
    // 0x200 is set.
    EXPECT_EQ(CheckImageCompatibility(rig.Adapter(0), same, current, nullptr, request, &rig.log),
              0x200u);
    // Another board and version 86.04.1C.00, newer than the default 86.04.1B.00, so only the board
    // bit 0x04 is set.
    CRefPtr<IROMImage> otherBoard =
        FirmwareBuilder({.boardId = 0x0301, .version = 0x86041C00}).BuildImage();
    EXPECT_EQ(
        CheckImageCompatibility(rig.Adapter(0), otherBoard, current, nullptr, request, &rig.log),
        0x04u);
    CRefPtr<IROMImage> otherDevice = FirmwareBuilder({.deviceId = 0x0900}).BuildImage();
    // Only the device-ID bit is checked; other bits may be set alongside it.
    EXPECT_EQ(
        CheckImageCompatibility(rig.Adapter(0), otherDevice, current, nullptr, request, &rig.log) &
            0x01u,
        0x01u);
    // This code does not know selection type 3, and the check throws with this message.
    const SelectionCriteria unknown{3, nullptr};
    EXPECT_EQ(ErrorOf(
                  [&] {
                      CheckImageCompatibility(rig.Adapter(0), same, current, &unknown, request,
                                              &rig.log);
                  }),
              "Unknown selection type: a newer version of ROMVISE is required.");
}

// The device-ID switch reads the two words at 0x60 and 0x64 of the image's
// first legacy block; an image without one gives facts that never switch.
TEST(FlasherCompatibility, DevIdImageFactsComeFromTheFirstLegacyBlockOnly)
{
    using testkit::CGpuImageBuilder;
    // The patched bytes read little-endian as the word 1 at 0x60 and the word 2 at 0x64.
    const CRefPtr<IROMImage> withBlock =
        CGpuImageBuilder()
            .Block(CGpuImageBuilder::kX86, 0x400)
            .DeviceId(0x0C02)
            .Patch(0x60, {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00})
            .BuildImage();
    const DevIdImageFacts read = ReadDevIdImageFacts(*withBlock);
    EXPECT_TRUE(read.hasLegacyBlock);
    EXPECT_EQ(read.legacyWord60, 0x1u);
    EXPECT_EQ(read.legacyWord64, 0x2u);
    EXPECT_EQ(read.imageDeviceId, 0x0C02);

    // An image with only an EFI block has no legacy block, so both words read as 0.
    const CRefPtr<IROMImage> without =
        CGpuImageBuilder().Block(CGpuImageBuilder::kEfi, 0x400).BuildImage();
    const DevIdImageFacts none = ReadDevIdImageFacts(*without);
    EXPECT_FALSE(none.hasLegacyBlock);
    EXPECT_EQ(none.legacyWord60 | none.legacyWord64, 0u);
}

// Without the adapter's firmware, an image may fit an adapter of its vendor
// and device ID (under the bits the straps may set), or a GPU of a kind that
// switches whose chip the image's ID names (the catalogue lists that ID
// under the GPU's kind); never another model.
TEST(FlasherCompatibility, AnImageMayFitOnlyAnAdapterOfItsOwnModelOrChip)
{
    struct Case
    {
        const char* name;
        uint16_t adapterId;
        uint32_t kind;
        uint16_t imageId;
        bool mayFit;
    };
    // The third case differs from its image only in the low bit (0x0801 against 0x0800); the last
    // two use a kind-12 GPU, where image ID 0x0C02 fits but 0x0900 does not.
    const Case cases[] = {
        {"its own model", 0x0800, 8, 0x0800, true},
        {"another model of another kind", 0x0700, 7, 0x0800, false},
        {"another model whose straps may give it the image's ID", 0x0801, 8, 0x0800, true},
        {"a switching GPU, the other ID of its kind", 0x0C01, 12, 0x0C02, true},
        {"a switching GPU, an ID of another kind", 0x0C01, 12, 0x0900, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFlasherMachine rig({{c.adapterId, c.kind, MakeFirmware()}});
        CRefPtr<IROMImage> image = FirmwareBuilder({.deviceId = c.imageId}).BuildImage();
        // Only the adapter and the image are passed, and the answer is a plain yes or no.
        EXPECT_EQ(ImageMayFitAdapter(rig.Adapter(0), image), c.mayFit);
    }
}
