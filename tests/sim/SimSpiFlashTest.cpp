// The serial flash chip models at their pins: mode-0 and SST bit timing,
// program and erase rules, busy time on the virtual clock, and the machine-file
// section whose contents stay on disk between runs.

#include "sim/SimSpiFlash.h"
#include "sim/MachineFile.h"
#include "sim/SimGpu.h"
#include "sim/SimMachine.h"
#include "sim/VirtualClock.h"
#include "core/TextHelpers.h"
#include "testkit/ErrorOf.h"
#include "testkit/ScratchDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <unistd.h>

namespace
{
// MX25L512: 64 KiB, 256-byte pages, 4 KiB blocks erased by 0x20, protect mask 0x0C.
const SimFlashPart& Mx25l512()
{
    return CSimSpiFlash::FindPart(0xC2, 0x2010);
}

// Drives the chip's pins as a bus master would.
class Pins
{
public:
    Pins(CSimSpiFlash& chip, bool sampleAfterPulse) : m_chip(chip), m_sst(sampleAfterPulse) {}

    uint8_t Transfer(uint8_t out)
    {
        uint8_t in = 0;
        for (int bit = 7; bit >= 0; --bit)
        {
            const bool data = (out >> bit) & 1u;
            if (!m_sst)
            {
                in = static_cast<uint8_t>(in << 1 | m_chip.DataOut());
            }
            m_chip.SetLines(true, false, data);
            m_chip.SetLines(true, true, data);
            m_chip.SetLines(true, false, data);
            if (m_sst)
            {
                in = static_cast<uint8_t>(in << 1 | m_chip.DataOut());
            }
        }
        return in;
    }

    // One frame: sends the bytes, then reads `receive` bytes.
    std::vector<uint8_t> Frame(std::initializer_list<uint8_t> bytes, size_t receive = 0)
    {
        m_chip.SetLines(true, false, false);
        for (uint8_t value : bytes)
        {
            Transfer(value);
        }
        std::vector<uint8_t> answer;
        for (size_t i = 0; i < receive; ++i)
        {
            answer.push_back(Transfer(0x00));
        }
        m_chip.SetLines(false, false, false);
        return answer;
    }

private:
    CSimSpiFlash& m_chip;
    bool m_sst;
};

struct Chip
{
    explicit Chip(ESimSpiFlavour flavour = ESimSpiFlavour::Standard,
                  const SimFlashPart& part = Mx25l512())
        : contents(std::make_shared<CSimChipStore>(part.sizeBytes)),
          chip("flash", part, flavour, contents, clock.get(), nullptr),
          pins(chip, flavour == ESimSpiFlavour::SST)
    {
    }

    CRefPtr<CVirtualClock> clock{new CVirtualClock};
    std::shared_ptr<CSimChipStore> contents;
    CSimSpiFlash chip;
    Pins pins;
};

// A machine with one ISO GPU whose MX25L512 keeps its contents in flash.bin,
// with the given faults section.
nlohmann::json GpuWithFlashFile(const std::string& faults)
{
    nlohmann::json description = nlohmann::json::parse(R"({
      "pci": [{"address": "00:02.0", "vendor": "0x7E2B", "device": "0x1000", "class": "0x030000",
               "command": "0x6", "bars": [{"index": 0, "size": "0x1000000", "address": "0xF1000000"}],
               "model": {"kind": "gpu", "name": "gpu0", "device_kind": 6,
                         "eeprom": {"kind": "spi_flash", "part": "C2/2010", "file": "flash.bin"}}}]
    })");
    description["pci"][0]["model"]["eeprom"]["faults"] = nlohmann::json::parse(faults);
    return description;
}

// The flash chip behind that machine's GPU; null when the machine has none.
CSimSpiFlash* FlashOf(CSimMachine& machine)
{
    auto* gpu = dynamic_cast<CSimGpu*>(machine.FindDevice("gpu0"));
    return gpu ? dynamic_cast<CSimSpiFlash*>(gpu->Chip()) : nullptr;
}
} // namespace

TEST(SimSpiFlash, PageProgramClearsBitsOnlyAndWrapsInsideItsPage)
{
    Chip flash;
    flash.contents->Fill(0x100, 0x100, 0xF0);
    flash.pins.Frame({0x06});
    // 0x20 bytes from 0x1F0: the last 0x10 wrap to 0x100.
    flash.pins.Frame({0x02, 0x00, 0x01, 0xF0, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C,
                      0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C,
                      0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C, 0x3C});
    EXPECT_EQ(flash.contents->At(0x1F0), 0x30);
    EXPECT_EQ(flash.contents->At(0x1FF), 0x30);
    EXPECT_EQ(flash.contents->At(0x100), 0x30);
    EXPECT_EQ(flash.contents->At(0x10F), 0x30);
    EXPECT_EQ(flash.contents->At(0x110), 0xF0);
    EXPECT_EQ(flash.contents->At(0x200), 0xFF);
}

TEST(SimSpiFlash, ProgramAndEraseNeedWriteEnableAndKeepTheChipBusy)
{
    Chip flash;
    flash.contents->Fill(0, 0x2000, 0x00);
    flash.pins.Frame({0x20, 0x00, 0x10, 0x00}); // no write enable: ignored
    EXPECT_EQ(flash.contents->At(0x1000), 0x00);

    flash.pins.Frame({0x06});
    EXPECT_EQ(flash.pins.Frame({0x05}, 1)[0] & 0x03, 0x02); // latch set, not busy
    flash.pins.Frame({0x20, 0x00, 0x10, 0x80});             // erases the block at 0x1000
    EXPECT_EQ(flash.contents->Read(0x1000, 0x1000), std::vector<uint8_t>(0x1000, 0xFF));
    EXPECT_EQ(flash.contents->At(0x0FFF), 0x00);
    EXPECT_EQ(flash.pins.Frame({0x05}, 1)[0] & 0x03, 0x01); // busy, latch cleared
    flash.clock->WaitMicroseconds(flash.chip.Timing().sectorErase);
    EXPECT_EQ(flash.pins.Frame({0x05}, 1)[0] & 0x01, 0x00);
    EXPECT_EQ(flash.chip.Erases(), (std::vector<SimFlashOperation>{{0x1000, 0x1000}}));
}

