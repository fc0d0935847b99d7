#include "FlashRig.h"
#include "core/CrossPlatform.h"
#include "core/TextHelpers.h"
#include "eeprom/IEEPROM.h"
#include "testkit/ErrorOf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

using testkit::ErrorOf;

namespace
{
// MX25L512: 64 KiB, 256-byte pages, 4 KiB erase blocks, protect mask 0x0C.
constexpr uint8_t kMx = 0xC2;
constexpr uint16_t kMx25l512 = 0x2010;
constexpr uint32_t kSerialPartSize = 0x10000;
constexpr uint32_t kBlock = 0x1000;

std::string Describe(IEEPROM& eeprom)
{
    std::ostringstream text;
    eeprom.Describe(text);
    return text.str();
}

// An adapter whose display driver the operating-system layer manages.
class CManagedAdapter : public CReferenceCountImpl, public IAdapterContext
{
public:
    ROMVISE_REFCOUNT_FORWARD
    uint32_t GetDeviceKind() override { return 8; }
    uint8_t GetBusNumber() override { return 1; }
    uint8_t GetDeviceNumber() override { return 0; }
    bool IsDisplayAttached() override { return true; }
};

// Counts the display-driver restores that reach the operating-system layer: a
// restore on a managed active adapter hands it to the layer's hook, which
// counts, then clears it, so only the first restore is counted.
class CRestoreCountingHook : public CReferenceCountImpl, public IDisplayDriverHook
{
public:
    ROMVISE_REFCOUNT_FORWARD
    void LoadPreOSApp(CRefPtr<IAdapterContext>, CRefPtr<IReferenceCount>, CRefPtr<IReferenceCount>,
                      CLog* log) override
    {
        ++count;
        lastLog = log;
    }
    void ResetDriverState() override {}

    int count = 0;
    CLog* lastLog = nullptr;
};

struct RestoreCounter
{
    RestoreCounter() : hook(new CRestoreCountingHook)
    {
        GetCrossPlatform()->SetActiveAdapter(CRefPtr<IAdapterContext>(new CManagedAdapter));
        GetCrossPlatform()->SetDisplayDriverHook(CRefPtr<IDisplayDriverHook>(hook.get()));
    }
    ~RestoreCounter()
    {
        GetCrossPlatform()->SetDisplayDriverHook(nullptr);
        GetCrossPlatform()->SetActiveAdapter(nullptr);
    }
    int Count() const { return hook->count; }
    CLog* LastLog() const { return hook->lastLog; }

    CRefPtr<CRestoreCountingHook> hook;
};
} // namespace

// ---- identification ---------------------------------------------------------

// The frames the identification sends, by opcode: the release from deep
// power-down (0xAB alone) and the JEDEC read always; the older ID commands
// only after a JEDEC answer that names no part, and then the JEDEC read once
// more.
struct IdentifyCase
{
    uint8_t manufacturer;
    uint16_t device;
    std::map<uint8_t, uint64_t> frames;
};

// The part's ids name the case; the case's bytes would show addresses that
// change from run to run.
std::string CaseName(const IdentifyCase& c)
{
    return "Maker" + ToHex(c.manufacturer, 2) + "Device" + ToHex(c.device, 4);
}

void PrintTo(const IdentifyCase& c, std::ostream* out)
{
    *out << CaseName(c);
}

class EEPROMIdentifyTest : public ::testing::TestWithParam<IdentifyCase>
{
};

TEST_P(EEPROMIdentifyTest, FindsThePartByTheCommandItsMakerAnswers)
{
    const IdentifyCase& wanted = GetParam();
    FlashRig flash(wanted.manufacturer, wanted.device);
    CRefPtr<IEEPROM> eeprom = flash.Open();
    ASSERT_TRUE(eeprom->Identify(GetEEPROMDatabase(), flash.log));
    EXPECT_EQ(eeprom->GetType().ManufacturerID, wanted.manufacturer);
    EXPECT_EQ(eeprom->GetType().DeviceID, wanted.device);
    for (const auto& [opcode, count] : wanted.frames)
    {
        EXPECT_EQ(flash.chip->CommandCount(opcode), count) << std::hex << int{opcode};
    }
    EXPECT_EQ(flash.ControlRegister() & 1u, 0u);
}

INSTANTIATE_TEST_SUITE_P(Parts, EEPROMIdentifyTest,
                         ::testing::Values(
                             // JEDEC answer found at once.
                             IdentifyCase{0xEF, 0x3013, {{0xAB, 1}, {0x9F, 1}, {0x90, 0}, {0x15, 0}}},
                             // JEDEC answer beginning with the continuation code.
                             IdentifyCase{0x7F, 0x9D7D, {{0xAB, 1}, {0x9F, 1}, {0x90, 0}, {0x15, 0}}},
                             // SST's 0x90 answer: the Atmel and ST steps are skipped.
                             IdentifyCase{0xBF, 0x0049, {{0xAB, 1}, {0x9F, 2}, {0x90, 1}, {0x15, 0}}},
                             // Atmel and Tenx answer 0x15; no signature read.
                             IdentifyCase{0x1F, 0x0065, {{0xAB, 1}, {0x9F, 2}, {0x90, 1}, {0x15, 1}}},
                             IdentifyCase{0x5E, 0x0001, {{0xAB, 1}, {0x9F, 2}, {0x90, 1}, {0x15, 1}}},
                             // The signature read: PMC answers its manufacturer first; ST only
                             // its device byte.
                             IdentifyCase{0x9D, 0x007B, {{0xAB, 2}, {0x9F, 2}, {0x90, 1}, {0x15, 1}}},
                             IdentifyCase{0x20, 0x0010, {{0xAB, 2}, {0x9F, 2}, {0x90, 1}, {0x15, 1}}}),
                         [](const ::testing::TestParamInfo<IdentifyCase>& info)
                         { return CaseName(info.param); });

TEST(EEPROMIdentify, UnknownPartIsDescribedWithItsReportedIdsAndCannotBeErased)
{
    FlashRig flash(kMx, kMx25l512);
    for (uint8_t opcode : {0x9F, 0x90, 0x15, 0xAB})
    {
        flash.chip->SetIdAnswer(opcode, {0xFF});
    }
    CRefPtr<IEEPROM> eeprom = flash.Open();
    EXPECT_FALSE(eeprom->Identify(GetEEPROMDatabase(), flash.log));
    // A failed identification is not repeated.
    EXPECT_FALSE(eeprom->Identify(GetEEPROMDatabase(), flash.log));
    EXPECT_EQ(flash.chip->CommandCount(0x9F), 2u) << "before and after the older ID commands";
    EXPECT_EQ(Describe(*eeprom), "EEPROM ID (20,00FF) : Unknown");
    EXPECT_EQ(ErrorOf([&] { eeprom->ErasePages(nullptr, 0, kBlock, false, flash.log); }),
              "Display adapter's EEPROM does not support block erase");
    EXPECT_EQ(ErrorOf([&] { eeprom->EraseChip(nullptr, flash.log); }),
              "Cannot program unknown EEPROM type");
}

