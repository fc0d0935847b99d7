// The EEPROM behind the PCI Express switch, driven through the switch device
// on a simulated switch with its 4 KiB EEPROM.

#include "core/Log.h"
#include "eeprom/IEEPROM.h"
#include "hw/IRomviseDriver.h"
#include "hw/catalogue/AdapterCatalogue.h"
#include "hw/device/DeviceBridgePLX8747Impl.h"
#include "sim/SimPlxSwitch.h"
#include "testkit/CapturedOutput.h"
#include "testkit/ErrorOf.h"
#include "testkit/machine/SimHardware.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <sstream>

namespace
{
// Memory address given to BAR 0 of the simulated switch function.
constexpr uint32_t kBar = 0xD0000000;
// Size in bytes of the EEPROM behind the switch; Contents and Pattern both span exactly this many
// bytes.
constexpr uint32_t kSwitchPartSize = 0x1000;

class EEPROMSwitchTest : public ::testing::Test
{
protected:
    // Builds the simulated switch at bus 0, device 1, function 0, the same location the accessor
    // below opens; stuckBusy is false except in EEPROMSwitchStuckTest.
    explicit EEPROMSwitchTest(bool stuckBusy = false)
    {
        CSimPciFunction& function = scope.Machine().AddFunction(0, 1, 0);
        // Class code 0x060400 is a PCI-to-PCI bridge, which matches the MakeBridge call that
        // follows.
        function.SetIds(kPlxVendorId, 0x8747, 0x060400, 0xCA);
        function.MakeBridge(0, 1, 2);
        // Sets the memory-space and bus-master bits of the command register so accesses through
        // BAR 0 reach the model.
        function.Store(0x04, 2, 0x6);
        function.SetBar(0, SimBar{0x20000, ESimBarKind::Memory32, false, kBar});
        SimPlxConfig config;
        config.busyPolls = 0;
        config.stuckBusy = stuckBusy;
        auto model = std::make_shared<CSimPlxSwitch>("plx", function, config);
        // The machine keeps the shared model alive after AddDevice, so this raw pointer stays
        // valid for the test's lifetime.
        plx = model.get();
        scope.Machine().AddDevice(model);
        device = IDevice::Create(CreatePCIDeviceAccessor(GetRomviseDriver(), 0, 0, 1, 0, -1, 0, 0),
                                 kDeviceKindPLX8747);
        // Sends every log tier into logText so tests can search the driver's log output.
        log.AddSink(&logText, LogTier::Lowest, LogTier::Highest);
    }

    CRefPtr<IEEPROM> OpenIdentified()
    {
        CRefPtr<IEEPROM> eeprom =
            CreateEEPROM(GetConsole(), device, device->GetROMType(true), 3, false, false);
        // Identification is only checked here, so a failure is reported but the test still gets
        // the EEPROM object back.
        EXPECT_TRUE(eeprom->Identify(GetEEPROMDatabase(), log));
        return eeprom;
    }

    // Reads the simulated part directly rather than through the driver, so the check does not
    // depend on the code under test.
    std::vector<uint8_t> Contents() { return plx->Eeprom().Read(0, kSwitchPartSize); }

    // Write enable, then the status register's block-protect bits (BP1 0x08,
    // BP0 0x04) written to the part.
    void ProtectBlocks(uint32_t protectBits)
    {
        // The bits go into the data register ahead of both control writes, so the second write has
        // the value ready to store to the part.
        device->Write32(CDeviceBridgePLX8747Impl::kRegisterEEPROMData, protectBits);
        device->WriteROMControl(6u << 13 | 1u << 18);
        device->WriteROMControl(1u << 13 | 1u << 18);
    }

    // The pattern is fixed for each seed, so calling Pattern(6) twice gives the same bytes, as the
    // odd-count test relies on.
    static std::vector<uint8_t> Pattern(uint32_t seed)
    {
        std::mt19937 random(seed);
        std::vector<uint8_t> bytes(kSwitchPartSize);
        for (uint8_t& byte : bytes)
        {
            byte = static_cast<uint8_t>(random());
        }
        // 0x5A is the signature value named in the signature error; tests that need a missing
        // signature clear this byte afterwards.
        bytes[0] = 0x5A;
        return bytes;
    }

    static CRefPtr<IROMImage> ImageOf(const std::vector<uint8_t>& bytes)
    {
        // The image type must match the bridge's ROM type for WriteImage to accept the image.
        CRefPtr<IROMImage> image = IROMImage::Create(kROMImageBridgePLX8747);
        image->WriteBlock(bytes.data(), 0, static_cast<uint32_t>(bytes.size()));
        return image;
    }

