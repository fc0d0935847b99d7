// The Varnex flash types: finding a type by id and the classification of
// pairs of stores.

#include "AdapterAndPackageStores.h"
#include "FirmwareImages.h"
#include "FlasherMachine.h"
#include "flasher/VarnexFlashTypes.h"
#include "testkit/CapturedOutput.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>

using testkit::CVarnexStoreBuilder;

namespace
{
// Describes one store to build into a firmware image; each case pairs two of these, or none, for
// the board and the new image.
struct StoreSpec
{
    std::string version;
    bool product; // the IDs filled in; else the ID check waived
    // Chooses an OBD body with board name, serial and part number, or an all-empty body.
    bool populated;
};

// A firmware image with the store, or without any.
CRefPtr<IROMImage> ImageWith(std::optional<StoreSpec> spec)
{
    // Without a spec, the image has no store block at all, which is the NONE side of a pair.
    testkit::CGpuImageBuilder builder = FirmwareBuilder();
    if (spec)
    {
        CVarnexStoreBuilder store;
        if (spec->product)
        {
            // A product store carries nonzero IDs; the generic branch passes zeros with the
            // trailing flag set.
            store.Img(spec->version, 0x0800, 0x7E2B, 0x0001, 0x7E2B);
        }
        else
        {
            store.Img(spec->version, 0, 0, 0, 0, true);
        }
        store.Generic("OBD", spec->populated ? ObdBody("Board", "SN1", "699-10800-0000-A01")
                                             : ObdBody("", "", ""));
        builder.VarnexBlock(store.BuildRaw(), {});
    }
    return builder.BuildImage();
}

// current is the store on the board, fresh the one in the image being flashed; mergeOption adds
// the "mergevarnex" option to the rig.
struct FlashTypeCase
{
    const char* name;
    std::optional<StoreSpec> current;
    std::optional<StoreSpec> fresh;
    bool mergeOption;
    // The decision, as the name of its flash type without the common prefix.
    const char* type;
};

// Each Newer constant differs from its base only in the version suffix, .0002 against .0001.
const StoreSpec kGenericDefault{"G001.0001", false, false};
const StoreSpec kGenericDefaultNewer{"G001.0002", false, false};
const StoreSpec kGenericPopulated{"G001.0001", false, true};
const StoreSpec kGenericPopulatedNewer{"G001.0002", false, true};
const StoreSpec kProductDefault{"P100.0001", true, false};
const StoreSpec kProductDefaultNewer{"P100.0002", true, false};
const StoreSpec kProductPopulated{"P100.0001", true, true};
const StoreSpec kProductPopulatedNewer{"P100.0002", true, true};

// The merge option splits product pairs: default to default gives PRODUCT_ANY_TO_PRODUCT_DEFAULT
// without it but PRODUCT_DEFAULT_TO_PRODUCT_DEFAULT with it. Populated to newer populated gives
// PRODUCT_ANY_TO_PRODUCT_POPULATED without merge but the _NEWER type with it.
const FlashTypeCase kFlashTypeCases[] = {
    {"nothing anywhere", std::nullopt, std::nullopt, false, "NONE_TO_NONE"},
    {"new generic populated", std::nullopt, kGenericPopulated, false, "NONE_TO_GENERIC_POPULATED"},
    {"new generic default", std::nullopt, kGenericDefault, false, "NONE_TO_GENERIC_DEFAULT"},
    {"new product", std::nullopt, kProductDefault, false, "NONE_TO_PRODUCT_ANY"},
    {"new image without a store", kProductPopulated, std::nullopt, false, "NOT_NONE_TO_NONE"},
    {"generic default, same release", kGenericDefault, kGenericDefault, false,
     "GENERIC_DEFAULT_TO_GENERIC_DEFAULT"},
    {"generic default, newer", kGenericDefault, kGenericDefaultNewer, false,
     "GENERIC_DEFAULT_TO_GENERIC_DEFAULT_NEWER"},
    {"generic default to populated", kGenericDefault, kGenericPopulated, false,
     "GENERIC_DEFAULT_TO_GENERIC_POPULATED"},
    {"generic to product default", kGenericPopulated, kProductDefault, false,
     "GENERIC_ANY_TO_PRODUCT_DEFAULT"},
    {"generic to product populated", kGenericDefault, kProductPopulated, false,
     "GENERIC_ANY_TO_PRODUCT_POPULATED"},
    {"generic populated to default", kGenericPopulated, kGenericDefault, false,
     "GENERIC_POPULATED_GENERIC_DEFAULT"},
    {"generic populated to newer default", kGenericPopulated, kGenericDefaultNewer, false,
     "GENERIC_POPULATED_GENERIC_DEFAULT_NEWER"},
    {"generic populated, same release", kGenericPopulated, kGenericPopulated, false,
     "GENERIC_POPULATED_GENERIC_POPULATED"},
    {"generic populated, newer", kGenericPopulated, kGenericPopulatedNewer, false,
     "GENERIC_POPULATED_GENERIC_POPULATED_NEWER"},
    {"product to generic", kProductDefault, kGenericPopulated, false, "PRODUCT_ANY_TO_GENERIC_ANY"},
    {"product default, same release", kProductDefault, kProductDefault, false,
     "PRODUCT_ANY_TO_PRODUCT_DEFAULT"},
    {"product default, merge asked", kProductDefault, kProductDefault, true,
     "PRODUCT_DEFAULT_TO_PRODUCT_DEFAULT"},
    {"product default, newer", kProductDefault, kProductDefaultNewer, false,
     "PRODUCT_DEFAULT_TO_PRODUCT_DEFAULT_NEWER"},
    {"product default to populated", kProductDefault, kProductPopulated, false,
     "PRODUCT_DEFAULT_TO_PRODUCT_POPULATED"},
    {"product populated to default", kProductPopulated, kProductDefault, false,
     "PRODUCT_POPULATED_TO_PRODUCT_DEFAULT"},
    {"product populated, no merge", kProductPopulated, kProductPopulatedNewer, false,
     "PRODUCT_ANY_TO_PRODUCT_POPULATED"},
    {"product populated, merge, same", kProductPopulated, kProductPopulated, true,
     "PRODUCT_POPULATED_TO_PRODUCT_POPULATED"},
    {"product populated, merge, newer", kProductPopulated, kProductPopulatedNewer, true,
     "PRODUCT_POPULATED_TO_PRODUCT_POPULATED_NEWER"},
};
} // namespace