TEST(EEPROMIdentify, EndlessContinuationCodesEndTheProductIdRead)
{
    FlashRig flash(kMx, kMx25l512);
    flash.chip->SetIdAnswer(0x9F, {0xFF});
    flash.chip->SetIdAnswer(0x90, {0xFF});
    flash.chip->SetIdAnswer(0x15, {0x7F});
    flash.chip->SetIdAnswer(0xAB, {0x10});
    CRefPtr<IEEPROM> eeprom = flash.Open();
    // The ST step still runs and finds 20/0010.
    EXPECT_TRUE(eeprom->Identify(GetEEPROMDatabase(), flash.log));
    EXPECT_EQ(eeprom->GetType().PartName, "M25P10");
    EXPECT_NE(flash.logText.str().find("Continued Manufacturer Code (Atmel): 7F"),
              std::string::npos);
}

// Another program left the part in deep power-down, where it ignores every
// command but its release (0xAB). Woken before the JEDEC read, each part is
// identified as itself (the M25P10-A wakes slowest), not as the older part
// its signature read names, and the log is the one of an awake part.
TEST(EEPROMIdentify, APartLeftInDeepPowerDownIsWokenAndIdentifiedAsItself)
{
    struct Case
    {
        uint8_t manufacturer;
        uint16_t device;
        const char* name;
    };
    for (const Case& c : {Case{0xEF, 0x3011, "W25X10A"}, Case{0xC2, 0x2010, "MX25L512"},
                          Case{0x20, 0x2011, "M25P10-A"}, Case{0xBF, 0x2658, "SST26WF080B"}})
    {
        SCOPED_TRACE(c.name);
        FlashRig awake(c.manufacturer, c.device);
        awake.OpenIdentified();
        FlashRig asleep(c.manufacturer, c.device);
        FlashRig::SendFrames(*asleep.chip, {{0xB9}});
        ASSERT_TRUE(asleep.chip->InDeepPowerDown());

        CRefPtr<IEEPROM> eeprom = asleep.Open();
        ASSERT_TRUE(eeprom->Identify(GetEEPROMDatabase(), asleep.log));
        EXPECT_EQ(eeprom->GetType().PartName, std::string(c.name));
        EXPECT_EQ(asleep.logText.str(), awake.logText.str());
        EXPECT_FALSE(asleep.chip->InDeepPowerDown());
    }
}

// A part still waking when the JEDEC read comes hears only the later, older
// ID commands, and its signature names an older part (a W25X10's is the
// M25P10's): the JEDEC read after them names the part.
TEST(EEPROMIdentify, APartStillWakingAtTheJedecReadIsNamedByItsJedecIdAfterwards)
{
    FlashRig flash(0xEF, 0x3011);
    flash.chip->Timing().wakeFromDeepPowerDown = 45;
    FlashRig::SendFrames(*flash.chip, {{0xB9}});
    CRefPtr<IEEPROM> eeprom = flash.Open();
    ASSERT_TRUE(eeprom->Identify(GetEEPROMDatabase(), flash.log));
    EXPECT_EQ(eeprom->GetType().PartName, "W25X10A");
    const std::string log = flash.logText.str();
    const size_t signature = log.find("Reported Device Code (ST): 10");
    ASSERT_NE(signature, std::string::npos) << "the signature read was heard: " << log;
    EXPECT_NE(log.find("Reported Device Code (JEDEC): 3011", signature), std::string::npos)
        << log;
}

TEST(EEPROMIdentify, DescribeShowsThePart)
{
    FlashRig flash(kMx, kMx25l512);
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
    EXPECT_EQ(Describe(*eeprom), "EEPROM ID (C2,2010) : MX MX25L512 2.7-3.6V 512Kx1S, page");
}

// ---- writing ---------------------------------------------------------------------

TEST(EEPROMErase, PageRequestsThatAreNotWholeBlocksOfThePartAreRefused)
{
    // A case with fromEnd counts its address back from the end of the part.
    struct Case
    {
        uint32_t address;
        bool fromEnd;
        uint32_t count;
        const char* error;
    };
    const Case cases[] = {
        {0, false, kBlock / 2, "Can only erase full pages"},
        {kBlock / 2, false, kBlock, "Can only erase pages starting on a page boundry"},
        {kBlock, true, 2 * kBlock, "Can only erase pages within the identified device's size"},
        // The end lies past 4 GiB: refused, not wrapped round to the start.
        {0xFFFFF000, false, 2 * kBlock, "Can only erase pages within the identified device's size"},
    };
    // The standard serial driver restores the display driver before the
    // error; the SST driver never does.
    struct Driver
    {
        uint8_t manufacturer;
        uint16_t device;
        ESimSpiFlavour flavour;
        uint32_t romType;
        uint32_t size;
        int restores;
    };
    for (const Driver& driver : {Driver{kMx, kMx25l512, ESimSpiFlavour::Standard, 1, kSerialPartSize, 1},
                                 Driver{0xBF, 0x0049, ESimSpiFlavour::SST, 2, 0x20000, 0}})
    {
        FlashRig flash(driver.manufacturer, driver.device, driver.flavour);
        CRefPtr<IEEPROM> eeprom = flash.OpenIdentified(driver.romType);
        for (const Case& c : cases)
        {
            const uint32_t address = c.fromEnd ? driver.size - c.address : c.address;
            RestoreCounter restores;
            EXPECT_EQ(
                ErrorOf([&] { eeprom->ErasePages(nullptr, address, c.count, false, flash.log); }),
                c.error)
                << std::hex << address;
            EXPECT_EQ(restores.Count(), driver.restores) << std::hex << address;
        }
        EXPECT_TRUE(flash.chip->Erases().empty());
    }
}