    CSimHardwareScope scope{MakeMachineWithMcfg()};
    CSimPlxSwitch* plx = nullptr;
    CRefPtr<IDevice> device;
    std::ostringstream logText;
    CLog log;
};
// A controller that, once a command started, stays busy and ignores writes.
class EEPROMSwitchStuckTest : public EEPROMSwitchTest
{
protected:
    EEPROMSwitchStuckTest() : EEPROMSwitchTest(true) {}
};
} // namespace

TEST_F(EEPROMSwitchTest, IsAlwaysTheCataloguePartWithoutAskingForIds)
{
    CRefPtr<IEEPROM> eeprom = OpenIdentified();
    std::ostringstream text;
    eeprom->Describe(text);
    EXPECT_EQ(text.str(), "EEPROM ID (47,8747) : uChip 25AA320A 1.8-5.5V 4Kx8S, page");
}

TEST_F(EEPROMSwitchTest, WriteProgramsEveryDifferingPageIncludingPagesThatBecomeBlank)
{
    const std::vector<uint8_t> before = Pattern(1);
    plx->Eeprom().Write(0, before);
    std::vector<uint8_t> wanted = Pattern(2);
    // 0x60 bytes at 0x200 cover three 32-byte pages, which the write must still program to all
    // 0xFF.
    std::fill(wanted.begin() + 0x200, wanted.begin() + 0x260, 0xFF); // three blank pages
    // Copies page 0x800 from the old contents so that this one page already matches and should be
    // skipped.
    std::copy(before.begin() + 0x800, before.begin() + 0x820, wanted.begin() + 0x800);
    CRefPtr<IROMImage> image = ImageOf(wanted);
    CRefPtr<IEEPROM> eeprom = OpenIdentified();

    EXPECT_EQ(eeprom->WriteImage(nullptr, 0, image.get(), 0, kSwitchPartSize, true, true, log), kSwitchPartSize);
    EXPECT_EQ(Contents(), wanted);
    // Page 0x800 was already right and is left alone.
    EXPECT_EQ(logText.str().find("Start: 0x00000800\nCount: 32"), std::string::npos);
}

TEST_F(EEPROMSwitchTest, MissingSignatureIsSetWithoutTouchingTheRestOfItsDword)
{
    std::vector<uint8_t> before = Pattern(3);
    before[0] = 0x00;
    plx->Eeprom().Write(0, before);
    std::vector<uint8_t> wanted = before;
    // Only the range 0x100..0x11F is written, and this changed byte falls inside it.
    wanted[0x105] = 0x11;
    CRefPtr<IROMImage> image = ImageOf(wanted);
    CRefPtr<IEEPROM> eeprom = OpenIdentified();

    testkit::CCapturedOutput consoleOut;
    eeprom->WriteImage(nullptr, 0x100, image.get(), 0x100, 0x20, true, true, log);
    EXPECT_EQ(consoleOut.Take(), "Writing valid signature\n");
    // Byte 0 gets the signature while bytes 1 to 3 keep their old pattern values.
    wanted[0] = 0x5A;
    EXPECT_EQ(Contents(), wanted);
}

TEST_F(EEPROMSwitchTest, SignatureThatCannotBeWrittenIsAnError)
{
    std::vector<uint8_t> before = Pattern(4);
    before[0] = 0x00;
    plx->Eeprom().Write(0, before);
    // BP1 and BP0 together, 0x08 | 0x04, protect the whole array, including byte 0.
    ProtectBlocks(0x0C); // all of the array
    std::vector<uint8_t> wanted = before;
    // Flipping a byte makes at least one page differ, so the write is attempted and reaches the
    // signature step.
    wanted[0x105] ^= 0xFF;
    CRefPtr<IROMImage> image = ImageOf(wanted);
    CRefPtr<IEEPROM> eeprom = OpenIdentified();

    testkit::CCapturedOutput consoleOut;
    std::string error = "no error";
    try
    {
        eeprom->WriteImage(nullptr, 0, image.get(), 0, kSwitchPartSize, true, true, log);
    }
    catch (const std::exception& caught)
    {
        error = caught.what();
    }
    consoleOut.Take();
    EXPECT_EQ(error, "Unable to write the EEPROM signature 0x5A");
    // The protected part is left unchanged, with its cleared signature still in place.
    EXPECT_EQ(Contents(), before);
}

