#pragma once
// Serial flash chips behind a simulated GPU's bit-banged EEPROM control
// register (see sim/SimEepromChip.h), in two flavours:
//
// Standard (SPI mode 0): the chip samples its input on the rising clock edge
// and shifts its output out on the falling edge. Commands: 0x9F JEDEC ID,
// 0x90 manufacturer/device ID, 0x15 product ID, 0xAB signature, 0x06 write
// enable, 0x04 write disable (also ends auto-address-increment programming),
// 0x05 read status (bit 0 busy, bit 1 write enable latch, the part's
// block-protect bits), 0x01 write status (needs the latch or 0x50; on the
// SST25 parts 0x50 in the frame just before), 0x50 enable write status, 0x98
// global unlock (after the latch, on the parts whose blocks power up locked
// in a register of their own: it clears the register's write locks, not its
// read locks), 0x8D the lock-down of that register (after the
// latch; 0x42 and 0x98 are then ignored until the part powers up again),
// 0x35 read status register 2 (on the parts that have one; a two-byte 0x01
// writes it, a one-byte 0x01 leaves it), 0xB9 deep power-down (on the parts
// that have it: the part then ignores every command but 0xAB, whose
// signature it still answers, and which wakes it; for the part's tRES1 after
// the frame of 0xAB ends it ignores every command, and the GPU's windows read
// 0xFF while it sleeps), 0x02 page
// program (clears bits only; the address wraps inside its page; one byte on
// the SST25 parts), 0xAD/0xAF word and byte auto-address-increment
// programming (the SST25 part's own one; the word step starts at the even
// address below the one sent), 0x03 read, 0x42 and 0x72 write and read the
// SST26's block-protection register, and the part's own erase opcodes. A
// block the register locks against reads reads 0xFF, by 0x03 and through
// the GPU's windows alike. Inside an auto-address-increment sequence the part takes only
// its next step, 0x04 and 0x05, and ignores every other command. Program and erase need the write
// enable latch, which they clear, and are refused while the block-protect
// bits protect any block (with CMP set in status register 2, while they
// leave any block unprotected) or the part's blocks are locked. Commands take effect when chip
// select rises.
//
// SST: the chip drives its output on the rising edge, so the driver samples
// after the pulse. Commands: 0x90 + address (0: manufacturer, 1: device),
// 0x60 + address + 0xD0 chip erase, 0x20 + address + 0xD0 erase of what the
// part's 0x20 erases, 0x10 + address + data + one trailing byte program (in
// order, wrapping inside the part's page), 0x9F status (bit 0 set
// when ready), 0xFF + address + two dummy bytes read.
//
// The part's own datasheet facts (sim/SimFlashParts.h) give its answers to
// the ID commands (a command the part does not know reads 0xFF), its size and
// page, which opcodes erase how much, its protect bits and its times. An erase
// wipes what the opcode wipes on the real part, so a driver that sends the
// wrong opcode loses the neighbouring blocks here as it would on a board.
// Tests may replace the answer of any ID command.
//
// Program and erase keep the chip busy for datasheet times on the machine's
// virtual clock. Contents live in a chip store, so a file-backed chip keeps
// what a run left behind. Such a chip also keeps, in a file beside it, what
// a powered part holds between two processes of a running machine: its
// status registers, the write-enable latch, an open auto-address-increment
// sequence, its block-protection register and its lock-down, deep
// power-down, and a hang. Each command reads
// that state and each change writes it, so every process on the machine
// talks to the same part; a kill leaves it as it was, and only a power-up
// (makemachine --power-on, or the power loss of a stop fault) returns the
// part to its power-up state.

#include "sim/SimEepromChip.h"
#include "sim/SimFlashParts.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class CVirtualClock;
struct SimCounters;

enum class ESimSpiFlavour
{
    Standard,
    SST,
};