// A part that ignores Write Enable would ignore the erase as well: the driver
// reads the latch back and stops before the erase command, instead of
// waiting out an erase that never ran and failing later at the verify.
TEST(EEPROMErase, WriteEnableThatDoesNotTakeStopsTheEraseBeforeItsCommand)
{
    struct Case
    {
        const char* name;
        uint8_t eraseOpcode; // MX25L512's row: chip erase 0xC7, block erase 0x20
        std::function<void(IEEPROM&, CLog&)> erase;
        const char* error;
    };
    const Case cases[] = {
        {"chip", 0xC7, [](IEEPROM& eeprom, CLog& log) { eeprom.EraseChip(nullptr, log); },
         "Write enable not accepted, unable to erase EEPROM."},
        {"pages", 0x20,
         [](IEEPROM& eeprom, CLog& log)
         { eeprom.ErasePages(nullptr, kBlock, 2 * kBlock, false, log); },
         "Write enable not accepted, unable to erase EEPROM pages."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FlashRig flash(kMx, kMx25l512);
        const std::vector<uint8_t> before = RandomBytes(kSerialPartSize, 5);
        flash.Fill(before);
        flash.chip->Faults().loseWriteEnable = true;
        CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
        RestoreCounter restores;
        EXPECT_EQ(ErrorOf([&] { c.erase(*eeprom, flash.log); }), c.error);
        EXPECT_EQ(flash.chip->CommandCount(c.eraseOpcode), 0u);
        EXPECT_EQ(restores.Count(), 1);
        EXPECT_EQ(flash.ControlRegister() & 1u, 0u);
        EXPECT_EQ(flash.Bytes(), before);
    }
}

TEST(EEPROMWrite, WholeImageIsErasedProgrammedAndVerified)
{
    FlashRig flash(kMx, kMx25l512);
    flash.Fill(RandomBytes(kSerialPartSize, 1));
    const std::vector<uint8_t> wanted = RandomBytes(kSerialPartSize, 2);
    CRefPtr<IROMImage> image = ImageOf(wanted);
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();

    EXPECT_EQ(eeprom->WriteImage(nullptr, 0, image.get(), 0, kSerialPartSize, true, true, flash.log), kSerialPartSize);
    EXPECT_EQ(flash.Bytes(), wanted);
    EXPECT_EQ(flash.chip->Erases().size(), kSerialPartSize / kBlock);
    EXPECT_EQ(flash.chip->Programs().size(), kSerialPartSize / 256);
    EXPECT_EQ(flash.ControlRegister() & 1u, 0u);
}

TEST(EEPROMWrite, IdenticalImageNeitherErasesNorPrograms)
{
    FlashRig flash(kMx, kMx25l512);
    const std::vector<uint8_t> bytes = RandomBytes(kSerialPartSize, 3);
    flash.Fill(bytes);
    CRefPtr<IROMImage> image = ImageOf(bytes);
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();

    EXPECT_EQ(eeprom->WriteImage(nullptr, 0, image.get(), 0, kSerialPartSize, true, true, flash.log), kSerialPartSize);
    EXPECT_TRUE(flash.chip->Erases().empty());
    EXPECT_TRUE(flash.chip->Programs().empty());
}

TEST(EEPROMWrite, OneDifferingBlockIsTheOnlyOneErasedAndProgrammed)
{
    FlashRig flash(kMx, kMx25l512);
    const std::vector<uint8_t> bytes = RandomBytes(kSerialPartSize, 4);
    flash.Fill(bytes);
    std::vector<uint8_t> wanted = bytes;
    wanted[3 * kBlock + 10] = static_cast<uint8_t>(~wanted[3 * kBlock + 10]);
    CRefPtr<IROMImage> image = ImageOf(wanted);
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();

    eeprom->WriteImage(nullptr, 0, image.get(), 0, kSerialPartSize, true, true, flash.log);
    EXPECT_EQ(flash.Bytes(), wanted);
    EXPECT_EQ(flash.chip->Erases(), (std::vector<SimFlashOperation>{{3 * kBlock, kBlock}}));
    ASSERT_EQ(flash.chip->Programs().size(), kBlock / 256);
    for (const SimFlashOperation& program : flash.chip->Programs())
    {
        EXPECT_EQ(program.address / kBlock, 3u);
    }
}

TEST(EEPROMWrite, PagesNeedingOnlyClearedBitsAreProgrammedWithoutErase)
{
    FlashRig flash(kMx, kMx25l512);
    std::vector<uint8_t> bytes(kSerialPartSize, 0xFF);
    flash.Fill(bytes);
    bytes[0x2345] = 0x12;
    CRefPtr<IROMImage> image = ImageOf(bytes);
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();

    eeprom->WriteImage(nullptr, 0, image.get(), 0, kSerialPartSize, true, true, flash.log);
    EXPECT_EQ(flash.Bytes(), bytes);
    EXPECT_TRUE(flash.chip->Erases().empty());
    EXPECT_EQ(flash.chip->Programs(), (std::vector<SimFlashOperation>{{0x2300, 256}}));
}

TEST(EEPROMWrite, WriteEndingInsideAnErasedBlockKeepsTheRestOfThatBlock)
{
    FlashRig flash(kMx, kMx25l512);
    const std::vector<uint8_t> before = RandomBytes(kSerialPartSize, 5);
    flash.Fill(before);
    const std::vector<uint8_t> image = RandomBytes(kSerialPartSize, 6);
    CRefPtr<IROMImage> newImage = ImageOf(image);
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();

    // Writes block 0 whole and the first 0x164 bytes of block 1.
    const uint32_t count = kBlock + 0x164;
    EXPECT_EQ(eeprom->WriteImage(nullptr, 0, newImage.get(), 0, count, true, true, flash.log),
              count);
    std::vector<uint8_t> wanted = before;
    std::copy_n(image.begin(), count, wanted.begin());
    EXPECT_EQ(flash.Bytes(), wanted);
    EXPECT_EQ(flash.chip->Erases().size(), 2u);
}

TEST(EEPROMWrite, FailedPageAfterAnEraseStillPutsBackTheRestOfTheBlock)
{
    FlashRig flash(kMx, kMx25l512);
    const std::vector<uint8_t> before = RandomBytes(kSerialPartSize, 7);
    flash.Fill(before);
    std::vector<uint8_t> image = RandomBytes(kSerialPartSize, 8);
    image[0x105] = static_cast<uint8_t>(before[0x105] | 0x01); // needs the stuck bit
    flash.chip->Faults().stuckBits[0x105] = {0x01, 0x00};
    CRefPtr<IROMImage> newImage = ImageOf(image);
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified(1, 3);

    EXPECT_EQ(ErrorOf(
                  [&]
                  { eeprom->WriteImage(nullptr, 0, newImage.get(), 0, 0x164, true, true, flash.log); }),
              "Mismatch in 100 byte page-mode programming");
    const std::vector<uint8_t> after = flash.Bytes();
    // Everything past the written range, in the erased block and beyond, is as it was.
    EXPECT_TRUE(std::equal(after.begin() + 0x164, after.end(), before.begin() + 0x164));
    // The page written before the failure holds the new bytes.
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 0x100, image.begin()));
}

TEST(EEPROMWrite, UnalignedStartNeedingAnEraseIsRefusedBeforeAnythingIsErased)
{
    FlashRig flash(kMx, kMx25l512);
    flash.Fill(std::vector<uint8_t>(kSerialPartSize, 0x00));
    CRefPtr<IROMImage> image = ImageOf(std::vector<uint8_t>(kSerialPartSize, 0xA5));
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();

    EXPECT_EQ(
        ErrorOf(
            [&]
            { eeprom->WriteImage(nullptr, 0x100, image.get(), 0, 0x200, true, true, flash.log); }),
        "Cannot erase unaligned block");
    EXPECT_TRUE(flash.chip->Erases().empty());
}

TEST(EEPROMWrite, StuckBitEndsInTheMismatchErrorAfterTheRetries)
{
    FlashRig flash(kMx, kMx25l512);
    flash.chip->Faults().stuckBits[0x105] = {0x01, 0x00};
    RestoreCounter restores;
    CRefPtr<IROMImage> image = ImageOf(std::vector<uint8_t>(0x1000, 0xFF));
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified(1, 3);
    flash.contents->Fill(0x100, 8, 0x00);

    EXPECT_EQ(
        ErrorOf([&]
                { eeprom->WriteImage(nullptr, 0, image.get(), 0, 0x1000, true, true, flash.log); }),
        "Mismatch in 256 byte page-mode programming");
    EXPECT_EQ(flash.chip->CommandCount(0x02), 3u + 1u); // page 0, then page 1 three times
    EXPECT_EQ(restores.Count(), 1);
    EXPECT_EQ(restores.LastLog(), &flash.log);
    EXPECT_NE(flash.logText.str().find("Byte: 0x00000105"), std::string::npos);
    EXPECT_EQ(flash.ControlRegister() & 1u, 0u);
}