// The table has 25 entries and ids 0 to 24 each find the entry carrying that id; 25 finds nothing,
// while kVarnexFlashTypeUnknown has its own named entry.
TEST(FlasherVarnexFlashType, EachIdFindsItsOwnType)
{
    const std::vector<VarnexFlashTypeDescriptor>& table = VarnexFlashTypes();
    ASSERT_EQ(table.size(), 25u);
    for (int32_t id = 0; id < 25; ++id)
    {
        ASSERT_NE(FindVarnexFlashType(id), nullptr);
        EXPECT_EQ(FindVarnexFlashType(id)->id, id);
    }
    EXPECT_EQ(FindVarnexFlashType(25), nullptr);
    EXPECT_EQ(FindVarnexFlashType(kVarnexFlashTypeUnknown)->name, "VARNEX_FLASH_TYPE_UNKNOWN");
}

TEST(FlasherVarnexFlashType, ClassifiesEachPairOfStores)
{
    for (const FlashTypeCase& c : kFlashTypeCases)
    {
        SCOPED_TRACE(c.name);
        CFlasherMachine rig({{0x0800, 8, MakeFirmware()}},
                            c.mergeOption ? std::vector<std::string>{"mergevarnex"}
                                          : std::vector<std::string>{});
        const int32_t type =
            rig.flasher->GetVarnexFlashType(ImageWith(c.fresh), ImageWith(c.current), &rig.log);
        const VarnexFlashTypeDescriptor* found = FindVarnexFlashType(type);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->name, std::string("VARNEX_FLASH_TYPE_") + c.type);
        // "VARNEX_FLASH_TYPE: " is 19 characters, plus two hex digits, a newline and a NUL, which
        // makes 23 and fits in 32. Type 22, for example, is logged as "VARNEX_FLASH_TYPE: 16".
        char line[32];
        std::snprintf(line, sizeof line, "VARNEX_FLASH_TYPE: %02X\n", type);
        EXPECT_NE(rig.Logged().find(line), std::string::npos);
    }
}

