// The board's OEM and BBO objects written into a store and carried from the
// adapter's store into a new one.

#include "AdapterAndPackageStores.h"
#include "FirmwareImages.h"
#include "FlasherMachine.h"
#include "core/CsvSettings.h"
#include "testkit/CapturedOutput.h"

#include <gtest/gtest.h>

#include <iostream>

using testkit::CVarnexStoreBuilder;

namespace
{
CRefPtr<CVarnexImage> Store(const CVarnexStoreBuilder& builder)
{
    return CRefPtr<CVarnexImage>(new CVarnexImage(builder.BuildRaw()));
}

CVarnexStoreBuilder WithOem(uint8_t subversion, size_t bodyLength)
{
    CVarnexStoreBuilder builder;
    builder.Img("G001.0001", 0, 0, 0, 0, true).Oem(std::vector<uint8_t>(bodyLength, 0x5A));
    return builder.WithVersion(1, subversion);
}

} // namespace

// Three rounds on one 8-byte OEM body: 8 bytes are taken as given, 9 bytes are refused with status
// 5 and the body keeps its bytes, and empty input returns 0 and clears the body to zeros.
TEST(FlasherVarnexObjects, OemDataFitsTheBodyOrIsRefused)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    CRefPtr<CVarnexImage> store = Store(WithOem(0, 8));
    // The reference is taken once and read after every update, so the checks hold only while
    // updates write into this same object rather than replacing it.
    CVarnexImageObject& oem = *store->FindObject(VarnexTag("OEM"));
    std::vector<uint8_t> exact{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(rig.flasher->UpdateOEMObject(store, exact, &rig.log), 0);
    EXPECT_EQ(oem.GetData(), exact);
    std::vector<uint8_t> tooLong(9, 1);
    // Capture starts here, so the compared text holds only the refusal line of the 9-byte update.
    testkit::CCapturedOutput out(rig.uiConsole.Out());
    EXPECT_EQ(rig.flasher->UpdateOEMObject(store, tooLong, &rig.log), 5);
    EXPECT_EQ(out.Text(), "Update failed: Input OEM data is too large.\n");
    EXPECT_EQ(oem.GetData(), exact);
    std::vector<uint8_t> empty;
    EXPECT_EQ(rig.flasher->UpdateOEMObject(store, empty, &rig.log), 0);
    // Empty input zero-fills all eight bytes instead of keeping the earlier 1..8.
    EXPECT_EQ(oem.GetData(), std::vector<uint8_t>(8, 0));

    // The backup store takes the data only when its OEM object is of the
    // primary's version.
    std::vector<uint8_t> data{9};
    // The backup's OEM object is built with subversion 1 against the primary's 0, so the versions
    // differ and the call returns 17.
    EXPECT_EQ(rig.flasher->BackupOEMObject(Store(WithOem(1, 8)), store, data, &rig.log), 17);
    CRefPtr<CVarnexImage> backup = Store(WithOem(0, 8));
    EXPECT_EQ(rig.flasher->BackupOEMObject(backup, store, data, &rig.log), 0);
    // The data is one byte long, so only the first byte of the backup's 8-byte body is checked.
    EXPECT_EQ(backup->FindObject(VarnexTag("OEM"))->GetData().at(0), 9);
}

// The board's BBO values (7, 2, 0xBEEF) go into the fresh store's zeroed BBO placeholder. A fresh
// store without BBO gives 9, a board without BBO gives 4, and a null fresh store gives 0.
TEST(FlasherVarnexObjects, BboRecordNeedsItsPlaceholder)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    CVarnexStoreBuilder withBbo;
    withBbo.Img("G001.0001", 0, 0, 0, 0, true).Bbo(0, 0, 0);
    CVarnexStoreBuilder board;
    board.Img("G001.0001", 0, 0, 0, 0, true).Bbo(7, 2, 0xBEEF);
    CVarnexStoreBuilder without;
    without.Img("G001.0001", 0, 0, 0, 0, true);

    CRefPtr<CVarnexImage> fresh = Store(withBbo);
    EXPECT_EQ(rig.flasher->PreserveBBOObject(fresh, Store(board), &rig.log), 0);
    uint32_t id = 0, revision = 0, value = 0;
    // The values are read through the concrete BBO type; a null cast would crash here, so withBbo
    // must keep its BBO record.
    dynamic_cast<CVarnexImageBboObject*>(fresh->FindObject(VarnexTag("BBO")))
        ->GetValue(id, revision, value);
    EXPECT_EQ(std::make_tuple(id, revision, value), std::make_tuple(7u, 2u, 0xBEEFu));
    EXPECT_EQ(rig.flasher->PreserveBBOObject(Store(without), Store(board), &rig.log), 9);
    EXPECT_EQ(rig.flasher->PreserveBBOObject(Store(withBbo), Store(without), &rig.log), 4);
    EXPECT_EQ(rig.flasher->PreserveBBOObject(nullptr, Store(board), &rig.log), 0);
}