TEST(EEPROMWrite, ZeroRetriesStillProgramsAndChecksThePage)
{
    // A bit the page needs is stuck at 0: the one attempt is programmed,
    // checked, and fails.
    FlashRig flash(kMx, kMx25l512);
    flash.chip->Faults().stuckBits[0x05] = {0x02, 0x00};
    std::vector<uint8_t> bytes(256, 0x5A);
    CRefPtr<IROMImage> image = ImageOf(bytes);
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified(1, 0);
    EXPECT_EQ(
        ErrorOf([&]
                { eeprom->WriteImage(nullptr, 0, image.get(), 0, 256, true, true, flash.log); }),
        "Mismatch in 256 byte page-mode programming");
    EXPECT_EQ(flash.chip->CommandCount(0x02), 1u);
    bytes[0x05] = 0x58;
    EXPECT_EQ(flash.contents->Read(0, 256), bytes);
}

// ---- busy polling ----------------------------------------------------------------

TEST(EEPROMBusy, ReadyOnTheLastAllowedPollIsNotATimeout)
{
    for (const uint32_t busyReads : {999u, 1000u})
    {
        SCOPED_TRACE(busyReads);
        FlashRig flash(kMx, kMx25l512);
        flash.chip->Timing() = SimSpiFlashTiming{0, 0, 0, 0, 0, 0};
        flash.chip->Faults().extraBusyReads = busyReads;
        CRefPtr<IROMImage> image = ImageOf(std::vector<uint8_t>(256, 0x00));
        CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
        const std::string error = ErrorOf(
            [&] { eeprom->WriteImage(nullptr, 0, image.get(), 0, 256, true, true, flash.log); });
        if (busyReads == 999)
        {
            EXPECT_EQ(error, "(no error)");
        }
        else
        {
            EXPECT_EQ(error, "Exceeded maximum wait time to program a single page: 2005 ms");
        }
        EXPECT_EQ(flash.ControlRegister() & 3u, 2u); // released, software control off
    }
}

TEST(EEPROMBusy, EraseWaitsOutTheDatasheetTimeOnTheVirtualClock)
{
    FlashRig flash(kMx, kMx25l512);
    flash.chip->Timing().sectorErase = 100000; // ready on the third poll
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
    const uint64_t start = flash.rig.machine->Clock().NowMicroseconds();
    eeprom->ErasePages(nullptr, 0, kBlock, false, flash.log);
    EXPECT_GE(flash.rig.machine->Clock().NowMicroseconds() - start, 110000u);
    // The protection check, the write enable latch read back, then three polls.
    EXPECT_EQ(flash.chip->StatusReads(), 1u + 1u + 3u);
}

TEST(EEPROMBusy, ChipThatNeverBecomesReadyTimesOutTheErase)
{
    FlashRig flash(kMx, kMx25l512);
    flash.chip->Faults().neverReady = true;
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
    EXPECT_EQ(ErrorOf([&] { eeprom->EraseChip(nullptr, flash.log); }),
              "Exceeded maximum wait time to program a single page: 30050 ms");
    EXPECT_EQ(flash.ControlRegister() & 1u, 0u);
}

// ---- auto-address-increment parts ------------------------------------------------

TEST(EEPROMWrite, SstPartsProgramByAutoAddressIncrementSteps)
{
    struct Case
    {
        uint16_t device;
        uint8_t opcode;
        uint64_t steps;
    };
    for (const Case& wanted : {Case{0x258C, 0xAD, 128}, Case{0x0049, 0xAF, 256}})
    {
        SCOPED_TRACE(wanted.device);
        FlashRig flash(0xBF, wanted.device);
        const std::vector<uint8_t> bytes = RandomBytes(256, wanted.device);
        CRefPtr<IROMImage> image = ImageOf(bytes);
        CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
        eeprom->WriteImage(nullptr, 0x100, image.get(), 0, 256, true, true, flash.log);
        EXPECT_EQ(flash.contents->Read(0x100, 256), bytes);
        EXPECT_EQ(flash.chip->CommandCount(wanted.opcode), wanted.steps);
        EXPECT_EQ(flash.chip->CommandCount(0x02), 0u);
        // One before the identification, one ending the sequence.
        EXPECT_EQ(flash.chip->CommandCount(0x04), 2u);
        EXPECT_FALSE(flash.chip->InAutoIncrement());
    }
}

// A part left inside an auto-address-increment sequence answers nothing but
// its next step, so a driver must end the sequence on every way out of it: a
// step that outlasts its busy wait ends the write with the timeout, and the
// part is out of the sequence (a later program's first frame would otherwise
// be taken as a step, its address bytes programmed as data). A part left in
// it by a process killed between two steps is found by the next
// identification, which ends the sequence first.
TEST(EEPROMWrite, NoWayOutOfAnAutoIncrementSequenceLeavesThePartInIt)
{
    for (const uint16_t device : {uint16_t{0x258C}, uint16_t{0x0049}})
    {
        SCOPED_TRACE(device);
        FlashRig flash(0xBF, device);
        CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
        CRefPtr<IROMImage> image = ImageOf(std::vector<uint8_t>(16, 0x00));
        // The first write lifts the power-up protection.
        eeprom->WriteImage(nullptr, 0, image.get(), 0, 16, true, true, flash.log);
        flash.chip->Faults().extraBusyReads = 1010; // the 1000 polls of a step, and ten
        EXPECT_EQ(ErrorOf(
                      [&]
                      {
                          eeprom->WriteImage(nullptr, 0x100, image.get(), 0, 16, true, true,
                                             flash.log);
                      }),
                  "Exceeded maximum wait time to program a single page: 2 ms");
        EXPECT_FALSE(flash.chip->InAutoIncrement());

        // A process killed between two steps: the part stays powered.
        flash.chip->Faults().extraBusyReads = 0;
        flash.chip->Release();
        FlashRig::SendFrames(*flash.chip, {{0x06}, {0x50}, {0x01, 0x00}});
        flash.rig.machine->Clock().WaitMicroseconds(20000);
        FlashRig::SendFrames(*flash.chip, {{0x06}, {flash.chip->Part().autoIncrementOpcode, 0x00,
                                                     0x10, 0x00, 0x00, 0x00}});
        flash.rig.machine->Clock().WaitMicroseconds(100);
        ASSERT_TRUE(flash.chip->InAutoIncrement());
        CRefPtr<IEEPROM> next = flash.Open();
        EXPECT_TRUE(next->Identify(GetEEPROMDatabase(), flash.log));
        EXPECT_FALSE(flash.chip->InAutoIncrement());
    }
}

// ---- protection --------------------------------------------------------------------

