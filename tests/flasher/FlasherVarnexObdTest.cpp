// The OBD board-data fields: read, written, compared and copied by name, and
// changed from a settings file without touching the fields it does not name.

#include "AdapterAndPackageStores.h"
#include "FirmwareImages.h"
#include "FlasherMachine.h"
#include "core/CsvSettings.h"
#include "testkit/CapturedOutput.h"
#include "testkit/varnex/VarnexStoreBuilder.h"
#include "varnex/ObdFields.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using testkit::CVarnexStoreBuilder;

// Named fields are read and written on an empty OBD object, oversize values are refused, values
// differing only in trailing blanks compare equal, and the copy refuses a different OBD version.
TEST(FlasherObdFields, ReadWriteAndCompareByName)
{
    CRefPtr<CVarnexImage> store(new CVarnexImage(CVarnexStoreBuilder()
                                                     .Img("G001.0001", 0, 0, 0, 0, true)
                                                     .Generic("OBD", ObdBody("", "", ""))
                                                     .BuildRaw()));
    CVarnexImageObject& obd = *store->FindObject(VarnexTag("OBD"));
    const auto field = [](const char* name) -> const ObdField& { return FindObdField(name); };
    testkit::CapturedConsole shown;
    // An empty build date reads back as "0", not as an empty string.
    EXPECT_EQ(GetObdField(obd, field("BoardBuildDate")), "0");
    ASSERT_TRUE(SetObdField(obd, field("BoardBuildDate"), "2024A3B5", shown.console));
    EXPECT_EQ(GetObdField(obd, field("BoardBuildDate")), "2024A3B5");

    // A 24-character name fills its field exactly; byte 28, where the serial number begins, must
    // stay zero afterwards.
    const std::string name24(24, 'M');
    ASSERT_TRUE(SetObdField(obd, field("MarketingName"), name24, shown.console));
    EXPECT_EQ(GetObdField(obd, field("MarketingName")), name24);
    EXPECT_EQ(obd.GetData().at(28), 0) << "the serial number after it untouched";

    bool refused = false;
    bool oneRefused = false;
    std::string printed;
    {
        refused =
            !SetObdField(obd, field("BoardSerialNumber"), std::string(17, '9'), shown.console);
        oneRefused = !SetObdField(obd, field("MemoryManufacturer"), "12", shown.console);
        printed = shown.Take();
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(oneRefused);
    EXPECT_EQ(printed, "Error: Invalid board serial number (too big)\n"
                       "Error: Invalid Memory Vendor ID (too big)\n");
    // After the refused 17-character value, the 16-byte serial field still holds only NULs.
    EXPECT_EQ(GetObdField(obd, field("BoardSerialNumber")), std::string(16, '\0'));

    // A copy that differs in trailing blanks only is the same board data.
    CRefPtr<CVarnexImage> other(new CVarnexImage(store->SerializeRaw()));
    CVarnexImageObject& copy = *other->FindObject(VarnexTag("OBD"));
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    ASSERT_TRUE(SetObdField(copy, field("BoardRevision"), "A1 ", shown.console));
    ASSERT_TRUE(SetObdField(obd, field("BoardRevision"), "A1", shown.console));
    std::ostringstream diffs;
    // "A1 " against "A1" counts as equal: the call returns true and prints nothing into diffs.
    EXPECT_TRUE(rig.flasher->PrintOBDFieldDiffs(&obd, &copy, diffs));
    ASSERT_TRUE(SetObdField(copy, field("Board699PartNumber"), "699-1", shown.console));
    // The arguments are swapped here, so copy's value is labelled File and obd's empty value
    // Current; one differing field makes the result false.
    EXPECT_FALSE(rig.flasher->PrintOBDFieldDiffs(&copy, &obd, diffs));
    EXPECT_EQ(diffs.str(), "  Board699PartNumber: 699-1 (File) v.s.  (Current)\n");

    // Copying carries every field; another OBD version copies nothing.
    EXPECT_EQ(rig.flasher->CopyVarnexImageObdObject(store, other, false, &rig.log), 0);
    EXPECT_EQ(obd.GetData(), copy.GetData());
    CRefPtr<CVarnexImage> older(new CVarnexImage(CVarnexStoreBuilder()
                                                     .Img("G001.0001", 0, 0, 0, 0, true)
                                                     .Generic("OBD", ObdBody("X", "Y", ""))
                                                     .WithVersion(2, 0)
                                                     .BuildRaw()));
    // The older store's OBD carries version 2.0, so the copy returns 12 and obd is left as the
    // previous copy made it.
    EXPECT_EQ(rig.flasher->CopyVarnexImageObdObject(store, older, false, &rig.log), 12);
    EXPECT_EQ(obd.GetData(), copy.GetData());
}

TEST(FlasherVarnexObjects, ObdSettingsChangeOnlyTheFieldsNamed)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    CRefPtr<CVarnexImage> store(new CVarnexImage(BoardStore()));
    const std::vector<uint8_t> before = store->FindObject(VarnexTag("OBD"))->GetData();
    CsvSettings settings;
    // The value is written as "SN-NEW" without the spaces around it in the settings line.
    ASSERT_TRUE(settings.ParseCsvLine("BoardSerialNumber, SN-NEW ", &rig.log));
    EXPECT_EQ(rig.flasher->UpdateOBDFields(store, settings, &rig.log), 0);
    std::vector<uint8_t> expected = before;
    // The 16-byte serial field is zeroed before the new serial is placed at its start, so the old
    // serial leaves no trailing bytes.
    std::fill(expected.begin() + 28, expected.begin() + 44, 0);
    std::string serial = "SN-NEW";
    std::copy(serial.begin(), serial.end(), expected.begin() + 28);
    EXPECT_EQ(store->FindObject(VarnexTag("OBD"))->GetData(), expected);

    CsvSettings tooLong;
    ASSERT_TRUE(tooLong.ParseCsvLine("BoardSerialNumber,12345678901234567", &rig.log));
    // The shown output is cleared so Shown holds only this update's error.
    rig.uiOut.str("");
    EXPECT_EQ(rig.flasher->UpdateOBDFields(store, tooLong, &rig.log), 5);
    EXPECT_EQ(rig.Shown(), "Error: Invalid board serial number (too big)\n");
    // The refusal with status 5 leaves the object exactly as the first update left it.
    EXPECT_EQ(store->FindObject(VarnexTag("OBD"))->GetData(), expected);
}