// Each edit of one store object refuses a missing store, a store that does
// not read as valid and a store without its object, each with its own status
// and line, and changes nothing.
TEST(FlasherVarnexObjects, AnEditWithNothingToWorkOnEndsWithItsOwnRefusal)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    using Edit = int32_t (*)(CFlasherMachine&, CRefPtr<CVarnexImage>);
    // Each edit has its own status for each refusal, so the table keeps three statuses per edit
    // next to the line printed for a missing object.
    struct Case
    {
        const char* name;
        Edit edit;
        int32_t noStore;
        int32_t invalidStore;
        int32_t noObject;
        const char* noObjectLine;
    };
    // The statuses overlap within an edit: BBO returns 4 for both an invalid store and a missing
    // object, so only the printed line tells those two apart.
    const Case cases[] = {
        {.name = "BBO",
         .edit = [](CFlasherMachine& r, CRefPtr<CVarnexImage> store)
         { return r.flasher->UpdateBBOObject(store, 1, 1, 0x1234, &r.log); },
         .noStore = 3,
         .invalidStore = 4,
         .noObject = 4,
         .noObjectLine = "Update failed: Varnex does not have BBO Object.\n"},
        {.name = "OEM",
         .edit =
             [](CFlasherMachine& r, CRefPtr<CVarnexImage> store)
         {
             std::vector<uint8_t> data{1};
             return r.flasher->UpdateOEMObject(store, data, &r.log);
         },
         .noStore = 4,
         .invalidStore = 17,
         .noObject = 5,
         .noObjectLine = "Update failed: Varnex does not have OEM Object.\n"},
        {.name = "OBD",
         .edit = [](CFlasherMachine& r, CRefPtr<CVarnexImage> store)
         { return r.flasher->UpdateOBDFields(store, CsvSettings(), &r.log); },
         .noStore = 4,
         .invalidStore = 5,
         .noObject = 5,
         .noObjectLine = "Update failed: Varnex does not have OBD Object.\n"},
    };
    CVarnexStoreBuilder imgOnly;
    imgOnly.Img("G001.0001", 0, 0, 0, 0, true);
    // One rig and one capture serve every case; each Take is compared with a single step's line,
    // so every refusal's output is checked on its own.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        testkit::CCapturedOutput out(rig.uiConsole.Out());
        EXPECT_EQ(c.edit(rig, nullptr), c.noStore);
        EXPECT_EQ(out.Take(), "Invalid Varnex image.\n");
        // Sixty-four 0xFF bytes must not read as a valid store.
        const std::vector<uint8_t> erased(64, 0xFF);
        EXPECT_EQ(c.edit(rig, CRefPtr<CVarnexImage>(new CVarnexImage(erased))), c.invalidStore);
        EXPECT_EQ(out.Take(), "\nUpdate failed: Varnex is invalid.\n");
        CRefPtr<CVarnexImage> without = Store(imgOnly);
        // The raw bytes before the edit are kept so the comparison afterward shows that the
        // refused edit wrote nothing.
        const std::vector<uint8_t> before = without->SerializeRaw();
        EXPECT_EQ(c.edit(rig, without), c.noObject);
        EXPECT_EQ(out.Take(), c.noObjectLine);
        EXPECT_EQ(without->SerializeRaw(), before);
    }
}