TEST(EEPROMProtection, LockIsReadBackAndUnlockClearsTheBits)
{
    FlashRig flash(kMx, kMx25l512);
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
    eeprom->SetProtection(true, flash.log);
    EXPECT_EQ(flash.chip->Status() & 0x0C, 0x0C);
    EXPECT_NE(flash.logText.str().find("Succeed to enable write-protection after 00 try."),
              std::string::npos);

    CRefPtr<IROMImage> image = ImageOf(std::vector<uint8_t>(kBlock, 0x00));
    EXPECT_EQ(ErrorOf([&] { eeprom->ErasePages(nullptr, 0, kBlock, false, flash.log); }),
              "Software write protection enabled, unable to erase EEPROM pages.");
    EXPECT_EQ(
        ErrorOf([&]
                { eeprom->WriteImage(nullptr, 0, image.get(), 0, 256, true, true, flash.log); }),
        "Software write protection enabled, unable to program EEPROM.");

    eeprom->SetProtection(false, flash.log);
    EXPECT_EQ(flash.chip->Status() & 0x0C, 0);
    eeprom->WriteImage(nullptr, 0, image.get(), 0, 256, true, true, flash.log);
    EXPECT_EQ(flash.contents->Read(0, 256), std::vector<uint8_t>(256, 0x00));
}

TEST(EEPROMProtection, LockThatDoesNotTakeFailsAfterThreeTries)
{
    FlashRig flash(kMx, kMx25l512);
    flash.chip->Faults().writeProtectPin = true;
    RestoreCounter restores;
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
    EXPECT_EQ(ErrorOf([&] { eeprom->SetProtection(true, flash.log); }),
              "The EEPROM did not take the status write that changes its protection (its status "
              "register reads back 0x00), so its protection was not changed. Its write-protect "
              "pin may be held (by a jumper on the board or the board's hardware write "
              "protection): release it and try again; if the part still refuses, turn the "
              "machine off and on, then try again.");
    EXPECT_EQ(flash.chip->CommandCount(0x01), 3u);
    EXPECT_EQ(restores.Count(), 1);
    EXPECT_EQ(restores.LastLog(), &flash.log);
    EXPECT_EQ(flash.ControlRegister() & 1u, 0u);
}

// The SST26's block-protection register as the driver sees it.
std::vector<uint8_t> Sst26Register(FlashRig& flash)
{
    return flash.chip->BlockProtection();
}

// Another master sets the SST26's block-protection register (write enable,
// then 0x42 with its bytes), as software other than this one may.
void SetSst26Register(FlashRig& flash, std::vector<uint8_t> bits)
{
    bits.insert(bits.begin(), 0x42);
    FlashRig::SendFrames(*flash.chip, {{0x06}, bits});
    flash.rig.machine->Clock().WaitMicroseconds(flash.chip->Timing().writeStatus);
}

// Another master locks the SST26's block-protection register down (write
// enable, then 0x8D): the part keeps the register until it powers up again.
void LockSst26RegisterDown(FlashRig& flash)
{
    FlashRig::SendFrames(*flash.chip, {{0x06}, {0x8D}});
}

std::string LockedDownText(const std::string& shown)
{
    return "The EEPROM's block-protection register is locked down (other software sent the part "
           "its lock-down command), so its protection was not changed: the part keeps the "
           "register as it is (" +
           shown + ") until it powers up again. Turn the machine off and on, then try again.";
}

// The SST26 keeps its protection in its block-protection register, not in
// status bits. A lock sets the write lock of every block, as the part powers
// up, and no read lock, which would hide the firmware from every later read;
// it reads the register back. Any write lock, read locks aside, then refuses
// an erase of the session that set it; a later session's write lifts it
// first, as it lifts the power-up lock; an unlock clears the whole register.
TEST(EEPROMProtection, PartWithABlockProtectionRegisterLocksThroughIt)
{
    FlashRig flash(0xBF, 0x2658);
    const std::vector<uint8_t> firmware = RandomBytes(kBlock, 3);
    flash.Fill(firmware);
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
    eeprom->SetProtection(false, flash.log);
    eeprom->SetProtection(true, flash.log);
    EXPECT_EQ(Sst26Register(flash), (std::vector<uint8_t>{0x55, 0x55, 0xFF, 0xFF}));
    EXPECT_NE(flash.logText.str().find("EEPROM block-protection register: 5555FFFF"),
              std::string::npos);
    CRefPtr<IROMImage> read = IROMImage::Create(kROMImageGPU);
    read->SetOffsetMode(false);
    eeprom->Read(nullptr, 0, kBlock, 0, read.get(), flash.log);
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), read->GetBuffer()));
    EXPECT_EQ(ErrorOf([&] { eeprom->ErasePages(nullptr, 0, kBlock, false, flash.log); }),
              "Software write protection enabled, unable to erase EEPROM pages.");

    CRefPtr<IEEPROM> later = flash.OpenIdentified();
    CRefPtr<IROMImage> image = ImageOf(std::vector<uint8_t>(kBlock, 0x00));
    later->WriteImage(nullptr, 0, image.get(), 0, kBlock, true, true, flash.log);
    EXPECT_EQ(flash.contents->Read(0, kBlock), std::vector<uint8_t>(kBlock, 0x00));

    SetSst26Register(flash, {0xFF, 0xFF, 0xFF, 0xFF});
    later->SetProtection(false, flash.log);
    EXPECT_EQ(Sst26Register(flash), std::vector<uint8_t>(4, 0x00));
}

// A change of the register is done only when the register read back shows
// it: a lock from an unlocked part, and an unlock of every lock, read locks
// included, each tried three times on a part that drops its write enables,
// whose latch read back says so before the change is sent.
TEST(EEPROMProtection, PartWithABlockProtectionRegisterThatDoesNotTakeTheChangeFails)
{
    struct Case
    {
        bool lock;
        std::vector<uint8_t> before;
        uint8_t opcode;
    };
    for (const Case& c : {Case{true, {0x00, 0x00, 0x00, 0x00}, 0x42},
                          Case{false, {0xFF, 0xFF, 0xFF, 0xFF}, 0x98}})
    {
        SCOPED_TRACE(c.lock ? "lock" : "unlock");
        FlashRig flash(0xBF, 0x2658);
        SetSst26Register(flash, c.before);
        flash.chip->Faults().loseWriteEnable = true;
        CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
        const uint64_t sent = flash.chip->CommandCount(0x06);
        const uint64_t changes = flash.chip->CommandCount(c.opcode);
        EXPECT_EQ(ErrorOf([&] { eeprom->SetProtection(c.lock, flash.log); }),
                  "The EEPROM did not take write enable, so its protection was not changed. Turn "
                  "the machine off and on, then try again; a part that still refuses write "
                  "enable needs service.");
        EXPECT_EQ(flash.chip->CommandCount(0x06) - sent, 3u);
        EXPECT_EQ(flash.chip->CommandCount(c.opcode), changes);
        EXPECT_EQ(Sst26Register(flash), c.before);
    }
}

