/*
 * Builds a test fixture around one flash part. The constructor looks up the part by manufacturer
 * and device id, sizes a shared byte store to it, and attaches a simulated SPI chip over that
 * store to the rig's GPU. It then creates the device object and routes every log tier into
 * logText. Tests open an EEPROM with Open or OpenIdentified, seed or inspect the chip with Fill
 * and Bytes, and can drive its pins directly with SendFrames.
 */
#pragma once
// A simulated GPU with a serial flash chip model on its EEPROM pins, the
// device class over it, and a log whose lines the tests can read.

#include "core/Console.h"
#include "core/Log.h"
#include "eeprom/IEEPROM.h"
#include "sim/SimSpiFlash.h"
#include "testkit/machine/SimGpuRig.h"

#include <initializer_list>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

struct FlashRig
{
    FlashRig(uint8_t manufacturer, uint16_t deviceId,
             ESimSpiFlavour flavour = ESimSpiFlavour::Standard, uint32_t deviceKind = 6)
        : rig(SimGpuConfigForKind(deviceKind))
    {
        const SimFlashPart& part = CSimSpiFlash::FindPart(manufacturer, deviceId);
        // The store is shared: the chip reads and writes it over the bus, while Fill and Bytes
        // touch it directly with no bus traffic.
        contents = std::make_shared<CSimChipStore>(part.sizeBytes);
        // The chip runs on the rig machine's clock and counters, so rig must already be built; it
        // is declared first among the fields.
        chip = std::make_shared<CSimSpiFlash>("flash", part, flavour, contents,
                                              &rig.machine->Clock(), &rig.machine->Counters());
        rig.gpu->AttachChip(chip);
        // The device is created only after the chip is attached to the GPU.
        device = IDevice::Create(rig.OpenAccessor(), static_cast<int32_t>(deviceKind));
        // The tier range spans Lowest to Highest, so every message logged through log lands in
        // logText for the tests to search.
        log.AddSink(&logText, LogTier::Lowest, LogTier::Highest);
    }

    CRefPtr<IEEPROM> Open(uint32_t romType = 1, int32_t retries = 3, bool softwareRead = false)
    {
        CRefPtr<IEEPROM> eeprom =
            CreateEEPROM(GetConsole(), device, romType, retries, softwareRead, false);
        return eeprom;
    }

    // Identified, or the test stops.
    CRefPtr<IEEPROM> OpenIdentified(uint32_t romType = 1, int32_t retries = 3,
                                    bool softwareRead = false)
    {
        CRefPtr<IEEPROM> eeprom = Open(romType, retries, softwareRead);
        // Short-circuit order matters: a null EEPROM throws before Identify is ever called on it.
        if (!eeprom || !eeprom->Identify(GetEEPROMDatabase(), log))
        {
            throw std::runtime_error("the flash part was not identified");
        }
        return eeprom;
    }

    void Fill(const std::vector<uint8_t>& bytes) { contents->Write(0, bytes); }
    // Frames sent at the chip's pins as another master would, mode 0.
    static void SendFrames(CSimSpiFlash& chip, std::initializer_list<std::vector<uint8_t>> frames)
    {
        for (const std::vector<uint8_t>& frame : frames)
        {
            // Each frame starts with the first line raised and ends with it dropped. Each bit is
            // set with the second line low, then that line is pulsed high and low while the data
            // holds steady. Bits go most significant first, so 0x9F sends 1,0,0,1,1,1,1,1.
            chip.SetLines(true, false, false);
            for (const uint8_t value : frame)
            {
                for (int bit = 7; bit >= 0; --bit)
                {
                    const bool data = (value >> bit) & 1u;
                    chip.SetLines(true, false, data);
                    chip.SetLines(true, true, data);
                    chip.SetLines(true, false, data);
                }
            }
            chip.SetLines(false, false, false);
        }
    }
    std::vector<uint8_t> Bytes() const { return contents->Read(0, contents->Size()); }
    uint32_t ControlRegister() const { return rig.gpu->Register(0xE204); }

    CSimGpuRig rig;
    std::shared_ptr<CSimChipStore> contents;
    std::shared_ptr<CSimSpiFlash> chip;
    CRefPtr<IDevice> device;
    std::ostringstream logText;
    CLog log;
};

// The same seed always gives the same bytes; each byte is the low 8 bits of one generator output.
inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes)
    {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

// A GPU-kind image holding the bytes at buffer offset 0, offset mode off.
inline CRefPtr<IROMImage> ImageOf(const std::vector<uint8_t>& bytes)
{
    CRefPtr<IROMImage> image = IROMImage::Create(kROMImageGPU);
    image->SetOffsetMode(false);
    image->WriteBlock(bytes.data(), 0, static_cast<uint32_t>(bytes.size()));
    return image;
}
