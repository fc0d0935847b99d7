/*
 * Checks the process-wide operating-system layer against the fake platform services. The layer is
 * one object per process, and it starts ignoring console breaks when it is made. Its delays,
 * timeout, key reads, beeps, power and reboot calls, system facts and display-device list all go
 * through the fakes. Each fixture builds a CFakePlatform before it fetches the layer, so the
 * layer's calls land in that instance's recorders. The last test installs an empty service set. It
 * expects absent services to be skipped quietly, except for the clock: a missing clock throws a
 * logic error.
 */
#include "core/CrossPlatform.h"
#include "core/Singleton.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/FakePlatform.h"

namespace
{
struct CrossPlatformFixture : ::testing::Test
{
    CFakePlatform fakes;
    // Declared after fakes, and members are built in declaration order, so the fake services
    // already exist when GetCrossPlatform runs in this initializer.
    ICrossPlatform* os = GetCrossPlatform();
};
} // namespace

// The breaks stay swallowed after the layer goes: the teardown that follows
// it is still part of the run, and the process's handling ends with it.
TEST_F(CrossPlatformFixture, OneObjectPerProcessThatSwallowsBreaksUntilTheProcessEnds)
{
    EXPECT_EQ(GetCrossPlatform(), os);
    EXPECT_TRUE(fakes.breaks->ignoring);
    EXPECT_EQ(fakes.breaks->ignoreCount, 1);

    // Release must swallow a failing console restore rather than throw out of ReleaseSingletons,
    // and the restore is still counted exactly once.
    fakes.console->restoreFails = true;
    EXPECT_NO_THROW(ReleaseSingletons());
    fakes.console->restoreFails = false;
    EXPECT_EQ(fakes.console->restoreCount, 1);
    EXPECT_TRUE(fakes.breaks->ignoring);
    // A new one is made on the next request.
    EXPECT_NE(GetCrossPlatform(), nullptr);
    // The count rises to 2 because the newly made object starts ignoring breaks again. The earlier
    // ignoring was never undone in between.
    EXPECT_EQ(fakes.breaks->ignoreCount, 2);
}

TEST_F(CrossPlatformFixture, DelaysWaitOnTheClock)
{
    os->DelayMicroseconds(250);
    // A zero delay records no wait and leaves the clock at 250, so only one entry appears.
    os->DelayMicroseconds(0);
    EXPECT_EQ(fakes.clock->now, 250u);
    EXPECT_EQ(fakes.clock->waits, (std::vector<uint64_t>{250}));
}

TEST_F(CrossPlatformFixture, TimeoutCountsDownAndStaysExpired)
{
    EXPECT_EQ(os->GetTimeoutRemaining(), 0u); // none armed

    os->StartTimeout(1000);
    fakes.clock->now += 400;
    EXPECT_EQ(os->GetTimeoutRemaining(), 600u);
    fakes.clock->now += 600;
    EXPECT_EQ(os->GetTimeoutRemaining(), 0u);
    // Expired means disarmed, even if the clock were to read earlier again.
    fakes.clock->now -= 500;
    EXPECT_EQ(os->GetTimeoutRemaining(), 0u);

    // A second start replaces the first.
    os->StartTimeout(5000);
    os->StartTimeout(10);
    EXPECT_EQ(os->GetTimeoutRemaining(), 10u);

    // A deadline past the clock's range is held at its end.
    fakes.clock->now = UINT64_MAX - 5;
    // now plus 100 would pass UINT64_MAX. The deadline is held at UINT64_MAX instead, which leaves
    // exactly 5 remaining.
    os->StartTimeout(100);
    EXPECT_EQ(os->GetTimeoutRemaining(), 5u);
}

TEST_F(CrossPlatformFixture, KeysWithExtendedCodesAndEndOfInput)
{
    fakes.console->keys = {0, 0x48, 0xE0, 'y'};
    EXPECT_EQ(os->GetKey(), 0x48); // the second code of an extended key
    EXPECT_EQ(os->GetKey(), 0xE0); // only 0 leads
    EXPECT_EQ(os->GetKeyWithEcho(), 'y');
    EXPECT_EQ(os->GetKey(), kConsoleEndOfInput);
    // Four reads without echo: 0 and 0x48 for the first call, 0xE0 for the second, then the read
    // that hits end of input. The 'y' counts as the only echoed read.
    EXPECT_EQ(fakes.console->keysWithoutEcho, 4);
    EXPECT_EQ(fakes.console->keysWithEcho, 1);

    fakes.console->keys = {0}; // lead byte, then end of input
    EXPECT_EQ(os->GetKey(), kConsoleEndOfInput);
}