TEST_F(EEPROMSwitchTest, EraseAndReadImageCoverTheWholePart)
{
    const std::vector<uint8_t> before = Pattern(5);
    plx->Eeprom().Write(0, before);
    CRefPtr<IEEPROM> eeprom = OpenIdentified();
    CRefPtr<IROMImage> image = eeprom->ReadImage(nullptr, 0x10000, log);
    EXPECT_EQ(image->GetImageType(), kROMImageBridgePLX8747);
    EXPECT_EQ(image->GetLoadedSize(), kSwitchPartSize);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), image->GetBuffer()));

    const uint64_t writesBefore = scope.Machine().Counters().Get("plx eeprom writes");
    eeprom->EraseChip(nullptr, log);
    // Erase writes one dword per four bytes, so a 4096-byte part takes 1024 writes.
    EXPECT_EQ(scope.Machine().Counters().Get("plx eeprom writes") - writesBefore, kSwitchPartSize / 4);
    EXPECT_EQ(Contents(), std::vector<uint8_t>(kSwitchPartSize, 0xFF));
}

TEST_F(EEPROMSwitchTest, ReadOfAnOddCountStaysInsideTheDestination)
{
    plx->Eeprom().Write(0, Pattern(6));
    CRefPtr<IEEPROM> eeprom = OpenIdentified();
    CRefPtr<IROMImage> image = IROMImage::Create(kROMImageBridgePLX8747);
    // Sentinel just past the requested range; it survives only if the 7-byte read is not rounded
    // up to a full dword.
    image->SetByte(7, 0x77);
    EXPECT_EQ(eeprom->Read(nullptr, 0, 7, 0, image.get(), log), 7u);
    EXPECT_EQ(image->GetByte(6), Pattern(6)[6]);
    EXPECT_EQ(image->GetByte(7), 0x77);
}

TEST_F(EEPROMSwitchTest, PageThatNeverReadsBackTimesOutAfterTheRetries)
{
    const std::vector<uint8_t> before = Pattern(7);
    plx->Eeprom().Write(0, before);
    // BP0 alone protects 0xC00..0xFFF, so the page at 0xC00 never reads back as written.
    ProtectBlocks(0x04); // the upper quarter
    std::vector<uint8_t> wanted = before;
    // 0xC1F lies in the 32-byte page that starts at 0xC00, the offset named in the expected error.
    wanted[0xC1F] ^= 0xFF;
    CRefPtr<IROMImage> image = ImageOf(wanted);
    CRefPtr<IEEPROM> eeprom = OpenIdentified();

    std::string error = "no error";
    try
    {
        eeprom->WriteImage(nullptr, 0, image.get(), 0, kSwitchPartSize, true, true, log);
    }
    catch (const std::runtime_error& caught)
    {
        error = caught.what();
    }
    EXPECT_EQ(error,
              "Exceeded maximum wait time to program a single page (200 ms) at offset 0x00C00");
    const std::string text = logText.str();
    size_t timeouts = 0;
    for (size_t at = text.find("iCount exceeds MAX_LOOP."); at != std::string::npos;
         at = text.find("iCount exceeds MAX_LOOP.", at + 1))
    {
        ++timeouts;
    }
    // Each attempt on the page logs one loop timeout, so three entries mean three tries before the
    // error is thrown.
    EXPECT_EQ(timeouts, 3u);
    EXPECT_EQ(Contents(), before);
}

TEST_F(EEPROMSwitchTest, ProtectionSetsTheLockBitsOfTheControlRegister)
{
    CRefPtr<IEEPROM> eeprom = OpenIdentified();
    // Lock: bits 31, 27 and 26 set and bit 25 clear; unlock: the reverse.
    eeprom->SetProtection(true, log);
    // Mask 0x8E000000 keeps only bits 31, 27, 26 and 25 of the last value written to the control
    // register.
    EXPECT_EQ(plx->ControlWrites().back() & 0x8E000000, 0x8C000000u);
    eeprom->SetProtection(false, log);
    EXPECT_EQ(plx->ControlWrites().back() & 0x8E000000, 0x02000000u);
}

TEST_F(EEPROMSwitchStuckTest, ProtectionThatDoesNotReachTheControlRegisterIsAnError)
{
    CRefPtr<IEEPROM> eeprom = OpenIdentified();
    // On the stuck controller this read leaves it busy, so the control writes made by
    // SetProtection have no effect.
    device->WriteROMControl(3u << 13 | 1u << 18); // a read that never ends
    for (const bool lock : {true, false})
    {
        EXPECT_EQ(testkit::ErrorOf([&] { eeprom->SetProtection(lock, log); }),
                  "Error: set EEPROM protection function failed")
            << lock;
    }
}