TEST(SimSpiFlash, EachEraseOpcodeErasesWhatItErasesOnThePart)
{
    struct Case
    {
        const char* name;
        uint8_t manufacturer;
        uint16_t device;
        uint8_t opcode;
        bool chipErase; // sent without an address
        uint32_t address;
        SimFlashOperation erased; // length 0: nothing
    };
    const Case cases[] = {
        {"W25Q80BV 4 KiB sector", 0xEF, 0x4014, 0x20, false, 0x12345, {0x12000, 0x1000}},
        {"W25Q80BV 32 KiB block", 0xEF, 0x4014, 0x52, false, 0x12345, {0x10000, 0x8000}},
        {"W25Q80BV 64 KiB block", 0xEF, 0x4014, 0xD8, false, 0x12345, {0x10000, 0x10000}},
        {"W25Q80BV chip", 0xEF, 0x4014, 0xC7, true, 0, {0, 0x100000}},
        {"M25P10 32 KiB sector", 0x20, 0x0010, 0xD8, false, 0x9000, {0x8000, 0x8000}},
        {"AT25F512A 32 KiB sector", 0x1F, 0x0065, 0x52, false, 0x9000, {0x8000, 0x8000}},
        {"AT25F512A chip", 0x1F, 0x0065, 0x62, true, 0, {0, 0x10000}},
        {"Pm25LV512 4 KiB sector", 0x9D, 0x007B, 0xD7, false, 0x1234, {0x1000, 0x1000}},
        {"SST26WF080B 8 KiB block at the bottom",
         0xBF,
         0x2658,
         0xD8,
         false,
         0x2345,
         {0x2000, 0x2000}},
        {"SST26WF080B 32 KiB block at the bottom",
         0xBF,
         0x2658,
         0xD8,
         false,
         0x9000,
         {0x8000, 0x8000}},
        {"SST26WF080B 64 KiB block", 0xBF, 0x2658, 0xD8, false, 0x12345, {0x10000, 0x10000}},
        {"SST26WF080B 32 KiB block at the top",
         0xBF,
         0x2658,
         0xD8,
         false,
         0xF1000,
         {0xF0000, 0x8000}},
        {"SST26WF080B 8 KiB block at the top",
         0xBF,
         0x2658,
         0xD8,
         false,
         0xF9000,
         {0xF8000, 0x2000}},
        {"MX25L512E has no 0x52", 0xC2, 0x2010, 0x52, false, 0x1000, {0, 0}},
        {"a chip erase opcode with an address", 0xC2, 0x2010, 0xC7, false, 0x1000, {0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Chip flash(ESimSpiFlavour::Standard, CSimSpiFlash::FindPart(c.manufacturer, c.device));
        const uint32_t size = flash.chip.SizeInBytes();
        flash.contents->Fill(0, size, 0x00);
        if (flash.chip.Part().globalUnlock)
        {
            flash.pins.Frame({0x06});
            flash.pins.Frame({0x98}); // its blocks power up locked
        }
        flash.pins.Frame({0x06});
        if (c.chipErase)
        {
            flash.pins.Frame({c.opcode});
        }
        else
        {
            flash.pins.Frame({c.opcode, static_cast<uint8_t>(c.address >> 16),
                              static_cast<uint8_t>(c.address >> 8),
                              static_cast<uint8_t>(c.address)});
        }
        std::vector<uint8_t> wanted(size, 0x00);
        std::fill_n(wanted.begin() + c.erased.address, c.erased.length, 0xFF);
        EXPECT_EQ(flash.contents->Read(0, size), wanted);
        EXPECT_EQ(flash.chip.Erases().size(), c.erased.length == 0 ? 0u : 1u);
    }
}

TEST(SimSpiFlash, PartsAnswerOnlyTheIdCommandsTheyKnow)
{
    // SST25VF010A: no JEDEC ID; 0x90 with address 1 starts with the device.
    Chip sst(ESimSpiFlavour::Standard, CSimSpiFlash::FindPart(0xBF, 0x0049));
    EXPECT_EQ(sst.pins.Frame({0x9F}, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(sst.pins.Frame({0x90, 0x00, 0x00, 0x01}, 3),
              (std::vector<uint8_t>{0x49, 0xBF, 0x49}));
    // It powers up with BP0 and BP1 set, which refuse every program until a
    // status write after 0x50 clears them.
    EXPECT_EQ(sst.pins.Frame({0x05}, 1)[0], 0x0C);
    sst.pins.Frame({0x06});
    sst.pins.Frame({0x02, 0x00, 0x01, 0x00, 0x12, 0x34});
    EXPECT_EQ(sst.contents->At(0x100), 0xFF);
    sst.pins.Frame({0x50});
    sst.pins.Frame({0x01, 0x00});
    sst.clock->WaitMicroseconds(sst.chip.Timing().writeStatus);
    // Its 0x02 programs one byte; the rest of the frame is ignored.
    sst.pins.Frame({0x06});
    sst.pins.Frame({0x02, 0x00, 0x01, 0x00, 0x12, 0x34});
    EXPECT_EQ(sst.contents->Read(0x100, 2), (std::vector<uint8_t>{0x12, 0xFF}));

    // M25P10: only the signature, after three dummy bytes.
    Chip st(ESimSpiFlavour::Standard, CSimSpiFlash::FindPart(0x20, 0x0010));
    EXPECT_EQ(st.pins.Frame({0x9F}, 1)[0], 0xFF);
    EXPECT_EQ(st.pins.Frame({0xAB, 0x00, 0x00, 0x00}, 2), (std::vector<uint8_t>{0x10, 0x10}));
}

TEST(SimSpiFlash, BlockProtectBitsRefuseProgrammingUntilCleared)
{
    Chip flash;
    flash.pins.Frame({0x06});
    flash.pins.Frame({0x01, 0x0C});
    flash.clock->WaitMicroseconds(flash.chip.Timing().writeStatus);
    EXPECT_EQ(flash.pins.Frame({0x05}, 1)[0], 0x0C);
    flash.pins.Frame({0x06});
    flash.pins.Frame({0x02, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(flash.contents->At(0), 0xFF);

    flash.chip.Faults().writeProtectPin = true;
    flash.pins.Frame({0x06});
    flash.pins.Frame({0x01, 0x00});
    EXPECT_EQ(flash.pins.Frame({0x05}, 1)[0], 0x0C); // the pin holds the bits
}

// A status write of every bit, after the frames each part's datasheet asks
// for or after fewer: what the status register then holds. Bit 1 (write
// enable) is clear after the write; bits the part does not have stay 0. A
// write the part does not take leaves it as it powered up (the SST25 parts
// with BP0 and BP1 set).
TEST(SimSpiFlash, StatusWritesTakeOnlyThePartsOwnBitsAfterItsOwnEnable)
{
    struct Case
    {
        const char* name;
        uint8_t manufacturer;
        uint16_t device;
        std::vector<uint8_t> enable; // one-byte frames before 0x01
        uint8_t status;
    };
    const Case cases[] = {
        {"AT25F512A: BP0 and WPEN only", 0x1F, 0x0065, {0x06}, 0x84},
        {"Pm25LV020: BP0-BP2 and SRWD", 0x7F, 0x9D7D, {0x06}, 0x9C},
        {"SST25VF010A after write enable alone", 0xBF, 0x0049, {0x06}, 0x0C},
        {"SST25VF010A after 0x50", 0xBF, 0x0049, {0x06, 0x50}, 0x8C},
        {"SST25VF020B after write enable alone", 0xBF, 0x258C, {0x06}, 0x0C},
        {"SST25VF020B after 0x50", 0xBF, 0x258C, {0x50}, 0x8C},
        {"SST25VF020B with a frame between 0x50 and 0x01", 0xBF, 0x258C, {0x50, 0x06}, 0x0C},
        {"SST26WF080B: no protect bits", 0xBF, 0x2658, {0x06}, 0x00},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Chip flash(ESimSpiFlavour::Standard, CSimSpiFlash::FindPart(c.manufacturer, c.device));
        for (const uint8_t opcode : c.enable)
        {
            flash.pins.Frame({opcode});
        }
        flash.pins.Frame({0x01, 0xFC});
        flash.clock->WaitMicroseconds(flash.chip.Timing().writeStatus);
        EXPECT_EQ(flash.pins.Frame({0x05}, 1)[0], c.status);
    }
}

// The SST26 keeps block protection in a register of its own, every block
// locked from power-up: program and erase are dropped until write enable and
// 0x98 unlock them; 0x98 without write enable does nothing.
TEST(SimSpiFlash, GlobalUnlockPartTakesNothingUntilUnlocked)
{
    Chip flash(ESimSpiFlavour::Standard, CSimSpiFlash::FindPart(0xBF, 0x2658));
    flash.contents->Fill(0, 0x2000, 0x00);
    const auto programAndErase = [&]
    {
        flash.pins.Frame({0x06});
        flash.pins.Frame({0x02, 0x00, 0x20, 0x00, 0x12});
        flash.clock->WaitMicroseconds(flash.chip.Timing().pageProgram);
        flash.pins.Frame({0x06});
        flash.pins.Frame({0x20, 0x00, 0x00, 0x00});
        flash.clock->WaitMicroseconds(flash.chip.Timing().sectorErase);
    };
    EXPECT_TRUE(flash.chip.BlocksLocked());
    programAndErase();
    flash.pins.Frame({0x98});
    programAndErase();
    EXPECT_TRUE(flash.chip.BlocksLocked());
    EXPECT_EQ(flash.contents->At(0x2000), 0xFF);
    EXPECT_EQ(flash.contents->At(0), 0x00);

    flash.pins.Frame({0x06});
    flash.pins.Frame({0x98});
    EXPECT_FALSE(flash.chip.BlocksLocked());
    programAndErase();
    EXPECT_EQ(flash.contents->At(0x2000), 0x12);
    EXPECT_EQ(flash.contents->At(0), 0xFF);
}

// 0x42 writes the SST26's block-protection register after write enable, 0x72
// reads it: it powers up with the write lock of every block set (the read
// locks of the 8 KiB blocks clear), and a write lock set anywhere refuses
// program and erase.
TEST(SimSpiFlash, BlockProtectionRegisterIsWrittenAndReadBack)
{
    Chip flash(ESimSpiFlavour::Standard, CSimSpiFlash::FindPart(0xBF, 0x2658));
    const auto reg = [&] { return flash.pins.Frame({0x72}, 4); };
    EXPECT_EQ(reg(), (std::vector<uint8_t>{0x55, 0x55, 0xFF, 0xFF}));
    flash.pins.Frame({0x42, 0x00, 0x00, 0x00, 0x00}); // no write enable: ignored
    EXPECT_TRUE(flash.chip.BlocksLocked());

    flash.pins.Frame({0x06});
    flash.pins.Frame({0x98});
    EXPECT_EQ(reg(), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00}));
    flash.pins.Frame({0x06});
    flash.pins.Frame({0x42, 0x00, 0x00, 0x00, 0x01});
    flash.clock->WaitMicroseconds(flash.chip.Timing().writeStatus);
    EXPECT_EQ(reg(), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x01}));
    flash.pins.Frame({0x06});
    flash.pins.Frame({0x02, 0x00, 0x00, 0x00, 0x12});
    EXPECT_EQ(flash.contents->At(0), 0xFF) << "one write lock refuses the program";
    EXPECT_EQ(flash.pins.Frame({0x05}, 1)[0] & 0x02, 0) << "the refused program used the latch";

    flash.pins.Frame({0x06});
    flash.pins.Frame({0x42, 0xFF, 0xFF, 0xFF, 0xFF});
    flash.clock->WaitMicroseconds(flash.chip.Timing().writeStatus);
    EXPECT_EQ(reg(), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(flash.chip.BlocksLocked());
}

// 0x8D after write enable locks the SST26's block-protection register down:
// neither 0x42 nor 0x98 changes it, whatever the latch, and only a power-up
// ends it. Without write enable 0x8D does nothing. Another process on the
// running machine finds it locked down in the part's powered state, as does
// a machine file's "block_protection_locked_down" until the part powers up.
TEST(SimSpiFlash, LockedDownBlockProtectionRegisterHoldsUntilPowerUp)
{
    const auto reg = [](Pins& pins) { return pins.Frame({0x72}, 4); };
    const std::vector<uint8_t> powerUp = {0x55, 0x55, 0xFF, 0xFF};
    const std::vector<uint8_t> none(4, 0x00);
    {
        Chip flash(ESimSpiFlavour::Standard, CSimSpiFlash::FindPart(0xBF, 0x2658));
        flash.pins.Frame({0x8D});
        EXPECT_FALSE(flash.chip.BlockProtectionLockedDown()) << "no write enable";
        flash.pins.Frame({0x06});
        flash.pins.Frame({0x8D});
        EXPECT_TRUE(flash.chip.BlockProtectionLockedDown());
        EXPECT_EQ(flash.pins.Frame({0x05}, 1)[0] & 0x02, 0) << "the lock-down used the latch";
        flash.pins.Frame({0x06});
        flash.pins.Frame({0x98});
        EXPECT_EQ(reg(flash.pins), powerUp);
        EXPECT_EQ(flash.pins.Frame({0x05}, 1)[0] & 0x02, 0) << "the ignored unlock used it too";
        flash.pins.Frame({0x06});
        flash.pins.Frame({0x42, 0x00, 0x00, 0x00, 0x00});
        flash.clock->WaitMicroseconds(flash.chip.Timing().writeStatus);
        EXPECT_EQ(reg(flash.pins), powerUp);
    }

    const testkit::CScratchDirectory folder{"romvise-lockdown"};
    nlohmann::json description = GpuWithFlashFile(R"({"block_protection_locked_down": true})");
    description["pci"][0]["model"]["eeprom"]["part"] = "BF/2658";
    const auto unlockIn = [&](CSimMachine& machine)
    {
        Pins pins(*FlashOf(machine), false);
        pins.Frame({0x06});
        pins.Frame({0x98});
        return reg(pins);
    };
    {
        auto machine = LoadMachineJson(description, folder);
        EXPECT_EQ(unlockIn(*machine), powerUp) << "found locked down";
    }
    {
        auto machine = LoadMachineJson(description, folder);
        EXPECT_EQ(unlockIn(*machine), powerUp) << "a new process powers nothing up";
    }
    std::filesystem::remove(SimChipPoweredFile((folder / "flash.bin").string()));
    description["pci"][0]["model"]["eeprom"].erase("faults");
    {
        auto machine = LoadMachineJson(description, folder);
        EXPECT_EQ(unlockIn(*machine), none) << "powered up again";
    }
    const nlohmann::json wrong = GpuWithFlashFile(R"({"block_protection_locked_down": true})");
    const testkit::CScratchDirectory other{"romvise-lockdown-mx"};
    const std::string refused = testkit::ErrorOf([&] { LoadMachineJson(wrong, other); });
    EXPECT_NE(refused.find("\"block_protection_locked_down\": the part has no "
                           "block-protection lock-down"),
              std::string::npos)
        << refused;
}

// Deep power-down (0xB9), on the parts that have it: the part then ignores
// every command but 0xAB, whose signature it still answers; the GPU's
// windows read erased. 0xAB wakes it, and for its tRES1 after that it hears
// nothing. The other parts ignore 0xB9.
TEST(SimSpiFlash, DeepPowerDownHearsOnlyTheReleaseAndNothingWhileWaking)
{
    for (const SimFlashPart& part : GetSimFlashParts())
    {
        if (part.sstCommandSet)
        {
            continue;
        }
        SCOPED_TRACE(part.name);
        Chip flash(ESimSpiFlavour::Standard, part);
        flash.contents->Fill(0, part.sizeBytes, 0x00);
        const auto status = [&] { return flash.pins.Frame({0x05}, 1)[0]; };
        const uint8_t awake = status();
        flash.pins.Frame({0xB9});
        if (part.deepPowerDownReleaseUs == 0)
        {
            EXPECT_FALSE(flash.chip.InDeepPowerDown());
            EXPECT_EQ(status(), awake);
            continue;
        }
        EXPECT_TRUE(flash.chip.InDeepPowerDown());
        flash.pins.Frame({0x06});
        EXPECT_EQ(status(), 0xFF);
        EXPECT_EQ(flash.pins.Frame({0x9F}, 3), (std::vector<uint8_t>(3, 0xFF)));
        EXPECT_EQ(flash.pins.Frame({0x03, 0x00, 0x00, 0x00}, 2), (std::vector<uint8_t>(2, 0xFF)));
        EXPECT_EQ(flash.chip.WindowByte(0), 0xFF);

        flash.pins.Frame({0xAB});
        EXPECT_FALSE(flash.chip.InDeepPowerDown());
        EXPECT_EQ(status(), 0xFF) << "at once after the release";
        flash.clock->WaitMicroseconds(part.deepPowerDownReleaseUs - 1);
        EXPECT_EQ(status(), 0xFF) << "a microsecond before its wake time ends";
        EXPECT_EQ(flash.chip.WindowByte(0), 0xFF);
        flash.clock->WaitMicroseconds(1);
        EXPECT_EQ(status(), awake) << "the write enable sent asleep was not heard";
        EXPECT_EQ(flash.chip.WindowByte(0), 0x00);

        // The signature read wakes it too, answering as it does awake.
        const std::vector<uint8_t> signature = flash.pins.Frame({0xAB, 0x00, 0x00, 0x00}, 2);
        flash.clock->WaitMicroseconds(part.deepPowerDownReleaseUs);
        flash.pins.Frame({0xB9});
        EXPECT_EQ(flash.pins.Frame({0xAB, 0x00, 0x00, 0x00}, 2), signature);
        EXPECT_FALSE(flash.chip.InDeepPowerDown());
    }
}

// Deep power-down lasts while the part is powered: a chip found in it (the
// machine file's fault) stays in it for every later process until one sends
// the release, and only a power-up ends it otherwise.
TEST(SimSpiFlash, DeepPowerDownLastsAcrossProcessesUntilReleaseOrPowerUp)
{
    const testkit::CScratchDirectory folder{"romvise-deep-power-down"};
    nlohmann::json description = GpuWithFlashFile(R"({"deep_power_down": true})");
    description["pci"][0]["model"]["eeprom"]["part"] = "EF/3011";
    const std::vector<uint8_t> jedec = {0xEF, 0x30, 0x11};
    const auto jedecId = [&](CSimMachine& machine)
    { return Pins(*FlashOf(machine), false).Frame({0x9F}, 3); };
    {
        auto machine = LoadMachineJson(description, folder);
        EXPECT_TRUE(FlashOf(*machine)->InDeepPowerDown()) << "found asleep";
        EXPECT_EQ(jedecId(*machine), (std::vector<uint8_t>(3, 0xFF)));
    }
    {
        auto machine = LoadMachineJson(description, folder);
        EXPECT_TRUE(FlashOf(*machine)->InDeepPowerDown()) << "a new process powers nothing up";
        Pins(*FlashOf(*machine), false).Frame({0xAB});
    }
    {
        auto machine = LoadMachineJson(description, folder);
        EXPECT_EQ(jedecId(*machine), jedec) << "woken by the process before";
        Pins(*FlashOf(*machine), false).Frame({0xB9});
    }
    std::filesystem::remove(SimChipPoweredFile((folder / "flash.bin").string()));
    description["pci"][0]["model"]["eeprom"].erase("faults");
    {
        auto machine = LoadMachineJson(description, folder);
        EXPECT_EQ(jedecId(*machine), jedec) << "powered up awake";
    }
    nlohmann::json wrong = GpuWithFlashFile(R"({"deep_power_down": true})");
    wrong["pci"][0]["model"]["eeprom"]["part"] = "1F/0065";
    const testkit::CScratchDirectory other{"romvise-deep-power-down-at25f"};
    const std::string refused = testkit::ErrorOf([&] { LoadMachineJson(wrong, other); });
    EXPECT_NE(refused.find("\"deep_power_down\": the part has no deep power-down"),
              std::string::npos)
        << refused;
}

// The W25Q80BV and GD25Q40 have status register 2 (0x35) with CMP: a
// two-byte 0x01 writes it, a one-byte 0x01 leaves it (CMP included), and the
// held write-protect pin refuses both. CMP set inverts what the protect bits
// protect: none set protects everything, all set nothing.
TEST(SimSpiFlash, StatusRegisterTwoTakesOnlyATwoByteWriteAndItsCmpInvertsTheProtection)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> write; // the 0x01 frame after write enable
        bool pinHeld;
        uint8_t status1;
        uint8_t status2;
        bool programTakes;
    };
    const Case cases[] = {
        {"one byte leaves CMP", {0x01, 0x00}, false, 0x00, 0x40, false},
        {"two bytes clear CMP", {0x01, 0x00, 0x00}, false, 0x00, 0x00, true},
        {"every protect bit with CMP protects nothing", {0x01, 0x1C}, false, 0x1C, 0x40, true},
        {"some protect bits with CMP", {0x01, 0x04}, false, 0x04, 0x40, false},
        {"protect bits without CMP", {0x01, 0x1C, 0x02}, false, 0x1C, 0x02, false},
        {"the pin refuses both", {0x01, 0x00, 0x00}, true, 0x00, 0x40, false},
    };
    for (const auto& [maker, device] : {std::pair<uint8_t, uint16_t>{0xEF, 0x4014}, {0xC8, 0x4013}})
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + " on " + ToHex(maker, 2));
            Chip flash(ESimSpiFlavour::Standard, CSimSpiFlash::FindPart(maker, device));
            flash.chip.SetStatus2(0x40);
            flash.chip.Faults().writeProtectPin = c.pinHeld;
            flash.pins.Frame({0x06});
            Pins& pins = flash.pins;
            flash.chip.SetLines(true, false, false);
            for (const uint8_t byte : c.write)
            {
                pins.Transfer(byte);
            }
            flash.chip.SetLines(false, false, false);
            flash.clock->WaitMicroseconds(flash.chip.Timing().writeStatus);
            EXPECT_EQ(pins.Frame({0x05}, 1)[0], c.status1);
            EXPECT_EQ(pins.Frame({0x35}, 1)[0], c.status2);
            pins.Frame({0x06});
            pins.Frame({0x02, 0x00, 0x00, 0x00, 0x12});
            EXPECT_EQ(flash.contents->At(0) == 0x12, c.programTakes);
        }
    }
}