// The protection commands on the parts whose protection lies beyond status
// register 1's protect bits, in each state a board may leave them in: a
// change is said done only when the registers read back show it, and a
// refusal names its cause. Each case is judged by the part's registers
// afterwards, as the part holds them.
TEST(EEPROMProtection, ChangesAreJudgedByTheRegistersReadBack)
{
    constexpr uint8_t kGd = 0xC8;
    constexpr uint16_t kGd25q40 = 0x4013;
    constexpr uint8_t kWinbond = 0xEF;
    constexpr uint16_t kW25q80bv = 0x4014;
    const std::string pinHolds =
        "The EEPROM's write-protect pin holds its status register: the register's protect bit "
        "(SRP) is set, and while the pin is held (by a jumper on the board or the board's "
        "hardware write protection) the part takes no status write, so its protection was not "
        "changed. Release the pin (take the jumper off, or switch the hardware write protection "
        "off), then try again.";
    using Setup = std::function<void(FlashRig&)>;
    const Setup powerUp = [](FlashRig&) {};
    const auto status = [](uint8_t status1, uint8_t status2)
    {
        return [=](FlashRig& flash)
        {
            flash.chip->SetStatus(status1);
            flash.chip->SetStatus2(status2);
        };
    };
    const auto pinHeld = [](uint8_t status1, uint8_t status2)
    {
        return [=](FlashRig& flash)
        {
            flash.chip->SetStatus(status1);
            flash.chip->SetStatus2(status2);
            flash.chip->Faults().writeProtectPin = true;
        };
    };
    // The register as other software left it.
    const auto registerAs = [](std::vector<uint8_t> bits)
    { return [=](FlashRig& flash) { SetSst26Register(flash, bits); }; };
    // Other software's lock-down (write enable, 0x8D), over the register it
    // leaves first.
    const auto lockDown = [](std::vector<uint8_t> bits)
    {
        return [=](FlashRig& flash)
        {
            if (!bits.empty())
            {
                SetSst26Register(flash, bits);
            }
            LockSst26RegisterDown(flash);
        };
    };
    struct Case
    {
        const char* name;
        uint8_t maker;
        uint16_t device;
        Setup setup;
        bool lock;
        std::string error;
        // Status registers 1 and 2 afterwards, or the block-protection
        // register on the SST26.
        std::vector<uint8_t> registers;
    };
    const std::vector<uint8_t> everyWriteLock = {0x55, 0x55, 0xFF, 0xFF};
    const std::vector<uint8_t> none(4, 0x00);
    const Case cases[] = {
        {"SST26 as powered up, off", 0xBF, 0x2658, powerUp, false, "(no error)", none},
        {"SST26 unlocked, on", 0xBF, 0x2658, lockDown({}), true, "(no error)", everyWriteLock},
        {"SST26 locked down, off", 0xBF, 0x2658, lockDown({}), false,
         LockedDownText("0x55 0x55 0xFF 0xFF"), everyWriteLock},
        {"SST26 locked down unlocked, on", 0xBF, 0x2658, lockDown(none), true,
         LockedDownText("0x00 0x00 0x00 0x00"), none},
        {"SST26 locked down unlocked, off", 0xBF, 0x2658, lockDown(none), false, "(no error)",
         none},
        // The global unlock leaves read locks: a write of the register lifts them.
        {"SST26 every lock, off", 0xBF, 0x2658, registerAs({0xFF, 0xFF, 0xFF, 0xFF}), false,
         "(no error)", none},
        {"SST26 one end block read-locked, off", 0xBF, 0x2658,
         registerAs({0x80, 0x00, 0x00, 0x00}), false, "(no error)", none},
        {"SST26 every lock locked down, off", 0xBF, 0x2658, lockDown({0xFF, 0xFF, 0xFF, 0xFF}),
         false, LockedDownText("0xFF 0xFF 0xFF 0xFF"), {0xFF, 0xFF, 0xFF, 0xFF}},
        {"SST26 read locks alone locked down, off", 0xBF, 0x2658,
         lockDown({0x80, 0x02, 0x00, 0x00}), false, LockedDownText("0x80 0x02 0x00 0x00"),
         {0x80, 0x02, 0x00, 0x00}},
        {"W25Q80BV as powered up, on", kWinbond, kW25q80bv, powerUp, true, "(no error)",
         {0x1C, 0x00}},
        {"W25Q80BV locked, off", kWinbond, kW25q80bv, status(0x1C, 0x00), false, "(no error)",
         {0x00, 0x00}},
        {"W25Q80BV CMP set, on", kWinbond, kW25q80bv, status(0x00, 0x40), true, "(no error)",
         {0x1C, 0x00}},
        {"W25Q80BV CMP and QE set, off", kWinbond, kW25q80bv, status(0x1C, 0x42), false,
         "(no error)", {0x00, 0x02}},
        {"W25Q80BV pin held, SRP set, off", kWinbond, kW25q80bv, pinHeld(0x9C, 0x00), false,
         pinHolds, {0x9C, 0x00}},
        // The pin keeps CMP set with no protect bit: everything stays
        // protected, though status register 1 reads as unprotected.
        {"W25Q80BV pin held, SRP and CMP set, off", kWinbond, kW25q80bv, pinHeld(0x80, 0x40),
         false, pinHolds, {0x80, 0x40}},
        // The pin keeps BP0 alone: one protect bit is not the whole lock.
        {"W25Q80BV pin held, SRP and BP0 set, on", kWinbond, kW25q80bv, pinHeld(0x84, 0x00), true,
         pinHolds, {0x84, 0x00}},
        {"GD25Q40 CMP set, on", kGd, kGd25q40, status(0x00, 0x40), true, "(no error)",
         {0x1C, 0x00}},
        {"GD25Q40 CMP set, off", kGd, kGd25q40, status(0x1C, 0x40), false, "(no error)",
         {0x00, 0x00}},
        {"GD25Q40 pin held, SRP set, on", kGd, kGd25q40, pinHeld(0x80, 0x00), true,
         pinHolds, {0x80, 0x00}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FlashRig flash(c.maker, c.device);
        c.setup(flash);
        CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
        EXPECT_EQ(ErrorOf([&] { eeprom->SetProtection(c.lock, flash.log); }), c.error);
        const std::vector<uint8_t> registers =
            c.maker == 0xBF ? Sst26Register(flash)
                            : std::vector<uint8_t>{flash.chip->Status(), flash.chip->Status2()};
        EXPECT_EQ(registers, c.registers);
    }
}

// A part left with CMP set and no protect bit protects everything: an erase
// is refused before it is sent, as on any protected part, instead of being
// dropped by the part and found only by the compare.
TEST(EEPROMProtection, ComplementBitSetWithNoProtectBitRefusesTheErase)
{
    FlashRig flash(0xEF, 0x4014);
    flash.chip->SetStatus2(0x40);
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
    EXPECT_EQ(ErrorOf([&] { eeprom->ErasePages(nullptr, 0, kBlock, false, flash.log); }),
              "Software write protection enabled, unable to erase EEPROM pages.");
    EXPECT_EQ(flash.chip->Erases().size(), 0u);
}

// A part that stays busy through the change is not tried again, and the
// text says what happened and that a power cycle ends it.
TEST(EEPROMProtection, PartThatStaysBusyEndsTheChangeWithAPowerCycleStep)
{
    FlashRig flash(kMx, kMx25l512);
    flash.chip->Faults().neverReady = true;
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
    EXPECT_EQ(ErrorOf([&] { eeprom->SetProtection(true, flash.log); }),
              "The EEPROM stayed busy and did not finish the change of its protection. Turn the "
              "machine off and on (the part leaves busy when it powers up again), then try "
              "again; a part that stays busy again needs service.");
    EXPECT_EQ(flash.chip->CommandCount(0x01), 1u);
}

// The blocks the driver names as locked against reads are those the part
// reads as erased, joined where they meet: the 8 KiB blocks at both ends.
TEST(EEPROMProtection, ReadLockedBlocksAreTheOnesThatReadAsErased)
{
    struct Case
    {
        std::vector<uint8_t> bits;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
    };
    const Case cases[] = {
        {{0x55, 0x55, 0xFF, 0xFF}, {}},
        {{0xFF, 0xFF, 0xFF, 0xFF}, {{0x00000, 0x8000}, {0xF8000, 0x8000}}},
        {{0x80, 0x02, 0x00, 0x00}, {{0x00000, 0x2000}, {0xFE000, 0x2000}}},
        {{0x08, 0xA0, 0x00, 0x00}, {{0x04000, 0x4000}, {0xFA000, 0x2000}}},
    };
    constexpr uint32_t kPartSize = 0x100000;
    constexpr uint32_t kEndBlock = 0x2000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ToHex(c.bits[0], 2) + ToHex(c.bits[1], 2));
        FlashRig flash(0xBF, 0x2658);
        flash.Fill(std::vector<uint8_t>(kPartSize, 0x00));
        SetSst26Register(flash, c.bits);
        CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
        std::vector<std::pair<uint32_t, uint32_t>> named;
        for (const EEPROMRange& range : eeprom->ReadLocks(flash.log).ranges)
        {
            named.emplace_back(range.address, range.length);
        }
        EXPECT_EQ(named, c.ranges);

        // The part locks whole 8 KiB blocks: the first and the last byte of
        // each tell which read as erased.
        CRefPtr<IROMImage> read = IROMImage::Create(kROMImageGPU);
        read->SetOffsetMode(false);
        const auto readsErased = [&](uint32_t address)
        {
            eeprom->Read(nullptr, address, 1, 0, read.get(), flash.log);
            return read->GetBuffer()[0] == 0xFF;
        };
        std::vector<std::pair<uint32_t, uint32_t>> erased;
        for (uint32_t block = 0; block < kPartSize; block += kEndBlock)
        {
            if (readsErased(block) && readsErased(block + kEndBlock - 1))
            {
                if (!erased.empty() && erased.back().first + erased.back().second == block)
                {
                    erased.back().second += kEndBlock;
                }
                else
                {
                    erased.emplace_back(block, kEndBlock);
                }
            }
        }
        EXPECT_EQ(erased, c.ranges);
    }
}

