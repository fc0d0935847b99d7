#include "sim/SimFlashParts.h"

#include <algorithm>
#include <initializer_list>

namespace
{
constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * kKiB;
constexpr uint32_t kMs = 1000;
constexpr uint32_t kS = 1000 * kMs;

// Status register bits as the datasheets name them.
constexpr uint8_t kBp0 = 0x04;
constexpr uint8_t kBp1 = 0x08;
constexpr uint8_t kBp2 = 0x10;
constexpr uint8_t kTopBottom = 0x20;
constexpr uint8_t kBp3 = 0x20; // where a part with four protect bits has no TB
constexpr uint8_t kSectorProtect = 0x40;
constexpr uint8_t kQuadEnable = 0x40; // where a part has no SEC
// SRWD, SRP0, WPEN or BPL: the bit that locks the status register.
constexpr uint8_t kStatusLock = 0x80;
// Status register 2 of the W25Q and GD25Q parts: SRP1 (S8), QE (S9) and CMP
// (S14). The security-register lock bits between them are one-time
// programmable and left out.
constexpr uint8_t kStatus2Srp1 = 0x01;
constexpr uint8_t kStatus2QuadEnable = 0x02;
constexpr uint8_t kStatus2Complement = 0x40;

SimFlashId Id(std::initializer_list<uint8_t> bytes)
{
    SimFlashId id;
    for (const uint8_t byte : bytes)
    {
        id.bytes.at(id.length++) = byte;
    }
    return id;
}

const SimFlashId kNoId{};

// Erase commands by what they wipe: a 4 KiB sector, a block of the given
// size, the whole chip.
SimFlashErase Sector4K(uint8_t opcode, SimFlashTime time)
{
    return {opcode, 4 * kKiB, time};
}
SimFlashErase Block(uint8_t opcode, uint32_t bytes, SimFlashTime time)
{
    return {opcode, bytes, time};
}
SimFlashErase Chip(uint8_t opcode, SimFlashTime time)
{
    return {opcode, 0, time};
}

// Figures from each maker's datasheet, rounded; one row a part, every field
// named. Times are {typical, maximum} in microseconds; the wake from deep
// power-down (tRES1, or the SST26's standby recovery tSBR) is the
// datasheet's maximum, rounded up. The parts left without it (the Atmel
// AT25F, PMC Pm25LV and SST25/SST45 parts) have no deep power-down.
const std::vector<SimFlashPart>& Parts()
{
    // clang-format off
    static const std::vector<SimFlashPart> kParts = {
        // Macronix MX25L512E: 512 Kbit, uniform 4 KiB sectors in one 64 KiB block.
        {.name = "MX25L512E", .manufacturerId = 0xC2, .deviceId = 0x2010,
         .jedecId = Id({0xC2, 0x20, 0x10}), .readId = Id({0xC2, 0x05}),
         .signature = Id({0x05}), .productId = kNoId,
         .sizeBytes = 64 * kKiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {1400, 5 * kMs}, .byteProgram = {9, 50},
         .erases = {Sector4K(0x20, {40 * kMs, 200 * kMs}),
                    Block(0xD8, 64 * kKiB, {400 * kMs, 2 * kS}),
                    Chip(0x60, {500 * kMs, 2 * kS}),
                    Chip(0xC7, {500 * kMs, 2 * kS})},
         .protectBits = kBp0 | kBp1,
         .writableStatusBits = kBp0 | kBp1 | kStatusLock,
         .writeStatus = {40 * kMs, 100 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .deepPowerDownReleaseUs = 9},
        // Macronix MX25L4005A: 4 Mbit, 4 KiB sectors, 64 KiB blocks.
        {.name = "MX25L4005A", .manufacturerId = 0xC2, .deviceId = 0x2013,
         .jedecId = Id({0xC2, 0x20, 0x13}), .readId = Id({0xC2, 0x12}),
         .signature = Id({0x12}), .productId = kNoId,
         .sizeBytes = 512 * kKiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {1400, 5 * kMs}, .byteProgram = {9, 50},
         .erases = {Sector4K(0x20, {60 * kMs, 120 * kMs}),
                    Block(0x52, 64 * kKiB, {1 * kS, 2 * kS}),
                    Block(0xD8, 64 * kKiB, {1 * kS, 2 * kS}),
                    Chip(0x60, {4 * kS, 8 * kS}),
                    Chip(0xC7, {4 * kS, 8 * kS})},
         .protectBits = kBp0 | kBp1 | kBp2,
         .writableStatusBits = kBp0 | kBp1 | kBp2 | kStatusLock,
         .writeStatus = {5 * kMs, 100 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .deepPowerDownReleaseUs = 9},
        // Winbond's W25X family: 4 KiB sectors, 64 KiB blocks, one set of
        // commands and times; 0x90 and 0xAB answer one less than the last
        // JEDEC byte.
        {.name = "W25X10", .manufacturerId = 0xEF, .deviceId = 0x3011,
         .jedecId = Id({0xEF, 0x30, 0x11}), .readId = Id({0xEF, 0x10}),
         .signature = Id({0x10}), .productId = kNoId,
         .sizeBytes = 128 * kKiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {800, 5 * kMs}, .byteProgram = {10, 50},
         .erases = {Sector4K(0x20, {30 * kMs, 300 * kMs}),
                    Block(0xD8, 64 * kKiB, {250 * kMs, 1 * kS}),
                    Chip(0x60, {250 * kMs, 1 * kS}),
                    Chip(0xC7, {250 * kMs, 1 * kS})},
         .protectBits = kBp0 | kBp1,
         .writableStatusBits = kBp0 | kBp1 | kTopBottom | kStatusLock,
         .writeStatus = {10 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .deepPowerDownReleaseUs = 3},
        {.name = "W25X20", .manufacturerId = 0xEF, .deviceId = 0x3012,
         .jedecId = Id({0xEF, 0x30, 0x12}), .readId = Id({0xEF, 0x11}),
         .signature = Id({0x11}), .productId = kNoId,
         .sizeBytes = 256 * kKiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {800, 5 * kMs}, .byteProgram = {10, 50},
         .erases = {Sector4K(0x20, {30 * kMs, 300 * kMs}),
                    Block(0xD8, 64 * kKiB, {250 * kMs, 1 * kS}),
                    Chip(0x60, {500 * kMs, 2 * kS}),
                    Chip(0xC7, {500 * kMs, 2 * kS})},
         .protectBits = kBp0 | kBp1,
         .writableStatusBits = kBp0 | kBp1 | kTopBottom | kStatusLock,
         .writeStatus = {10 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .deepPowerDownReleaseUs = 3},
        {.name = "W25X40", .manufacturerId = 0xEF, .deviceId = 0x3013,
         .jedecId = Id({0xEF, 0x30, 0x13}), .readId = Id({0xEF, 0x12}),
         .signature = Id({0x12}), .productId = kNoId,
         .sizeBytes = 512 * kKiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {800, 5 * kMs}, .byteProgram = {10, 50},
         .erases = {Sector4K(0x20, {30 * kMs, 300 * kMs}),
                    Block(0xD8, 64 * kKiB, {250 * kMs, 1 * kS}),
                    Chip(0x60, {1 * kS, 4 * kS}),
                    Chip(0xC7, {1 * kS, 4 * kS})},
         .protectBits = kBp0 | kBp1 | kBp2,
         .writableStatusBits = kBp0 | kBp1 | kBp2 | kTopBottom | kStatusLock,
         .writeStatus = {10 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .deepPowerDownReleaseUs = 3},
        {.name = "W25X80", .manufacturerId = 0xEF, .deviceId = 0x3014,
         .jedecId = Id({0xEF, 0x30, 0x14}), .readId = Id({0xEF, 0x13}),
         .signature = Id({0x13}), .productId = kNoId,
         .sizeBytes = 1 * kMiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {800, 5 * kMs}, .byteProgram = {10, 50},
         .erases = {Sector4K(0x20, {30 * kMs, 300 * kMs}),
                    Block(0xD8, 64 * kKiB, {250 * kMs, 1 * kS}),
                    Chip(0x60, {2 * kS, 8 * kS}),
                    Chip(0xC7, {2 * kS, 8 * kS})},
         .protectBits = kBp0 | kBp1 | kBp2,
         .writableStatusBits = kBp0 | kBp1 | kBp2 | kTopBottom | kStatusLock,
         .writeStatus = {10 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .deepPowerDownReleaseUs = 3},
        // Winbond W25Q80BV: 8 Mbit, 4 KiB sectors, 32 and 64 KiB blocks; status
        // register 2 with CMP, written by a two-byte 0x01 (no 0x31).
        {.name = "W25Q80BV", .manufacturerId = 0xEF, .deviceId = 0x4014,
         .jedecId = Id({0xEF, 0x40, 0x14}), .readId = Id({0xEF, 0x13}),
         .signature = Id({0x13}), .productId = kNoId,
         .sizeBytes = 1 * kMiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {700, 3 * kMs}, .byteProgram = {10, 50},
         .erases = {Sector4K(0x20, {30 * kMs, 400 * kMs}),
                    Block(0x52, 32 * kKiB, {120 * kMs, 800 * kMs}),
                    Block(0xD8, 64 * kKiB, {150 * kMs, 1 * kS}),
                    Chip(0x60, {2 * kS, 6 * kS}),
                    Chip(0xC7, {2 * kS, 6 * kS})},
         .protectBits = kBp0 | kBp1 | kBp2,
         .writableStatusBits = kBp0 | kBp1 | kBp2 | kTopBottom | kSectorProtect | kStatusLock,
         .writeStatus = {10 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .writableStatus2Bits = kStatus2Srp1 | kStatus2QuadEnable | kStatus2Complement,
         .complementProtectBit = kStatus2Complement,
         .deepPowerDownReleaseUs = 3},
        // GigaDevice GD25Q40: 4 Mbit, 4 KiB sectors, 32 and 64 KiB blocks; status
        // register 2 with CMP, written by a two-byte 0x01.
        {.name = "GD25Q40", .manufacturerId = 0xC8, .deviceId = 0x4013,
         .jedecId = Id({0xC8, 0x40, 0x13}), .readId = Id({0xC8, 0x12}),
         .signature = Id({0x12}), .productId = kNoId,
         .sizeBytes = 512 * kKiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {600, 2400}, .byteProgram = {10, 50},
         .erases = {Sector4K(0x20, {50 * kMs, 300 * kMs}),
                    Block(0x52, 32 * kKiB, {200 * kMs, 1 * kS}),
                    Block(0xD8, 64 * kKiB, {300 * kMs, 1500 * kMs}),
                    Chip(0x60, {2 * kS, 5 * kS}),
                    Chip(0xC7, {2 * kS, 5 * kS})},
         .protectBits = kBp0 | kBp1 | kBp2,
         .writableStatusBits = kBp0 | kBp1 | kBp2 | kTopBottom | kSectorProtect | kStatusLock,
         .writeStatus = {5 * kMs, 30 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .writableStatus2Bits = kStatus2Srp1 | kStatus2QuadEnable | kStatus2Complement,
         .complementProtectBit = kStatus2Complement,
         .deepPowerDownReleaseUs = 20},
        // Spansion S25FL208K: 8 Mbit, 4 KiB sectors, 64 KiB blocks.
        {.name = "S25FL208K", .manufacturerId = 0x01, .deviceId = 0x4014,
         .jedecId = Id({0x01, 0x40, 0x14}), .readId = Id({0x01, 0x13}),
         .signature = Id({0x13}), .productId = kNoId,
         .sizeBytes = 1 * kMiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {1500, 3 * kMs}, .byteProgram = {10, 50},
         .erases = {Sector4K(0x20, {60 * kMs, 400 * kMs}),
                    Block(0xD8, 64 * kKiB, {500 * kMs, 1500 * kMs}),
                    Chip(0x60, {6 * kS, 15 * kS}),
                    Chip(0xC7, {6 * kS, 15 * kS})},
         .protectBits = kBp0 | kBp1 | kBp2,
         .writableStatusBits = kBp0 | kBp1 | kBp2 | kTopBottom | kStatusLock,
         .writeStatus = {10 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .deepPowerDownReleaseUs = 3},
        // Fidelix FM25F04: 4 Mbit, 4 KiB sectors, 64 KiB blocks.
        {.name = "FM25F04", .manufacturerId = 0xA1, .deviceId = 0x3113,
         .jedecId = Id({0xA1, 0x31, 0x13}), .readId = Id({0xA1, 0x12}),
         .signature = Id({0x12}), .productId = kNoId,
         .sizeBytes = 512 * kKiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {1500, 3 * kMs}, .byteProgram = {10, 50},
         .erases = {Sector4K(0x20, {90 * kMs, 300 * kMs}),
                    Block(0xD8, 64 * kKiB, {1 * kS, 2 * kS}),
                    Chip(0x60, {4 * kS, 8 * kS}),
                    Chip(0xC7, {4 * kS, 8 * kS})},
         .protectBits = kBp0 | kBp1 | kBp2,
         .writableStatusBits = kBp0 | kBp1 | kBp2 | kTopBottom | kStatusLock,
         .writeStatus = {10 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .deepPowerDownReleaseUs = 3},
        // ST M25P10 (the first version, before M25P10-A): 1 Mbit in four 32 KiB
        // sectors, 128-byte pages, no JEDEC ID; 0xAB answers the signature 0x10.
        {.name = "M25P10", .manufacturerId = 0x20, .deviceId = 0x0010,
         .jedecId = kNoId, .readId = kNoId,
         .signature = Id({0x10}), .productId = kNoId,
         .sizeBytes = 128 * kKiB, .pageBytes = 128, .autoIncrementOpcode = 0,
         .pageProgram = {1400, 5 * kMs}, .byteProgram = {10, 50},
         .erases = {Block(0xD8, 32 * kKiB, {1 * kS, 3 * kS}),
                    Chip(0xC7, {2 * kS, 6 * kS})},
         .protectBits = kBp0 | kBp1,
         .writableStatusBits = kBp0 | kBp1 | kStatusLock,
         .writeStatus = {5 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .deepPowerDownReleaseUs = 3},
        // ST M25P10-A: four 32 KiB sectors, 256-byte pages, a JEDEC ID.
        {.name = "M25P10-A", .manufacturerId = 0x20, .deviceId = 0x2011,
         .jedecId = Id({0x20, 0x20, 0x11}), .readId = kNoId,
         .signature = Id({0x10}), .productId = kNoId,
         .sizeBytes = 128 * kKiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {1400, 5 * kMs}, .byteProgram = {10, 50},
         .erases = {Block(0xD8, 32 * kKiB, {600 * kMs, 3 * kS}),
                    Chip(0xC7, {1 * kS, 3 * kS})},
         .protectBits = kBp0 | kBp1,
         .writableStatusBits = kBp0 | kBp1 | kStatusLock,
         .writeStatus = {5 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .deepPowerDownReleaseUs = 30},
        // ST M25P20: four 64 KiB sectors.
        {.name = "M25P20", .manufacturerId = 0x20, .deviceId = 0x2012,
         .jedecId = Id({0x20, 0x20, 0x12}), .readId = kNoId,
         .signature = Id({0x11}), .productId = kNoId,
         .sizeBytes = 256 * kKiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {1400, 5 * kMs}, .byteProgram = {10, 50},
         .erases = {Block(0xD8, 64 * kKiB, {600 * kMs, 3 * kS}),
                    Chip(0xC7, {2 * kS, 6 * kS})},
         .protectBits = kBp0 | kBp1,
         .writableStatusBits = kBp0 | kBp1 | kStatusLock,
         .writeStatus = {5 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .deepPowerDownReleaseUs = 30},
        // Tenx ICE25P05: the M25P05's geometry and commands (two 32 KiB
        // sectors, 128-byte pages); identified, as Atmel parts are, by 0x15.
        {.name = "ICE25P05", .manufacturerId = 0x5E, .deviceId = 0x0001,
         .jedecId = kNoId, .readId = kNoId,
         .signature = kNoId, .productId = Id({0x5E, 0x01}),
         .sizeBytes = 64 * kKiB, .pageBytes = 128, .autoIncrementOpcode = 0,
         .pageProgram = {1400, 5 * kMs}, .byteProgram = {10, 50},
         .erases = {Block(0xD8, 32 * kKiB, {1 * kS, 3 * kS}),
                    Chip(0xC7, {1 * kS, 3 * kS})},
         .protectBits = kBp0 | kBp1,
         .writableStatusBits = kBp0 | kBp1 | kStatusLock,
         .writeStatus = {5 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .deepPowerDownReleaseUs = 3},
        // Atmel AT25F512A: two 32 KiB sectors erased by 0x52, 0x62 erases the chip,
        // 128-byte pages; 0x15 answers the manufacturer and device codes. One
        // protect bit (BP0) covers the whole array; bits 3-6 read as 0.
        {.name = "AT25F512A", .manufacturerId = 0x1F, .deviceId = 0x0065,
         .jedecId = kNoId, .readId = kNoId,
         .signature = kNoId, .productId = Id({0x1F, 0x65}),
         .sizeBytes = 64 * kKiB, .pageBytes = 128, .autoIncrementOpcode = 0,
         .pageProgram = {2500, 5 * kMs}, .byteProgram = {10, 50},
         .erases = {Block(0x52, 32 * kKiB, {1100 * kMs, 2 * kS}),
                    Chip(0x62, {2200 * kMs, 4 * kS})},
         .protectBits = kBp0,
         .writableStatusBits = kBp0 | kStatusLock,
         .writeStatus = {10 * kMs, 20 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false},
        // Atmel AT25F2048: four 64 KiB sectors, 256-byte pages.
        {.name = "AT25F2048", .manufacturerId = 0x1F, .deviceId = 0x0063,
         .jedecId = kNoId, .readId = kNoId,
         .signature = kNoId, .productId = Id({0x1F, 0x63}),
         .sizeBytes = 256 * kKiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {2500, 5 * kMs}, .byteProgram = {10, 50},
         .erases = {Block(0x52, 64 * kKiB, {1100 * kMs, 2 * kS}),
                    Chip(0x62, {4 * kS, 8 * kS})},
         .protectBits = kBp0 | kBp1,
         .writableStatusBits = kBp0 | kBp1 | kStatusLock,
         .writeStatus = {10 * kMs, 20 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false},
        // PMC Pm25LV512: 4 KiB sectors (0xD7), 32 KiB blocks; 0xAB answers the
        // manufacturer code, then the device code.
        {.name = "Pm25LV512", .manufacturerId = 0x9D, .deviceId = 0x007B,
         .jedecId = kNoId, .readId = kNoId,
         .signature = Id({0x9D, 0x7B}), .productId = kNoId,
         .sizeBytes = 64 * kKiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {1500, 5 * kMs}, .byteProgram = {10, 50},
         .erases = {Block(0xD7, 4 * kKiB, {40 * kMs, 100 * kMs}),
                    Block(0xD8, 32 * kKiB, {40 * kMs, 100 * kMs}),
                    Chip(0xC7, {40 * kMs, 100 * kMs})},
         .protectBits = kBp0 | kBp1,
         .writableStatusBits = kBp0 | kBp1 | kStatusLock,
         .writeStatus = {5 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false},
        // PMC Pm25LV020: 4 KiB sectors (0xD7), 64 KiB blocks; a JEDEC ID under
        // the continuation code; three protect bits BP0-BP2.
        {.name = "Pm25LV020", .manufacturerId = 0x7F, .deviceId = 0x9D7D,
         .jedecId = Id({0x7F, 0x9D, 0x7D}), .readId = kNoId,
         .signature = Id({0x9D, 0x7D}), .productId = kNoId,
         .sizeBytes = 256 * kKiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {1500, 5 * kMs}, .byteProgram = {10, 50},
         .erases = {Block(0xD7, 4 * kKiB, {40 * kMs, 100 * kMs}),
                    Block(0xD8, 64 * kKiB, {40 * kMs, 100 * kMs}),
                    Chip(0xC7, {40 * kMs, 100 * kMs})},
         .protectBits = kBp0 | kBp1 | kBp2,
         .writableStatusBits = kBp0 | kBp1 | kBp2 | kStatusLock,
         .writeStatus = {5 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false},
        // SST45VF010: 1 Mbit in 4 KiB sectors, with SST's own command set (none
        // of the standard ID commands): 0x90 and an address read BF, then 42
        // (the ID it is known by); 0x20 and 0x60 erase a sector and
        // the chip once 0xD0 confirms them; 0x10 programs bytes one at a time;
        // 0x9F reads the status, whose bit 0 is set when ready. No software
        // write protection.
        {.name = "SST45VF010", .manufacturerId = 0xBF, .deviceId = 0x0042,
         .jedecId = kNoId, .readId = kNoId,
         .signature = kNoId, .productId = kNoId,
         .sizeBytes = 128 * kKiB, .pageBytes = 1, .autoIncrementOpcode = 0,
         .pageProgram = {14, 20}, .byteProgram = {14, 20},
         .erases = {Sector4K(0x20, {18 * kMs, 25 * kMs}),
                    Chip(0x60, {70 * kMs, 100 * kMs})},
         .protectBits = 0,
         .writableStatusBits = 0,
         .writeStatus = {10 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = true, .volatileStatus = false},
        // SST25VF010A: no JEDEC ID; 0x90 and 0xAB answer BF 49. Programs one byte
        // with 0x02 or a run with byte auto-address-increment (0xAF). Its
        // status register is written after 0x50, not after write enable, and
        // is volatile: it powers up with BP0 and BP1 set, every block
        // protected.
        {.name = "SST25VF010A", .manufacturerId = 0xBF, .deviceId = 0x0049,
         .jedecId = kNoId, .readId = Id({0xBF, 0x49}),
         .signature = Id({0xBF, 0x49}), .productId = kNoId,
         .sizeBytes = 128 * kKiB, .pageBytes = 1, .autoIncrementOpcode = 0xAF,
         .pageProgram = {14, 20}, .byteProgram = {14, 20},
         .erases = {Sector4K(0x20, {18 * kMs, 25 * kMs}),
                    Block(0x52, 32 * kKiB, {18 * kMs, 25 * kMs}),
                    Chip(0x60, {70 * kMs, 100 * kMs})},
         .protectBits = kBp0 | kBp1,
         .writableStatusBits = kBp0 | kBp1 | kStatusLock,
         .writeStatus = {10 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = true,
         .sstCommandSet = false, .volatileStatus = true,
         .powerUpStatus = kBp0 | kBp1},
        // SST25VF020B: word auto-address-increment (0xAD), 4, 32 and 64 KiB
        // erases; status writes after 0x50, and the power-up protection, as
        // on the SST25VF010A.
        {.name = "SST25VF020B", .manufacturerId = 0xBF, .deviceId = 0x258C,
         .jedecId = Id({0xBF, 0x25, 0x8C}), .readId = Id({0xBF, 0x8C}),
         .signature = Id({0xBF, 0x8C}), .productId = kNoId,
         .sizeBytes = 256 * kKiB, .pageBytes = 1, .autoIncrementOpcode = 0xAD,
         .pageProgram = {7, 10}, .byteProgram = {7, 10},
         .erases = {Sector4K(0x20, {18 * kMs, 25 * kMs}),
                    Block(0x52, 32 * kKiB, {18 * kMs, 25 * kMs}),
                    Block(0xD8, 64 * kKiB, {18 * kMs, 25 * kMs}),
                    Chip(0x60, {35 * kMs, 50 * kMs}),
                    Chip(0xC7, {35 * kMs, 50 * kMs})},
         .protectBits = kBp0 | kBp1,
         .writableStatusBits = kBp0 | kBp1 | kStatusLock,
         .writeStatus = {10 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = true,
         .sstCommandSet = false, .volatileStatus = true,
         .powerUpStatus = kBp0 | kBp1},
        // SST26WF080B: 4 KiB sectors; 0xD8 erases 64 KiB blocks, 32 and 8 KiB
        // ones at both ends. Block protection sits in its own register of 32
        // bits (16 for the eight 8 KiB blocks, one for each other block),
        // which powers up locking every block against writes, which 0x98
        // clears and 0x42 writes; the status register has no protect bits.
        // The 8 KiB blocks can be locked against reads as well, which 0x98
        // leaves and 0x42 clears. 0x8D locks the register down until the part
        // powers up again.
        {.name = "SST26WF080B", .manufacturerId = 0xBF, .deviceId = 0x2658,
         .jedecId = Id({0xBF, 0x26, 0x58}), .readId = kNoId,
         .signature = kNoId, .productId = kNoId,
         .sizeBytes = 1 * kMiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {500, 1500}, .byteProgram = {10, 50},
         .erases = {Sector4K(0x20, {18 * kMs, 25 * kMs}),
                    {.opcode = 0xD8, .bytes = 64 * kKiB, .time = {18 * kMs, 25 * kMs},
                     .smallBlocksAtTheEnds = true},
                    Chip(0xC7, {35 * kMs, 50 * kMs})},
         .protectBits = 0,
         .writableStatusBits = 0,
         .writeStatus = {10 * kMs, 15 * kMs},
         .globalUnlock = true, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .blockProtectionBytes = 4, .readLocksAtTheEnds = true,
         .blockProtectionLockDown = true,
         .deepPowerDownReleaseUs = 10},
        // ISSI IS25LP080D: 8 Mbit, 4 KiB sectors (0x20 or 0xD7), 32 and 64 KiB
        // blocks; four block-protect bits BP0-BP3, QE and SRWD above them.
        {.name = "IS25LP080D", .manufacturerId = 0x9D, .deviceId = 0x6014,
         .jedecId = Id({0x9D, 0x60, 0x14}), .readId = Id({0x9D, 0x13}),
         .signature = Id({0x13}), .productId = kNoId,
         .sizeBytes = 1 * kMiB, .pageBytes = 256, .autoIncrementOpcode = 0,
         .pageProgram = {200, 800}, .byteProgram = {10, 50},
         .erases = {Sector4K(0x20, {70 * kMs, 300 * kMs}),
                    Sector4K(0xD7, {70 * kMs, 300 * kMs}),
                    Block(0x52, 32 * kKiB, {100 * kMs, 500 * kMs}),
                    Block(0xD8, 64 * kKiB, {150 * kMs, 1 * kS}),
                    Chip(0x60, {1 * kS, 5 * kS}),
                    Chip(0xC7, {1 * kS, 5 * kS})},
         .protectBits = kBp0 | kBp1 | kBp2 | kBp3,
         .writableStatusBits = kBp0 | kBp1 | kBp2 | kBp3 | kQuadEnable | kStatusLock,
         .writeStatus = {2 * kMs, 15 * kMs},
         .globalUnlock = false, .statusWriteNeedsEwsr = false,
         .sstCommandSet = false, .volatileStatus = false,
         .deepPowerDownReleaseUs = 5},
    };
    // clang-format on
    return kParts;
}
} // namespace

uint8_t SimFlashNonVolatileStatusBits(const SimFlashPart& part)
{
    return part.volatileStatus ? 0 : part.writableStatusBits;
}

size_t SimFlashKeptStatusBytes(const SimFlashPart& part)
{
    return part.writableStatus2Bits != 0 ? 2 : 1;
}

std::span<const SimFlashPart> GetSimFlashParts()
{
    return Parts();
}

const SimFlashPart* FindSimFlashPart(uint8_t manufacturerId, uint16_t deviceId)
{
    for (const SimFlashPart& part : Parts())
    {
        if (part.manufacturerId == manufacturerId && part.deviceId == deviceId)
        {
            return &part;
        }
    }
    return nullptr;
}

const SimFlashErase* FindSimFlashErase(const SimFlashPart& part, uint8_t opcode)
{
    for (const SimFlashErase& erase : part.erases)
    {
        if (erase.opcode == opcode)
        {
            return &erase;
        }
    }
    return nullptr;
}

// SST26 block-protection register, most significant byte first: the first
// byte holds the (read lock, write lock) pairs of the four 8 KiB blocks at
// the top of the part, the highest block's in its top two bits; the second
// byte those of the four at the bottom, the block at 0x6000 in its top two
// bits and the block at 0 in its lowest two. The read lock is the upper bit
// of each pair.
std::optional<SimFlashRegisterBit> SimFlashReadLockBit(const SimFlashPart& part, uint32_t address)
{
    constexpr uint32_t kParameterBlock = 8 * kKiB;
    constexpr uint32_t kParameterBlocksAtAnEnd = 4;
    constexpr uint32_t kBitsPerPair = 2;
    if (!part.readLocksAtTheEnds || address >= part.sizeBytes)
    {
        return std::nullopt;
    }
    const uint32_t fromTop = part.sizeBytes - 1 - address;
    if (fromTop < kParameterBlocksAtAnEnd * kParameterBlock)
    {
        const uint32_t block = fromTop / kParameterBlock;
        return SimFlashRegisterBit{0, static_cast<uint8_t>(0x80u >> (kBitsPerPair * block))};
    }
    if (address < kParameterBlocksAtAnEnd * kParameterBlock)
    {
        const uint32_t block = address / kParameterBlock;
        return SimFlashRegisterBit{1, static_cast<uint8_t>(0x02u << (kBitsPerPair * block))};
    }
    return std::nullopt;
}

std::pair<uint32_t, uint32_t> SimFlashEraseRange(const SimFlashPart& part,
                                                 const SimFlashErase& erase, uint32_t address)
{
    const uint32_t size = part.sizeBytes;
    if (erase.bytes == 0)
    {
        return {0, size};
    }
    uint32_t bytes = erase.bytes;
    if (erase.smallBlocksAtTheEnds)
    {
        const uint32_t fromTop = size - 1 - address;
        const uint32_t nearEnd = std::min(address, fromTop);
        if (nearEnd < 32 * kKiB)
        {
            bytes = 8 * kKiB;
        }
        else if (nearEnd < 64 * kKiB)
        {
            bytes = 32 * kKiB;
        }
    }
    const uint32_t start = address / bytes * bytes;
    return {start, std::min(bytes, size - start)};
}