// Status register 2 is non-volatile: the status file keeps it beside status
// register 1, so a power-up finds CMP as the last write left it; the machine
// file's "complement_protect" sets it on a part no write has changed.
TEST(SimSpiFlash, MachineFileChipKeepsStatusRegisterTwo)
{
    const testkit::CScratchDirectory folder{"romvise-status2"};
    nlohmann::json description = GpuWithFlashFile(R"({"complement_protect": true})");
    description["pci"][0]["model"]["eeprom"]["part"] = "EF/4014";
    {
        auto machine = LoadMachineJson(description, folder);
        CSimSpiFlash* chip = FlashOf(*machine);
        EXPECT_EQ(chip->Status2(), 0x40);
        Pins pins(*chip, false);
        pins.Frame({0x06});
        pins.Frame({0x01, 0x1C, 0x02});
    }
    std::filesystem::remove(SimChipPoweredFile((folder / "flash.bin").string()));
    auto machine = LoadMachineJson(description, folder);
    EXPECT_EQ(FlashOf(*machine)->Status(), 0x1C);
    EXPECT_EQ(FlashOf(*machine)->Status2(), 0x02);
    const std::optional<std::vector<uint8_t>> kept = CSimSpiFlash::ReadKeptStatus(
        SimChipStatusFile((folder / "flash.bin").string()), 2);
    EXPECT_EQ(kept, (std::vector<uint8_t>{0x1C, 0x02}));
}