// A run that lifted the SST26's locks to read, and wrote nothing, writes the
// register back as ReadLocks found it, read locks included. A part whose
// register was locked down meanwhile keeps it lifted: after three tries the
// refusal reaches the caller, which tells the user the part is left
// unprotected, instead of the locks passing for put back.
TEST(EEPROMProtection, PutBackLocksRestoresTheRegisterFoundOrSaysWhyNot)
{
    const std::vector<uint8_t> found = {0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<uint8_t> lifted(4, 0x00);
    struct Case
    {
        const char* name;
        bool lockedDown;
        std::string error;
        std::vector<uint8_t> registerAfter;
        uint64_t writes;
    };
    const Case cases[] = {
        {"register open", false, "(no error)", found, 1},
        {"register locked down", true, LockedDownText("0x00 0x00 0x00 0x00"), lifted, 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FlashRig flash(0xBF, 0x2658);
        SetSst26Register(flash, found);
        CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
        const EEPROMReadLocks locks = eeprom->ReadLocks(flash.log);
        ASSERT_EQ(locks.held, found);
        // The register as the run's lift leaves it.
        SetSst26Register(flash, lifted);
        if (c.lockedDown)
        {
            LockSst26RegisterDown(flash);
        }
        const uint64_t writesBefore = flash.chip->CommandCount(0x42);
        EXPECT_EQ(ErrorOf([&] { eeprom->PutBackLocks(locks, flash.log); }), c.error);
        EXPECT_EQ(Sst26Register(flash), c.registerAfter);
        EXPECT_EQ(flash.chip->CommandCount(0x42) - writesBefore, c.writes);
    }
}

TEST(EEPROMProtection, LostWriteEnableLeavesThePageUnwritten)
{
    FlashRig flash(kMx, kMx25l512);
    flash.chip->Faults().loseWriteEnable = true;
    CRefPtr<IROMImage> image = ImageOf(std::vector<uint8_t>(256, 0x00));
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified(1, 2);
    EXPECT_EQ(
        ErrorOf([&]
                { eeprom->WriteImage(nullptr, 0, image.get(), 0, 256, true, true, flash.log); }),
        "Mismatch in 256 byte page-mode programming");
    EXPECT_EQ(flash.contents->Read(0, 256), std::vector<uint8_t>(256, 0xFF));
}

// ---- reading ------------------------------------------------------------------------

TEST(EEPROMRead, ReadsThroughTheWindowOrBySpiCommandsAndStopsAtTheEnd)
{
    for (const bool softwareRead : {false, true})
    {
        SCOPED_TRACE(softwareRead);
        FlashRig flash(kMx, kMx25l512);
        const std::vector<uint8_t> bytes = RandomBytes(kSerialPartSize, 7);
        flash.Fill(bytes);
        CRefPtr<IEEPROM> eeprom = flash.OpenIdentified(1, 3, softwareRead);
        CRefPtr<IROMImage> image = IROMImage::Create(kROMImageGPU);
        image->SetOffsetMode(false);
        EXPECT_EQ(eeprom->Read(nullptr, kSerialPartSize - 100, 4096, 0, image.get(), flash.log), 100u);
        EXPECT_TRUE(std::equal(bytes.end() - 100, bytes.end(), image->GetBuffer()));
        EXPECT_EQ(flash.chip->CommandCount(0x03), softwareRead ? 1u : 0u);
        EXPECT_EQ(ErrorOf([&] { eeprom->Read(nullptr, kSerialPartSize + 1, 1, 0, image.get(), flash.log); }),
                  "Can only read within the identified device's size");
    }
}

// ---- factory --------------------------------------------------------------------------

TEST(EEPROMFactory, PicksTheClassByRomTypeAndKeepsMicrocontrollerGpusOut)
{
    FlashRig flash(kMx, kMx25l512);
    EXPECT_TRUE(CreateEEPROM(GetConsole(), flash.device, 1, 3, false, false));
    EXPECT_TRUE(CreateEEPROM(GetConsole(), flash.device, 2, 3, false, false));
    EXPECT_TRUE(CreateEEPROM(GetConsole(), flash.device, 3, 3, false, false));
    EXPECT_FALSE(CreateEEPROM(GetConsole(), flash.device, 0, 3, false, false));
    EXPECT_FALSE(CreateEEPROM(GetConsole(), flash.device, 4, 3, false, false));

    FlashRig later(kMx, kMx25l512, ESimSpiFlavour::Standard, 11);
    EXPECT_FALSE(CreateEEPROM(GetConsole(), later.device, 1, 3, false, false));
    EXPECT_TRUE(CreateEEPROM(GetConsole(), later.device, 1, 3, false, true));
}

// Straps that report a standard SPI part; records register 0xC040 at every
// write of the EEPROM control register that drives the pins.
class CRegisterDuringSpi : public ISimGpuRegisterHook
{
public:
    explicit CRegisterDuringSpi(CSimGpu& gpu) : m_gpu(gpu) {}
    std::optional<uint32_t> ReadRegister(uint64_t offset, unsigned) override
    {
        return offset == 0x101000 ? std::optional<uint32_t>(1u << 22) : std::nullopt;
    }
    bool WriteRegister(uint64_t offset, unsigned, uint32_t value) override
    {
        if (offset == 0xE204 && (value & 1u))
        {
            seen.insert(m_gpu.Register(0xC040));
        }
        return false;
    }

    std::set<uint32_t> seen;

private:
    CSimGpu& m_gpu;
};

TEST(EEPROMFactory, AdapterEepromMasksTheAdaptersRegisterWhileTheChipIsOpen)
{
    FlashRig flash(kMx, kMx25l512);
    flash.rig.gpu->SetRegister(0xC040, 0xFFFFFFFF);
    CDisplayAdapterType type;
    type.vendorId = 0x7E2B;
    type.deviceId = 0x0610;
    type.deviceKind = 6;
    type.name = "Korvan ISO 610";
    type.romTypeFromStraps = 1;
    type.masksC040 = 1;
    CRefPtr<IDisplayAdapter> adapter =
        CreateDisplayAdapter(type, 0x1111, 0x2222, flash.rig.OpenAccessor());
    auto spi = std::make_shared<CRegisterDuringSpi>(*flash.rig.gpu);
    flash.rig.gpu->AddHook(spi);

    CRefPtr<IEEPROM> eeprom = CreateEEPROM(GetConsole(), adapter, 3, false, false);
    ASSERT_TRUE(eeprom);
    ASSERT_TRUE(eeprom->Identify(GetEEPROMDatabase(), flash.log));
    const std::vector<uint8_t> bytes = RandomBytes(kBlock, 5);
    CRefPtr<IROMImage> image = ImageOf(bytes);
    eeprom->WriteImage(nullptr, 0, image.get(), 0, kBlock, true, true, flash.log);

    EXPECT_EQ(flash.contents->Read(0, kBlock), bytes);
    EXPECT_EQ(spi->seen, std::set<uint32_t>{0xCFFFFFFF});
    EXPECT_EQ(flash.rig.gpu->Register(0xC040), 0xFFFFFFFFu);
}

TEST(EEPROMRead, ReadImageTakesTheWholePartAndTheCopyStopsAtTheWindow)
{
    FlashRig flash(0xEF, 0x4014); // 1 MiB
    std::vector<uint8_t> bytes(0x100000, 0xFF);
    std::fill(bytes.begin() + 0x1000, bytes.begin() + 0x1100, 0x3C);
    flash.Fill(bytes);
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();

    CRefPtr<IROMImage> image = eeprom->ReadImage(nullptr, 0x300000, flash.log);
    EXPECT_EQ(image->GetLoadedSize(), 0x100000u);
    EXPECT_EQ(image->GetByte(0x10FF), 0x3C);
    EXPECT_EQ(flash.ControlRegister() & 1u, 0u);

    CRefPtr<IROMImage> copy = eeprom->ReadImageCopy(nullptr, 0x40000, flash.log);
    EXPECT_EQ(copy->GetLoadedSize(), 0x20000u);
    EXPECT_EQ(copy->GetByte(0x1000), 0x3C);
}

namespace
{
// Fails one register write of the EEPROM control register while the chip is
// selected, as a bus error in the middle of a command would.
class CFailingControlWrite : public ISimGpuRegisterHook
{
public:
    explicit CFailingControlWrite(int failAt) : m_left(failAt) {}
    std::optional<uint32_t> ReadRegister(uint64_t, unsigned) override { return std::nullopt; }
    bool WriteRegister(uint64_t offset, unsigned, uint32_t value) override
    {
        const bool midFrame = offset == 0xE204 && (value & 1u) && !(value & 2u);
        if (midFrame && m_left > 0 && --m_left == 0)
        {
            throw std::runtime_error("bus error");
        }
        return false;
    }

private:
    int m_left;
};
} // namespace

TEST(EEPROMWrite, FailureInTheMiddleOfACommandReleasesTheChipAndThePins)
{
    FlashRig flash(kMx, kMx25l512);
    CRefPtr<IROMImage> image = ImageOf(std::vector<uint8_t>(256, 0x00));
    CRefPtr<IEEPROM> eeprom = flash.OpenIdentified();
    // Inside the page program frame, after its opcode and address.
    flash.rig.gpu->AddHook(std::make_shared<CFailingControlWrite>(300));
    EXPECT_EQ(
        ErrorOf([&]
                { eeprom->WriteImage(nullptr, 0, image.get(), 0, 256, true, true, flash.log); }),
        "bus error");
    EXPECT_EQ(flash.ControlRegister() & 3u, 2u);
    // The chip was deselected (it ends the command it was given) and takes the
    // next one once that is done.
    flash.rig.machine->Clock().WaitMicroseconds(flash.chip->Timing().pageProgram);
    eeprom->ErasePages(nullptr, 0, kBlock, false, flash.log);
    EXPECT_EQ(flash.chip->Erases().size(), 1u);
}

namespace
{
// Fails the first read of the EEPROM control register once the driver has
// taken the pins: the read-back that ends entering software SPI.
class CFailingReadBackAfterEnter : public ISimGpuRegisterHook
{
public:
    explicit CFailingReadBackAfterEnter(CSimGpu& gpu) : m_gpu(gpu) {}
    std::optional<uint32_t> ReadRegister(uint64_t offset, unsigned) override
    {
        if (offset == 0xE204 && (m_gpu.Register(0xE204) & 1u) && !std::exchange(m_failed, true))
        {
            throw std::runtime_error("bus error");
        }
        return std::nullopt;
    }
    bool WriteRegister(uint64_t, unsigned, uint32_t) override { return false; }

private:
    CSimGpu& m_gpu;
    bool m_failed = false;
};
} // namespace

TEST(EEPROMIdentify, FailureWhileTakingThePinsGivesThemBack)
{
    FlashRig flash(kMx, kMx25l512);
    flash.rig.gpu->AddHook(std::make_shared<CFailingReadBackAfterEnter>(*flash.rig.gpu));
    CRefPtr<IEEPROM> eeprom = flash.Open();
    EXPECT_EQ(ErrorOf([&] { eeprom->Identify(GetEEPROMDatabase(), flash.log); }), "bus error");
    EXPECT_EQ(flash.ControlRegister() & 3u, 2u); // released, software control off
}