// The times the chip takes, in microseconds: the part's typical datasheet
// figures unless a test or machine file sets others.
struct SimSpiFlashTiming
{
    uint64_t pageProgram = 700;
    uint64_t byteProgram = 10;    // one auto-address-increment step, one SST byte
    uint64_t sectorErase = 45000; // up to 4 KiB
    uint64_t blockErase = 150000; // larger erase blocks
    uint64_t chipErase = 2000000;
    uint64_t writeStatus = 10000;
    // The wake from deep power-down (the part's tRES1, its maximum).
    uint64_t wakeFromDeepPowerDown = 0;
};

struct SimSpiFlashFaults
{
    // Byte offset → (mask, value): the masked bits always hold the value.
    std::map<uint32_t, std::pair<uint8_t, uint8_t>> stuckBits;
    // Once busy, the chip never becomes ready again.
    bool neverReady = false;
    // Write enable is ignored: program, erase and status writes never act.
    bool loseWriteEnable = false;
    // The write-protect pin is held: status writes are ignored.
    bool writeProtectPin = false;
    // Other software on the running machine has locked the block-protection
    // register down (0x8D): the part is found so unless its powered state
    // says otherwise, and only a power-up ends it.
    bool blockProtectionLockedDown = false;
    // The part's status register 2 has its CMP bit set, as other software
    // left it; the status the part keeps across power takes precedence.
    bool complementProtect = false;
    // Other software on the running machine has put the part into deep
    // power-down (0xB9): the part is found so unless its powered state says
    // otherwise; 0xAB or a power-up ends it.
    bool deepPowerDown = false;
    // After each program, erase or status write the chip answers busy to
    // this many status reads beyond its busy time.
    uint32_t extraBusyReads = 0;
    // Those busy reads only after this program operation (counted from 1;
    // 0: after every operation).
    uint32_t slowProgram = 0;
    // The process stops, as on a power loss, right after this many program
    // operations (0: never). The contents written so far are on disk.
    uint32_t stopAfterPrograms = 0;
    // The same stop, right after this many erase operations (0: never).
    uint32_t stopAfterErases = 0;
    // The same stop inside this program operation (counted from 1; 0:
    // never), which leaves some of the bits it was clearing still set.
    uint32_t stopInsideProgram = 0;
    // The same stop inside this erase operation (counted from 1; 0: never),
    // which leaves its unit partly erased, as a power cut does on a real
    // part: a prefix of its bytes erased, or a scattered subset of its bits
    // set.
    uint32_t stopInsideErase = 0;
    bool scatteredPartialErase = false;
};

// The exit status of a process stopped by the stopAfterPrograms or
// stopAfterErases fault.
constexpr int kSimStoppedExitCode = 86;

struct SimFlashOperation
{
    uint32_t address;
    uint32_t length;
    bool operator==(const SimFlashOperation&) const = default;
};

class CSimSpiFlash : public ISimEepromChip
{
public:
    // `clock` and `counters` may be null (no busy time, nothing counted).
    CSimSpiFlash(std::string name, const SimFlashPart& part, ESimSpiFlavour flavour,
                 std::shared_ptr<CSimChipStore> contents, CVirtualClock* clock,
                 SimCounters* counters);
    ~CSimSpiFlash() override;
    CSimSpiFlash(const CSimSpiFlash&) = delete;
    CSimSpiFlash& operator=(const CSimSpiFlash&) = delete;