// The SST26 can lock its 8 KiB blocks at both ends against reads (the upper
// bit of each pair in the register's first two bytes): such a block reads
// 0xFF by 0x03 and through the GPU's PROM window alike, in another process
// too, which finds the lock in the part's powered state; the blocks beside
// it read as they are. Write locks alone hide nothing; the global unlock
// clears the write locks and leaves the read locks, which a write of the
// register clears.
TEST(SimSpiFlash, ReadLockedBlocksReadAsErasedByEveryRead)
{
    const testkit::CScratchDirectory folder{"romvise-read-lock"};
    nlohmann::json description = GpuWithFlashFile("{}");
    description["pci"][0]["model"]["eeprom"]["part"] = "BF/2658";
    constexpr uint64_t kPromWindow = 0x300000;
    struct Probe
    {
        uint32_t address;
        bool hidden; // by a lock of the block at 0x2000 and the highest one
    };
    const Probe probes[] = {{0x1FFF, false}, {0x2000, true},   {0x3FFF, true},
                            {0x4000, false}, {0xFDFFF, false}, {0xFE000, true},
                            {0xFFFFF, true}};
    const auto lockFrames = [&](CSimMachine& machine, std::initializer_list<uint8_t> frame)
    {
        Pins pins(*FlashOf(machine), false);
        pins.Frame({0x06});
        pins.Frame(frame);
        machine.Clock().WaitMicroseconds(FlashOf(machine)->Timing().writeStatus);
    };
    {
        auto machine = LoadMachineJson(description, folder);
        FlashOf(*machine)->Contents().Fill(0, 0x100000, 0x5A);
        lockFrames(*machine, {0x42, 0x55 | 0x80, 0x55 | 0x08, 0xFF, 0xFF});
    }
    // The window first: a process that sent the part no command since
    // another changed the register still reads what the part gives now.
    const auto expectReads = [&](CSimMachine& machine, bool locked)
    {
        auto* gpu = dynamic_cast<CSimGpu*>(machine.FindDevice("gpu0"));
        for (const Probe& probe : probes)
        {
            SCOPED_TRACE(probe.address);
            EXPECT_EQ(gpu->ReadBar(gpu->Function(), 0, kPromWindow + probe.address, 1),
                      locked && probe.hidden ? 0xFF : 0x5A);
        }
        Pins pins(*FlashOf(machine), false);
        for (const Probe& probe : probes)
        {
            SCOPED_TRACE(probe.address);
            EXPECT_EQ(pins.Frame({0x03, static_cast<uint8_t>(probe.address >> 16),
                                  static_cast<uint8_t>(probe.address >> 8),
                                  static_cast<uint8_t>(probe.address)},
                                 1)[0],
                      locked && probe.hidden ? 0xFF : 0x5A);
        }
    };
    auto machine = LoadMachineJson(description, folder);
    expectReads(*machine, true);
    {
        auto other = LoadMachineJson(description, folder);
        lockFrames(*other, {0x98});
        EXPECT_EQ(FlashOf(*other)->BlockProtection(),
                  (std::vector<uint8_t>{0x80, 0x08, 0x00, 0x00}));
    }
    expectReads(*machine, true);
    {
        auto other = LoadMachineJson(description, folder);
        lockFrames(*other, {0x42, 0x55, 0x55, 0xFF, 0xFF});
    }
    expectReads(*machine, false);
}

