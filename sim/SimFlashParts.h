#pragma once
// The serial flash parts the simulated machine can put behind a GPU's EEPROM
// pins, each with the facts its maker's datasheet gives: the answers to the
// identification commands, size, program page, the erase commands with what
// each erases, the status bits and the program and erase times.
//
// These facts are the simulator's own. They are written from the datasheets,
// not taken from the program's part catalogue, so that a wrong catalogue row
// shows up in the tests as it would on a board.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// A datasheet time: the typical figure, which the simulated chip takes, and
// the maximum the part may take.
struct SimFlashTime
{
    uint32_t typicalUs;
    uint32_t maximumUs;
};

struct SimFlashErase
{
    uint8_t opcode;
    // The bytes one command erases, from the address rounded down to that
    // size; 0 for a whole-chip erase.
    uint32_t bytes;
    SimFlashTime time;
    // SST26 block erase: the lowest and highest 64 KiB of the part are erased
    // as four 8 KiB blocks at the outer end and one 32 KiB block next to them.
    bool smallBlocksAtTheEnds = false;
};

// The bytes a part shifts out after an identification command (and after its
// address or dummy bytes); the last byte repeats. Empty: the part does not
// know the command and its output stays high.
struct SimFlashId
{
    uint8_t length = 0;
    std::array<uint8_t, 3> bytes{};
};

struct SimFlashPart
{
    const char* name;
    // The ID the part is known by: its JEDEC answer when it has one, else the
    // answer of its maker's older ID command. Machine files name parts by it.
    uint8_t manufacturerId;
    uint16_t deviceId;
    SimFlashId jedecId;   // 0x9F
    SimFlashId readId;    // 0x90 + three address bytes: manufacturer, device
    SimFlashId signature; // 0xAB + three dummy bytes
    SimFlashId productId; // 0x15 (Atmel's read product ID)
    uint32_t sizeBytes;
    // 0x02 programs up to this many bytes, wrapping inside the page; 1 on the
    // SST25 parts, whose 0x02 programs a single byte.
    uint32_t pageBytes;
    // SST auto-address-increment programming: 0xAF one byte a step, 0xAD two
    // bytes a step; 0 when the part has none.
    uint8_t autoIncrementOpcode;
    SimFlashTime pageProgram; // a whole page (the SST25 parts: one byte)
    SimFlashTime byteProgram; // one auto-address-increment step
    std::vector<SimFlashErase> erases;
    // Status register: the block-protect bits, every bit 0x01 may write, and
    // how long that write takes.
    uint8_t protectBits;
    uint8_t writableStatusBits;
    SimFlashTime writeStatus;
    // The ways a part departs from the standard SPI flash behaviour; all
    // false on a standard part.
    //
    // SST26: block protection sits in a register of its own, which powers up
    // with every block locked against writes; 0x98 after write enable clears
    // those locks, not the read locks, which only a write of the register
    // (0x42) clears.
    bool globalUnlock = false;
    // SST25: 0x01 takes effect only right after 0x50; write enable alone does
    // not open the status register.
    bool statusWriteNeedsEwsr = false;
    // SST45: the part speaks SST's own command set (see sim/SimSpiFlash.h),
    // not the standard one; a chip of it is of the SST flavour unless a
    // machine file says otherwise.
    bool sstCommandSet = false;
    // SST25: the status register is volatile and powers up as the board
    // wires it; on the other parts every writable status bit is
    // non-volatile and keeps its value across power.
    bool volatileStatus = false;
    // The status register as the part powers up (on the SST25 parts every
    // block protected); a machine file may give the board's own.
    uint8_t powerUpStatus = 0;
    // SST26: the length of the block-protection register (0x42 writes it,
    // 0x72 reads it): a write-lock bit for each block, and a read-lock bit
    // besides for each 8 KiB block, those pairs in its first two bytes.
    uint8_t blockProtectionBytes = 0;
    // SST26: the four 8 KiB blocks at each end of the part can be locked
    // against reads too (SimFlashReadLockBit); a read-locked block reads
    // 0xFF, by a read command and through the windows alike.
    bool readLocksAtTheEnds = false;
    // SST26: 0x8D after write enable locks the block-protection register
    // down: 0x42 and 0x98 are ignored until the part powers up again.
    bool blockProtectionLockDown = false;
    // Status register 2 (read with 0x35; 0 on a part without one): the bits
    // a two-byte 0x01 writes into it, all non-volatile. A one-byte 0x01
    // leaves it as it is (the stricter of the readings the datasheets of
    // this generation give).
    uint8_t writableStatus2Bits = 0;
    // The complement bit (CMP) of status register 2: set, it inverts what
    // the block-protect bits protect, so that none set protects the whole
    // part and all set protect nothing.
    uint8_t complementProtectBit = 0;
    // Deep power-down (0xB9): the part then ignores every command but the
    // release, 0xAB, and after the release ignores commands for this long
    // (the datasheet's tRES1, its maximum: the datasheets give no typical
    // figure). 0: the part has no deep power-down, and 0xAB is only its ID
    // command, if it has one.
    uint32_t deepPowerDownReleaseUs = 0;
};

// A bit of the block-protection register: the byte's index in the order
// 0x72 reads them, and the bit's mask in that byte.
struct SimFlashRegisterBit
{
    size_t byte;
    uint8_t mask;
};

// The status bits the part keeps across power.
uint8_t SimFlashNonVolatileStatusBits(const SimFlashPart& part);

// The bytes of status the part keeps across power: status register 1, and
// status register 2 on a part that has one.
size_t SimFlashKeptStatusBytes(const SimFlashPart& part);

std::span<const SimFlashPart> GetSimFlashParts();

// The part known by this ID, or null.
const SimFlashPart* FindSimFlashPart(uint8_t manufacturerId, uint16_t deviceId);

// The erase the opcode starts on the part, or null when it is no erase command.
const SimFlashErase* FindSimFlashErase(const SimFlashPart& part, uint8_t opcode);

// The read-lock bit that covers the byte at `address`, or nothing when no
// read lock covers it.
std::optional<SimFlashRegisterBit> SimFlashReadLockBit(const SimFlashPart& part, uint32_t address);

// The first byte and the length of what the erase wipes when sent with this
// address; the whole part for a chip erase.
std::pair<uint32_t, uint32_t> SimFlashEraseRange(const SimFlashPart& part,
                                                 const SimFlashErase& erase, uint32_t address);