TEST_F(CrossPlatformFixture, BeepPlaysTheToneWaveformAndSkipsEmptyOnes)
{
    os->Beep(4000, 100);
    // A zero-length tone is skipped, so played holds only the first tone.
    os->Beep(4000, 0);
    ASSERT_EQ(fakes.tones->played.size(), 1u);
    // At 22050 samples a second, 100 gives 2205 samples, consistent with a duration in
    // milliseconds. The first sample is 128, the midpoint of an unsigned 8-bit range.
    EXPECT_EQ(fakes.tones->played[0].size(), 2205u);
    EXPECT_EQ(fakes.tones->played[0][0], 128);
    EXPECT_EQ(fakes.tones->rate, 22050u);
}

TEST_F(CrossPlatformFixture, PowerRebootAndSystemFactsComeFromTheServices)
{
    // AC offline but charging at 36 counts as sufficient, against the 35% named in the low-power
    // message.
    fakes.power->status = {PowerStatus::kAcOffline, PowerStatus::kBatteryCharging, 36};
    EXPECT_TRUE(os->IsPowerSufficient());
    // A status that cannot be read is treated as insufficient power.
    fakes.power->readable = false;
    EXPECT_FALSE(os->IsPowerSufficient());
    EXPECT_EQ(ICrossPlatform::GetLowPowerMessage(),
              "EEPROM updating prevented due to no AC power detected and battery level below 35%");

    os->Reboot();
    EXPECT_EQ(fakes.system->rebootCount, 1);
    fakes.system->rebootError = "Unable to reboot system.";
    EXPECT_THROW(os->Reboot(), std::runtime_error);

    fakes.system->errorTexts[2] = "No such file or directory";
    EXPECT_EQ(os->GetSystemErrorText(2), "No such file or directory");
    // Error code 0 yields empty text, not a lookup.
    EXPECT_EQ(os->GetSystemErrorText(0), "");
    fakes.system->wow64 = true;
    EXPECT_TRUE(os->IsWow64());
    EXPECT_EQ(os->GetWorkingDirectory(), "/work");
    fakes.system->stateDirectory = "/state";
    EXPECT_EQ(os->GetStateDirectory(), "/state");
    EXPECT_FALSE(os->GetKeyboardLight(0));
    EXPECT_EQ(os->GetReservedValue(), 0);
}

TEST_F(CrossPlatformFixture, DisplayDevicesAndDescriptionsFromTheDeviceList)
{
    fakes.devices->AddPciDevice("0000:00:02.0", 0x8086, 0x1111, 0x030000, 0, 2, 0, "Other VGA");
    fakes.devices->AddPciDevice("0000:01:00.0", 0x7E2B, 0x2B80, 0x030200, 1, 0, 0,
                                "Korvan 3D controller");
    // Only the 0x7E2B device is returned, out of the two display-class devices. Its ID text
    // carries a revision field as well as vendor and device.
    const std::vector<DisplayDeviceRecord> records = os->GetDisplayDevices(nullptr);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].deviceId, 0x2B80u);
    EXPECT_EQ(records[0].idText, "PCI\\VEN_7E2B&DEV_2B80&REV_A1");
    EXPECT_EQ(os->GetDeviceDescription(0x2B80, 0x7E2B, nullptr), "Korvan 3D controller");
    // Descriptions are found for any vendor in the device list, not only for devices
    // GetDisplayDevices returns.
    EXPECT_EQ(os->GetDeviceDescription(0x1111, 0x8086, nullptr), "Other VGA");

    // With the device list failing, both queries fall back to empty results instead of throwing.
    fakes.devices->listFails = true;
    EXPECT_TRUE(os->GetDisplayDevices(nullptr).empty());
    EXPECT_EQ(os->GetDeviceDescription(0x2B80, 0x7E2B, nullptr), "");
}

TEST(CrossPlatformWithoutServices, AbsentServicesAreSkippedButNoClockIsAnError)
{
    CFakePlatform fakes;
    // An empty PlatformServices replaces every fake service the constructor installed.
    fakes.Install(PlatformServices{});
    ICrossPlatform* os = GetCrossPlatform();
    EXPECT_EQ(os->GetKey(), kConsoleEndOfInput);
    std::string line = "old";
    // ReadLine clears the caller's string even when there is no input to read.
    EXPECT_FALSE(os->ReadLine(line));
    EXPECT_EQ(line, "");
    os->Beep(4000, 10);
    EXPECT_FALSE(os->IsPowerSufficient());
    EXPECT_THROW(os->Reboot(), std::runtime_error);
    EXPECT_TRUE(os->GetDisplayDevices(nullptr).empty());
    // Only the missing clock throws a logic_error. Every other absent service above gave a
    // fallback value or a runtime_error.
    EXPECT_THROW(os->DelayMicroseconds(1), std::logic_error);
}