    // The simulated part known by this ID; std::invalid_argument when there is none.
    static const SimFlashPart& FindPart(uint8_t manufacturerId, uint16_t deviceId);
    const SimFlashPart& Part() const { return m_part; }
    uint32_t SizeInBytes() const { return m_size; }
    SimSpiFlashTiming& Timing() { return m_timing; }
    SimSpiFlashFaults& Faults() { return m_faults; }
    // Replaces the answer of an ID command (the bytes after the opcode, or
    // after its address bytes); the last byte repeats.
    void SetIdAnswer(uint8_t opcode, std::vector<uint8_t> answer);
    uint8_t Status() const { return m_status; }
    void SetStatus(uint8_t status) { m_status = status; }
    // Status register 2; 0 on a part without one.
    uint8_t Status2() const { return m_status2; }
    void SetStatus2(uint8_t status) { m_status2 = status & m_part.writableStatus2Bits; }
    // Keeps the status registers' non-volatile bits in the file across
    // processes, as the part keeps them across power: what the file held
    // (ReadKeptStatus) replaces those bits now, and each status write that
    // changes them writes the file again.
    void KeepStatusIn(const std::string& path, std::optional<std::vector<uint8_t>> kept);
    // The bytes a status file holds (SimFlashKeptStatusBytes of the part);
    // nothing when there is no file. Throws for a file that cannot be one
    // (sim/SimFiles.h) or holds another number of bytes.
    static std::optional<std::vector<uint8_t>> ReadKeptStatus(const std::string& path,
                                                              size_t bytes);
    // Keeps what the powered part holds in the file, shared by every
    // process on the machine: read now and before each command, written at
    // each change. No file, or an empty one, is a part just powered up.
    void KeepPoweredStateIn(const std::string& path);
    // The block-protection register of a part that has one locks a block:
    // every block from power-up until 0x98 (or a write of the register)
    // unlocks them all.
    bool BlocksLocked() const;
    // The block-protection register is locked down (0x8D) until power-up.
    bool BlockProtectionLockedDown() const { return m_lockedDown; }
    // What other software left the part in (the faults' lock-down and deep
    // power-down), as the part is found on a machine that has not powered up
    // since: unless a process on this machine has already left the part's
    // powered state, which says for itself.
    void FindAsOtherSoftwareLeftIt();
    // The part is in deep power-down (0xB9) until 0xAB wakes it.
    bool InDeepPowerDown() const { return m_deepPowerDown; }
    const std::vector<uint8_t>& BlockProtection() const { return m_blockProtection; }
    bool InAutoIncrement() const { return m_autoIncrement; }

    // What the chip did, in order.
    const std::vector<SimFlashOperation>& Erases() const { return m_erases; }
    const std::vector<SimFlashOperation>& Programs() const { return m_programs; }
    uint64_t BytesClocked() const { return m_bytesClocked; }
    uint64_t StatusReads() const { return m_statusReads; }
    uint64_t CommandCount(uint8_t opcode) const;
    void ClearHistory();

    // ISimEepromChip.
    std::string Name() const override { return m_name; }
    void SetLines(bool selected, bool clock, bool dataIn) override;
    bool DataOut() const override { return m_dataOut; }
    void Release() override;
    CSimChipStore& Contents() override { return *m_contents; }
    // The byte as the part gives it: 0xFF in a read-locked block.
    uint8_t WindowByte(uint32_t offset) override;
    void WindowBytes(uint32_t offset, std::span<uint8_t> bytes) override;

private:
    bool IsBusy() const;
    bool IsProtected() const;
    bool ReadLocked(uint32_t address) const;
    // The byte a read command shifts out at the address.
    uint8_t ReadableByte(uint32_t address) const;
    // `programming`: the busy time of a program operation about to be done.
    void StartBusy(uint64_t microseconds, bool programming = false);
    void BeginFrame();
    void EndFrame();
    void ByteReceived(uint8_t value);
    uint8_t NextOutputByte();
    uint8_t SstOutputByte(uint8_t opcode, size_t received);
    uint8_t IdAnswer(uint8_t opcode, size_t index) const;
    // One status read: busy, using up an extra busy read when past the busy time.
    bool StatusReadBusy();
    uint8_t StandardStatus();
    uint32_t FrameAddress() const;
    void ExecuteStandard();
    void ExecuteWriteStatus(size_t length);
    void WriteBackStatus() const;
    void ExecutePageProgram(size_t length);
    void ExecuteAutoIncrement(uint8_t opcode, size_t length);
    void ExecuteErase(uint8_t opcode, size_t length);
    void ExecuteSst();
    void ExecuteWriteBlockProtection(size_t length);
    void ExecuteGlobalUnlock();
    void ExecuteLockDown();
    // A frame sent in deep power-down: 0xAB wakes the part, the rest are
    // ignored.
    void ExecuteAsleep(uint8_t opcode);
    // The block-protect bits leave some block protected, CMP considered.
    bool StatusProtects() const;
    // Inside an auto-address-increment sequence: the commands the part takes.
    bool TakesInsideAutoIncrement(uint8_t opcode) const;
    // The powered state as the file holds it.
    std::vector<uint8_t> PoweredState() const;
    void LoadPoweredState();
    void SavePoweredState();
    // A power loss: the part powers up afresh next time.
    [[noreturn]] void LosePower();
    [[noreturn]] void StopInsideProgram(uint32_t address, const uint8_t* data, size_t length,
                                        bool wrapInPage);
    void Program(uint32_t address, const uint8_t* data, size_t length, bool wrapInPage);
    void Erase(uint32_t address, uint32_t length);
    // Ends the process, as a power loss, once `done` operations reach a
    // non-zero `stopAfter`.
    void StopWhenCountReached(size_t done, uint32_t stopAfter);
    // Leaves the unit partly erased, written back, and ends the process.
    [[noreturn]] void StopInsideErase(uint32_t address, uint32_t length);
    // The erase the opcode starts, with the address the frame carries.
    void EraseByOpcode(const SimFlashErase& erase, uint32_t address);
    uint64_t EraseTime(uint32_t length) const;
    void ApplyStuckBits(uint32_t address, uint32_t length);

