/*
 * Tests the helpers that pick the maker's display devices out of a system device list and work
 * with their PCI identity. Device builds an entry with a fixed instance id and a description that
 * defaults to the maker's name. CapturedLog routes every log tier into a string. The tests build
 * compatible-ID and location strings and filter devices by vendor, display class and ID order.
 * They also look up descriptions, parse a location and match it against the adapter's bus and
 * device, and disable or bind a driver. That last group runs through a fake manager that records
 * each state change in order.
 */
#include "core/DisplayDevices.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "tests/support/FakePlatform.h"

namespace
{
// The default description carries the maker's name, which the maker checks below look for.
DeviceEntry Device(std::vector<std::string> ids, std::optional<std::string> description = "Korvan")
{
    DeviceEntry entry;
    entry.instanceId = "dev";
    entry.compatibleIds = std::move(ids);
    entry.description = std::move(description);
    return entry;
}

// A logger whose level-3 text lands in a string.
struct CapturedLog
{
    CapturedLog() { log.AddSink(&text, LogTier::Lowest, LogTier::Highest); }
    CLog log;
    std::ostringstream text;
};
} // namespace

TEST(DisplayDevices, CompatibleIdsAndLocationInTheSystemsForm)
{
    // Vendor 0x7E2B, device 0x1234, revision 0xA1 and class 0x030200 give seven IDs, most specific
    // first; the class appears both in full and cut to its first four hex digits, 0302.
    EXPECT_EQ(MakePciCompatibleIds(0x7E2B, 0x1234, 0xA1, 0x030200),
              (std::vector<std::string>{"PCI\\VEN_7E2B&DEV_1234&REV_A1", "PCI\\VEN_7E2B&DEV_1234",
                                        "PCI\\VEN_7E2B&CC_030200", "PCI\\VEN_7E2B&CC_0302",
                                        "PCI\\VEN_7E2B", "PCI\\CC_030200", "PCI\\CC_0302"}));
    // All three numbers are printed in decimal.
    EXPECT_EQ(MakePciLocationText(128, 31, 7), "PCI bus 128, device 31, function 7");
}

TEST(DisplayDevices, RecordsOnlyTheMakersDisplayDevicesWithADeviceIdBeforeTheClass)
{
    // Only the first and last entries qualify: each has the maker's vendor, a display class, and a
    // device ID that comes before any class ID.
    const std::vector<DeviceEntry> devices = {
        // The usual form: named by its first ID.
        Device({"PCI\\VEN_7E2B&DEV_1234&REV_A1", "PCI\\VEN_7E2B&DEV_1234",
                "PCI\\VEN_7E2B&CC_030000", "PCI\\VEN_7E2B"}),
        // Class ID before any device ID: no record.
        Device({"PCI\\VEN_7E2B&CC_030200", "PCI\\VEN_7E2B&DEV_2222"}),
        // Another vendor, though its description names the maker.
        Device({"PCI\\VEN_10DE&DEV_1111", "PCI\\VEN_10DE&CC_030000"}, "Korvan lookalike"),
        // The maker, but not a display class.
        Device({"PCI\\VEN_7E2B&DEV_3333", "PCI\\VEN_7E2B&CC_040300"}),
        // No IDs at all.
        DeviceEntry{"none", "Korvan", std::nullopt, std::nullopt},
        // A 3D controller with a short device ID.
        Device({"PCI\\VEN_7E2B&DEV_AB", "PCI\\VEN_7E2B&CC_030200"}),
    };
    // Records keep input order and hold the vendor, the device ID parsed from hex (DEV_AB gives
    // 0xAB), and the first compatible ID as written.
    EXPECT_EQ(FindDisplayDevices(devices),
              (std::vector<DisplayDeviceRecord>{{0x7E2B, 0x1234, "PCI\\VEN_7E2B&DEV_1234&REV_A1"},
                                                {0x7E2B, 0xAB, "PCI\\VEN_7E2B&DEV_AB"}}));
}

TEST(DisplayDevices, DescriptionOfFirstDeviceWithTheIdsThatHasOne)
{
    const std::vector<DeviceEntry> devices = {
        Device({"PCI\\VEN_7E2B&DEV_00AB"}, std::nullopt),
        Device({"PCI\\VEN_7E2B&DEV_00AB&REV_01"}, "Korvan first"),
        Device({"PCI\\VEN_7E2B&DEV_00AB"}, "Korvan second"),
        Device({"PCI\\VEN_7E2B&DEV_1234"}, "Korvan other"),
    };
    // The first DEV_00AB entry has no description, so the next match wins; "00AB" still matches
    // 0xAB, and the REV_01 suffix does not stop the match.
    EXPECT_EQ(FindDeviceDescription(devices, 0xAB, 0x7E2B), "Korvan first");
    EXPECT_EQ(FindDeviceDescription(devices, 0x1234, 0x7E2B), "Korvan other");
    // An ID no device carries gives an empty string.
    EXPECT_EQ(FindDeviceDescription(devices, 0x5555, 0x7E2B), "");
}