// The SST25 parts' auto-address-increment sequence, opened on an unprotected
// part: until write disable ends it, the part takes only its next step and a
// status read, and ignores identification, reads, write enable and erase. A
// word step starts at the even address below the one sent.
TEST(SimSpiFlash, InsideAnAutoIncrementSequenceThePartTakesOnlyItsStepsAndWriteDisable)
{
    struct Case
    {
        uint16_t device;
        uint8_t opcode;
        uint32_t step;
    };
    for (const Case c : {Case{0x258C, 0xAD, 2}, Case{0x0049, 0xAF, 1}})
    {
        SCOPED_TRACE(c.device);
        Chip flash(ESimSpiFlavour::Standard, CSimSpiFlash::FindPart(0xBF, c.device));
        flash.contents->Fill(0x2000, 0x10, 0x00);
        flash.pins.Frame({0x50});
        flash.pins.Frame({0x01, 0x00});
        flash.clock->WaitMicroseconds(flash.chip.Timing().writeStatus);
        const std::vector<uint8_t> id = flash.pins.Frame({0x90, 0x00, 0x00, 0x00}, 2);
        flash.pins.Frame({0x06});
        // The odd address: a word step starts at 0x100, a byte step at 0x101.
        flash.pins.Frame({c.opcode, 0x00, 0x01, 0x01, 0x11, 0x22});
        flash.clock->WaitMicroseconds(100);
        EXPECT_TRUE(flash.chip.InAutoIncrement());

        EXPECT_EQ(flash.pins.Frame({0x90, 0x00, 0x00, 0x00}, 2),
                  (std::vector<uint8_t>{0xFF, 0xFF}));
        EXPECT_EQ(flash.pins.Frame({0x03, 0x00, 0x20, 0x00}, 1)[0], 0xFF);
        flash.pins.Frame({0x06});
        flash.pins.Frame({0x20, 0x00, 0x20, 0x00});
        EXPECT_EQ(flash.contents->At(0x2000), 0x00) << "the erase was ignored";
        EXPECT_EQ(flash.pins.Frame({0x05}, 1)[0], 0x02) << "latch set, not busy";

        flash.pins.Frame({c.opcode, 0x33, 0x44});
        flash.clock->WaitMicroseconds(100);
        flash.pins.Frame({0x04});
        EXPECT_FALSE(flash.chip.InAutoIncrement());
        EXPECT_EQ(flash.pins.Frame({0x90, 0x00, 0x00, 0x00}, 2), id);
        const std::vector<uint8_t> words = {0x11, 0x22, 0x33, 0x44};
        const std::vector<uint8_t> bytes = {0xFF, 0x11, 0x33, 0xFF};
        EXPECT_EQ(flash.contents->Read(0x100, 4), c.step == 2 ? words : bytes);
    }
}