// Both the unknown type and id 25, which is past the table, return 9; id 0 with two images that
// have no store returns 0.
TEST(FlasherVarnexFlashType, UnknownTypeFailsTheProcessing)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    CRefPtr<IROMImage> image = ImageWith(std::nullopt);
    EXPECT_EQ(rig.flasher->ProcessVarnexBlock(kVarnexFlashTypeUnknown, image, image, &rig.log), 9);
    EXPECT_EQ(rig.flasher->ProcessVarnexBlock(25, image, image, &rig.log), 9);
    EXPECT_EQ(rig.flasher->ProcessVarnexBlock(0, image, image, &rig.log), 0);
}

// Two product stores of the same release whose OBD objects may differ: with
// --mergevarnex the board's OBD is kept only when the user answers y or Y to
// the question; --auto, or equal objects, ask nothing and take the new one.
TEST(FlasherVarnexFlashType, ComparedObdIsKeptOnlyWhenTheUserSaysSo)
{
    // Builds a product store image in which only the serial number varies, so OBD equality between
    // two images depends on the serial alone.
    const auto image = [](const std::string& serial)
    {
        testkit::CGpuImageBuilder builder = FirmwareBuilder();
        builder.VarnexBlock(CVarnexStoreBuilder()
                                .Img("P100.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B)
                                .Generic("OBD", ObdBody("Board", serial, "699-10800-0000-A01"))
                                .BuildRaw(),
                            {});
        return builder.BuildImage();
    };
    // key is the queued answer, asked says whether the question must appear, and keptSerial is the
    // serial expected in the new image's OBD afterward.
    struct Case
    {
        std::vector<std::string> options;
        std::string newSerial;
        char key;
        bool asked;
        std::string keptSerial;
    };
    // y and Y keep the board's SN1, n takes the new SN2, auto takes SN2 without asking, and equal
    // serials ask nothing.
    const std::vector<Case> cases = {
        {{"mergevarnex"}, "SN2", 'y', true, "SN1"},
        {{"mergevarnex"}, "SN2", 'Y', true, "SN1"},
        {{"mergevarnex"}, "SN2", 'n', true, "SN2"},
        {{"mergevarnex", "auto"}, "SN2", 'y', false, "SN2"},
        {{"mergevarnex"}, "SN1", 'n', false, "SN1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.options) + " " + c.newSerial + " " + c.key);
        CFlasherMachine rig({{0x0800, 8, MakeFirmware()}}, c.options);
        // The answer is queued before processing, so it is already waiting when the question is
        // asked.
        rig.console->keys = {c.key};
        CRefPtr<IROMImage> fresh = image(c.newSerial);
        CRefPtr<IROMImage> current = image("SN1");
        // Every row, including the auto and equal-serial ones, classifies as type 22, so the
        // outcome depends only on the options, the key and the compared OBD.
        ASSERT_EQ(rig.flasher->GetVarnexFlashType(fresh, current, &rig.log), 22);
        std::string shown;
        {
            // The question goes to the engine's console.
            const testkit::CCapturedOutput console(rig.uiConsole.Out());
            // The capture's scope ends after processing, so only this call's console output is
            // searched for the question.
            ASSERT_EQ(rig.flasher->ProcessVarnexBlock(22, fresh, current, &rig.log), 0);
            shown = console.Text();
        }
        EXPECT_EQ(shown.find("Are you want to preserve the OBD?") != std::string::npos, c.asked)
            << shown;
        // The decision is read back from the new image's store, which means processing writes the
        // chosen OBD into the fresh image.
        const CRefPtr<CVarnexImage> store = rig.flasher->ReadVarnexObject(fresh, false);
        ASSERT_TRUE(store);
        const CVarnexImageObject* obd = store->FindObject(VarnexTag("OBD"));
        ASSERT_NE(obd, nullptr);
        EXPECT_EQ(obd->GetData(), ObdBody("Board", c.keptSerial, "699-10800-0000-A01"));
    }
}