    std::string m_name;
    SimFlashPart m_part;
    ESimSpiFlavour m_flavour;
    std::shared_ptr<CSimChipStore> m_contents;
    CVirtualClock* m_clock;
    SimCounters* m_counters;
    uint64_t* m_frameBytes = nullptr; // m_counters' "spi.bytes" and "spi.frames"
    uint64_t* m_frames = nullptr;
    uint32_t m_size;
    uint32_t m_pageSize;
    SimSpiFlashTiming m_timing;
    SimSpiFlashFaults m_faults;
    std::map<uint8_t, std::vector<uint8_t>> m_idAnswers;

    // Lines and shift registers.
    bool m_selected = false;
    bool m_clockLine = false;
    bool m_dataOut = true;
    unsigned m_bitCount = 0;
    uint8_t m_shiftIn = 0;
    uint8_t m_shiftOut = 0xFF;
    std::vector<uint8_t> m_frame;
    size_t m_received = 0;
    bool m_statusLatched = false;
    uint8_t m_latchedStatus = 0;
    bool m_statusPending = false;

    // Chip state.
    uint8_t m_status = 0;
    uint8_t m_status2 = 0;
    bool m_lockedDown = false;
    bool m_deepPowerDown = false;
    // On the virtual clock: the part ignores frames that begin before it
    // has woken from deep power-down. Not kept between processes: no process
    // starts within a part's wake time of another's end.
    uint64_t m_awakeFrom = 0;
    // The frame began while the part was still waking: it is ignored.
    bool m_frameUnheard = false;
    bool m_writeEnabled = false;
    bool m_statusWriteEnabled = false;
    std::vector<uint8_t> m_blockProtection;
    // Where the non-volatile status bits are kept; empty: in memory only.
    std::string m_statusFile;
    // Where the powered state is shared; -1: in this process only.
    std::string m_poweredFile;
    std::unique_ptr<CSimChipStore> m_powered;
    std::vector<uint8_t> m_savedPoweredState;
    // The opcode of the frame before the one that ends now.
    uint8_t m_previousOpcode = 0;
    bool m_autoIncrement = false;
    uint32_t m_autoIncrementAddress = 0;
    uint64_t m_busyUntil = 0;
    bool m_everBusy = false;
    uint32_t m_busyReadsLeft = 0;

    std::vector<SimFlashOperation> m_erases;
    std::vector<SimFlashOperation> m_programs;
    std::map<uint8_t, uint64_t> m_commands;
    uint64_t m_bytesClocked = 0;
    uint64_t m_statusReads = 0;
};