// What a powered part holds outlives the process that talked to it, as on a
// running machine: a process that ends inside an auto-address-increment
// sequence (a kill) leaves the next one a part that still ignores its
// identification, with its protection as that process left it; only write
// disable, or a power-up, ends the sequence, and the power-up protects the
// part again.
TEST(SimSpiFlash, APoweredPartKeepsItsSequenceAcrossProcessesUntilItPowersUp)
{
    const testkit::CScratchDirectory folder{"romvise-powered"};
    nlohmann::json description = GpuWithFlashFile("{}");
    description["pci"][0]["model"]["eeprom"]["part"] = "BF/258C";
    {
        auto machine = LoadMachineJson(description, folder);
        Pins pins(*FlashOf(*machine), false);
        pins.Frame({0x50});
        pins.Frame({0x01, 0x00});
        machine->Clock().WaitMicroseconds(20000);
        pins.Frame({0x06});
        pins.Frame({0xAD, 0x00, 0x01, 0x00, 0x11, 0x22});
    }
    const auto jedecId = [&](CSimMachine& machine)
    { return Pins(*FlashOf(machine), false).Frame({0x9F}, 3); };
    const std::vector<uint8_t> answered = {0xBF, 0x25, 0x8C};
    {
        auto machine = LoadMachineJson(description, folder);
        EXPECT_EQ(jedecId(*machine), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
        Pins pins(*FlashOf(*machine), false);
        EXPECT_EQ(pins.Frame({0x05}, 1)[0], 0x02) << "unprotected, the latch still set";
        pins.Frame({0xAD, 0x33, 0x44});
    }
    {
        auto machine = LoadMachineJson(description, folder);
        EXPECT_EQ(FlashOf(*machine)->Contents().Read(0x100, 4),
                  (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
        EXPECT_TRUE(FlashOf(*machine)->InAutoIncrement());
    }
    std::filesystem::remove(SimChipPoweredFile((folder / "flash.bin").string()));
    auto machine = LoadMachineJson(description, folder);
    EXPECT_EQ(jedecId(*machine), answered);
    EXPECT_EQ(FlashOf(*machine)->Status(), 0x0C) << "powered up protected";
}

TEST(SimSpiFlash, ReadsAndIdentificationAnswers)
{
    Chip flash;
    flash.contents->Fill(0xFFFE, 2, 0x42);
    flash.contents->Fill(0, 1, 0x17);
    // A read runs on past the end of the chip to its start.
    EXPECT_EQ(flash.pins.Frame({0x03, 0x00, 0xFF, 0xFE}, 3),
              (std::vector<uint8_t>{0x42, 0x42, 0x17}));
    EXPECT_EQ(flash.pins.Frame({0x9F}, 3), (std::vector<uint8_t>{0xC2, 0x20, 0x10}));
    flash.chip.SetIdAnswer(0x15, {0x7F, 0x1F});
    EXPECT_EQ(flash.pins.Frame({0x15}, 3), (std::vector<uint8_t>{0x7F, 0x1F, 0x1F}));
}

TEST(SimSpiFlash, SstFlavourDrivesOnTheRisingEdgeAndTakesConfirmedCommands)
{
    Chip flash(ESimSpiFlavour::SST, CSimSpiFlash::FindPart(0xBF, 0x0049));
    EXPECT_EQ(flash.pins.Frame({0x90, 0x00, 0x00, 0x00}, 1)[0], 0xBF);
    EXPECT_EQ(flash.pins.Frame({0x90, 0x00, 0x00, 0x01}, 1)[0], 0x49);

    flash.contents->Fill(0, 0x2000, 0x00);
    flash.pins.Frame({0x20, 0x00, 0x10, 0x00, 0x00, 0x00}); // no 0xD0: ignored
    EXPECT_EQ(flash.contents->At(0x1000), 0x00);
    flash.pins.Frame({0x20, 0x00, 0x10, 0x00, 0xD0, 0x00});
    EXPECT_EQ(flash.contents->At(0x1000), 0xFF);
    EXPECT_EQ(flash.pins.Frame({0x9F}, 1)[0] & 1u, 0u); // busy: ready bit clear
    flash.clock->WaitMicroseconds(flash.chip.Timing().sectorErase);
    EXPECT_EQ(flash.pins.Frame({0x9F}, 1)[0] & 1u, 1u);

    // The byte after the data ends the command and is not programmed.
    flash.pins.Frame({0x10, 0x00, 0x10, 0x00, 0x12, 0x34, 0x00});
    flash.clock->WaitMicroseconds(1000);
    EXPECT_EQ(flash.pins.Frame({0xFF, 0x00, 0x10, 0x00, 0x00, 0x00}, 3),
              (std::vector<uint8_t>{0x12, 0x34, 0xFF}));
}

TEST(SimSpiFlash, MachineFileChipKeepsItsContentsOnDiskAndHasItsFaults)
{
    const testkit::CScratchDirectory folder{"romvise-spi"};
    const nlohmann::json description =
        GpuWithFlashFile(R"({"stuck_bits": [{"offset": "0x10", "mask": "0x80"}]})");
    for (int run = 0; run < 2; ++run)
    {
        auto machine = LoadMachineJson(description, folder);
        CSimSpiFlash* chip = FlashOf(*machine);
        ASSERT_NE(chip, nullptr);
        EXPECT_EQ(chip->Contents().Size(), 0x10000u);
        EXPECT_EQ(chip->Faults().stuckBits.at(0x10), (std::pair<uint8_t, uint8_t>{0x80, 0x00}));
        if (run == 0)
        {
            Pins pins(*chip, false);
            pins.Frame({0x06});
            pins.Frame({0x02, 0x00, 0x00, 0x10, 0xFF, 0x5A});
        }
        EXPECT_EQ(chip->Contents().At(0x10), 0x7F); // bit 7 is stuck at 0
        EXPECT_EQ(chip->Contents().At(0x11), 0x5A);
    }
}

// A part keeps its non-volatile status bits across power, so a machine-file
// chip keeps them across processes and power-ups: the next load of the
// machine finds the protection the last status write left. The SST25's
// status register is volatile: it keeps what was written while the machine
// runs, and powers up as the section's "status" (or else its datasheet) says.
TEST(SimSpiFlash, MachineFileChipKeepsItsNonVolatileStatusBits)
{
    struct Case
    {
        const char* name;
        const char* part;
        std::optional<uint8_t> wired; // the section's "status"
        std::vector<uint8_t> enable;  // one-byte frames before 0x01
        uint8_t written;
        bool powerCycled; // between the two processes
        uint8_t next;     // what 0x05 reads in the next process
    };
    const Case cases[] = {
        {"MX25L512 protected: BP0, BP1 and SRWD kept", "C2/2010", 0x0C, {0x06}, 0xFC, true, 0x8C},
        {"MX25L512 unprotected", "C2/2010", 0x0C, {0x06}, 0x00, true, 0x00},
        {"SST25VF010A unprotected: powers up as wired", "BF/0049", 0x00, {0x50}, 0x0C, true, 0x00},
        {"SST25VF010A unprotected: powers up protected", "BF/0049", {}, {0x50}, 0x00, true, 0x0C},
        {"SST25VF020B unprotected: stays so while powered", "BF/258C", {}, {0x50}, 0x00, false,
         0x00},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const testkit::CScratchDirectory folder{"romvise-spi"};
        nlohmann::json description = GpuWithFlashFile("{}");
        nlohmann::json& eeprom = description["pci"][0]["model"]["eeprom"];
        eeprom["part"] = c.part;
        if (c.wired)
        {
            eeprom["status"] = *c.wired;
        }
        {
            auto machine = LoadMachineJson(description, folder);
            CSimSpiFlash* chip = FlashOf(*machine);
            ASSERT_NE(chip, nullptr);
            Pins pins(*chip, false);
            for (const uint8_t opcode : c.enable)
            {
                pins.Frame({opcode});
            }
            pins.Frame({0x01, c.written});
        }
        if (c.powerCycled)
        {
            std::filesystem::remove(SimChipPoweredFile((folder / "flash.bin").string()));
        }
        auto machine = LoadMachineJson(description, folder);
        CSimSpiFlash* chip = FlashOf(*machine);
        ASSERT_NE(chip, nullptr);
        EXPECT_EQ(chip->Status(), c.next);
    }
}

TEST(SimSpiFlashDeathTest, StopAfterProgramsLeavesTheChipHalfWrittenOnDisk)
{
    const testkit::CScratchDirectory folder{"romvise-stop"};
    const nlohmann::json description = GpuWithFlashFile(R"({"stop_after_programs": 2})");
    // Three page programs are asked for; the process stops after the second.
    auto programThreePages = [&]
    {
        auto machine = LoadMachineJson(description, folder);
        CSimSpiFlash* chip = FlashOf(*machine);
        Pins pins(*chip, false);
        for (uint8_t page = 0; page < 3; ++page)
        {
            pins.Frame({0x06});
            pins.Frame({0x02, 0x00, page, 0x00, 0xA5});
            machine->Clock().WaitMicroseconds(chip->Timing().pageProgram);
        }
    };
    EXPECT_EXIT(programThreePages(), testing::ExitedWithCode(kSimStoppedExitCode), "");

    auto machine = LoadMachineJson(description, folder);
    CSimSpiFlash* chip = FlashOf(*machine);
    EXPECT_EQ(chip->Contents().At(0x000), 0xA5);
    EXPECT_EQ(chip->Contents().At(0x100), 0xA5);
    EXPECT_EQ(chip->Contents().At(0x200), 0xFF); // never programmed
}

// Erases the first three 4 KiB sectors of the machine's chip, one by one.
void EraseThreeBlocks(const nlohmann::json& description, const testkit::CScratchDirectory& folder)
{
    auto machine = LoadMachineJson(description, folder);
    CSimSpiFlash* chip = FlashOf(*machine);
    Pins pins(*chip, false);
    for (uint8_t block = 0; block < 3; ++block)
    {
        pins.Frame({0x06});
        pins.Frame({0x20, 0x00, static_cast<uint8_t>(block * 0x10), 0x00});
        machine->Clock().WaitMicroseconds(chip->Timing().sectorErase);
    }
}

TEST(SimSpiFlashDeathTest, StopAfterErasesLeavesTheChipHalfErasedOnDisk)
{
    const testkit::CScratchDirectory folder{"romvise-stop-erase"};
    const nlohmann::json description = GpuWithFlashFile(R"({"stop_after_erases": 2})");
    {
        auto machine = LoadMachineJson(description, folder);
        FlashOf(*machine)->Contents().Fill(0, 0x3000, 0x00);
    }
    // Three 4 KiB erases are asked for; the process stops after the second.
    EXPECT_EXIT(EraseThreeBlocks(description, folder),
                testing::ExitedWithCode(kSimStoppedExitCode), "");

    auto machine = LoadMachineJson(description, folder);
    CSimSpiFlash* chip = FlashOf(*machine);
    EXPECT_EQ(chip->Faults().stopAfterErases, 2u);
    EXPECT_EQ(chip->Contents().At(0x0000), 0xFF);
    EXPECT_EQ(chip->Contents().At(0x1FFF), 0xFF);
    EXPECT_EQ(chip->Contents().At(0x2000), 0x00); // never erased
}

// A power cut inside an erase leaves its unit partly erased: the half of its
// bytes from its start (prefix), or some bits of each byte set (scatter), and
// every bit either still the old content's or set; the blocks after it are
// untouched.
TEST(SimSpiFlashDeathTest, StopInsideEraseLeavesTheUnitPartlyErased)
{
    for (const char* left : {"prefix", "scatter"})
    {
        SCOPED_TRACE(left);
        const testkit::CScratchDirectory folder{"romvise-stop-inside"};
        const nlohmann::json description = GpuWithFlashFile(
            std::string(R"({"stop_inside_erase": 2, "partial_erase": ")") + left + "\"}");
        {
            auto machine = LoadMachineJson(description, folder);
            FlashOf(*machine)->Contents().Fill(0, 0x3000, 0x24);
        }
        EXPECT_EXIT(EraseThreeBlocks(description, folder),
                    testing::ExitedWithCode(kSimStoppedExitCode), "");

        auto machine = LoadMachineJson(description, folder);
        const std::vector<uint8_t> unit = FlashOf(*machine)->Contents().Read(0x1000, 0x1000);
        const auto erased = std::count(unit.begin(), unit.end(), uint8_t{0xFF});
        const bool fromOld = std::all_of(unit.begin(), unit.end(),
                                         [](uint8_t b) { return (b & 0x24) == 0x24; });
        EXPECT_TRUE(fromOld) << "bits only set";
        EXPECT_GT(erased, 0);
        EXPECT_LT(erased, 0x1000);
        if (std::string(left) == "prefix")
        {
            EXPECT_EQ(unit[0x7FF], 0xFF);
            EXPECT_EQ(unit[0x800], 0x24);
        }
        else
        {
            EXPECT_GT(std::count(unit.begin(), unit.end(), uint8_t{0x24}), 0) << "not in order";
        }
        EXPECT_EQ(FlashOf(*machine)->Contents().At(0x0000), 0xFF);
        EXPECT_EQ(FlashOf(*machine)->Contents().At(0x2000), 0x24);
    }
}

// A power cut inside a program leaves some of the bits it was clearing still
// set, scattered over the page; the power-up that follows forgets what the
// part held (here its write-enable latch, set again before the program).
TEST(SimSpiFlashDeathTest, StopInsideProgramLeavesSomeClearedBitsSet)
{
    const testkit::CScratchDirectory folder{"romvise-stop-program"};
    const nlohmann::json description = GpuWithFlashFile(R"({"stop_inside_program": 2})");
    EXPECT_EXIT(
        {
            auto machine = LoadMachineJson(description, folder);
            CSimSpiFlash* chip = FlashOf(*machine);
            Pins pins(*chip, false);
            for (uint8_t page = 0; page < 2; ++page)
            {
                pins.Frame({0x06});
                pins.Frame({0x02, 0x00, page, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
                machine->Clock().WaitMicroseconds(chip->Timing().pageProgram);
                pins.Frame({0x06});
            }
        },
        testing::ExitedWithCode(kSimStoppedExitCode), "");

    auto machine = LoadMachineJson(description, folder);
    CSimSpiFlash* chip = FlashOf(*machine);
    EXPECT_EQ(chip->Contents().Read(0x000, 16), std::vector<uint8_t>(16, 0x00));
    const std::vector<uint8_t> cut = chip->Contents().Read(0x100, 16);
    EXPECT_NE(cut, std::vector<uint8_t>(16, 0x00)) << "some bits still set";
    EXPECT_NE(cut, std::vector<uint8_t>(16, 0xFF)) << "some bits cleared";
    EXPECT_EQ(chip->Contents().At(0x120), 0xFF) << "past the program's bytes";
    EXPECT_EQ(Pins(*chip, false).Frame({0x05}, 1)[0] & 0x02, 0) << "powered up";
}

TEST(SimSpiFlash, MachineFileRefusesAnUnknownPart)
{
    // Unknown keys, and keys whose IDs only match a part once cut to size.
    for (const char* key : {"C2/9999", "1C2/2010", "C2/12010", "C2/2010x", "-C2/2010"})
    {
        nlohmann::json description = nlohmann::json::parse(R"({
          "pci": [{"address": "00:02.0", "vendor": "0x7E2B", "device": "0x1000", "class": "0x030000",
                   "bars": [{"index": 0, "size": "0x1000000", "address": "0xF1000000"}],
                   "model": {"kind": "gpu", "name": "gpu0", "device_kind": 6,
                             "eeprom": {"kind": "spi_flash"}}}]
        })");
        description["pci"][0]["model"]["eeprom"]["part"] = key;
        try
        {
            LoadMachineJson(description, ".");
            ADD_FAILURE() << key << " loaded";
        }
        catch (const std::exception& error)
        {
            EXPECT_NE(std::string(error.what())
                          .find(std::string("\"part\" is not a built-in part: \"") + key + "\""),
                      std::string::npos)
                << error.what();
        }
    }
}