TEST(DisplayDevices, MakerDisplayDeviceNeedsDescriptionAndMakerNameWithOneAdapter)
{
    // With one adapter the description must name the maker; with two any description passes, but a
    // missing description fails either way.
    EXPECT_TRUE(IsMakerDisplayDevice(Device({}, "Korvan KX 9000"), 1));
    EXPECT_FALSE(IsMakerDisplayDevice(Device({}, "Generic display"), 1));
    EXPECT_TRUE(IsMakerDisplayDevice(Device({}, "Generic display"), 2));
    EXPECT_FALSE(IsMakerDisplayDevice(Device({}, std::nullopt), 2));
}

TEST(DisplayDevices, LocationGivesBusAndDevice)
{
    struct Case
    {
        const char* text;
        int32_t bus;
        int32_t device;
    };
    // Bus takes at most three digits, so "1234" gives bus 123 and its last digit becomes the
    // device. Text with no digits sets bus 256 and device 0, and a missing device part leaves
    // device 0.
    const Case cases[] = {
        {"PCI bus 12, device 3, function 0", 12, 3},
        {"PCI bus 128, device 31, function 7", 128, 31},
        {"PCI bus 1234, device 5", 123, 4}, // at most three digits, then the next digit
        {"no digits", 256, 0},
        {"PCI bus 7", 7, 0},
    };
    for (const Case& c : cases)
    {
        // Both outputs start at -1 so each case shows the parser writes them.
        int32_t bus = -1;
        int32_t device = -1;
        ParsePciLocation(c.text, bus, device);
        EXPECT_EQ(bus, c.bus) << c.text;
        EXPECT_EQ(device, c.device) << c.text;
    }
}

TEST(DisplayDevices, LocationMatchIgnoresFunctionAndLogsMissingAdapter)
{
    CapturedLog captured;
    // The adapter sits at bus 12, device 3; the function number is not compared, so function 1
    // still matches.
    const auto adapter = [] { return std::pair<int32_t, int32_t>{12, 3}; };
    EXPECT_TRUE(MatchesAdapterLocation("PCI bus 12, device 3, function 1", adapter, &captured.log));
    EXPECT_FALSE(
        MatchesAdapterLocation("PCI bus 12, device 4, function 0", adapter, &captured.log));
    EXPECT_EQ(captured.text.str(), "");

    // A throwing adapter callback makes the match return false and log the error rather than
    // propagate it.
    const auto none = []() -> std::pair<int32_t, int32_t>
    { throw std::runtime_error("Error: Display adapter was not initialized."); };
    EXPECT_FALSE(MatchesAdapterLocation("PCI bus 12, device 3, function 0", none, &captured.log));
    // rfind with position 0 checks that the log text starts with this error.
    EXPECT_EQ(captured.text.str().rfind(" ERROR: Fail to extract the PFA number.", 0), 0u);
}

TEST(DisplayDevices, BindSendsTheNamedDriverAndLogsFailure)
{
    CRefPtr<CFakeDisplayDeviceManager> manager(new CFakeDisplayDeviceManager);
    manager->AddPciDevice("0000:01:00.0", 0x7E2B, 0x1234, 0x030000, 1, 0, 0, "Korvan");
    CapturedLog captured;
    // Disabling leaves no driver bound; binding then attaches "korvan", and the manager records
    // Disable followed by Enable.
    ASSERT_TRUE(DisableDisplayDevice(*manager, "0000:01:00.0", &captured.log));
    EXPECT_EQ(manager->GetBoundDriver("0000:01:00.0"), std::nullopt);
    ASSERT_TRUE(BindDisplayDevice(*manager, "0000:01:00.0", "korvan", &captured.log));
    EXPECT_EQ(manager->GetBoundDriver("0000:01:00.0"), "korvan");
    ASSERT_EQ(manager->changes.size(), 2u);
    EXPECT_EQ(manager->changes[0].change, EDeviceStateChange::Disable);
    EXPECT_EQ(manager->changes[1].change, EDeviceStateChange::Enable);

    // Makes the fake refuse the state change with code 5, which Bind reports by returning false
    // and logging the code.
    manager->devices[0].changeError = 5;
    captured.text.str("");
    EXPECT_FALSE(BindDisplayDevice(*manager, "0000:01:00.0", "korvan", &captured.log));
    EXPECT_EQ(captured.text.str(), "\n Warning: Unable to change device state, error code = 5\n");
}
