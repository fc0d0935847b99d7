#pragma once
// The texts of a protection change that a part refused, or whose outcome the
// run cannot read back, for every EEPROM driver: each says what happened and
// a step that works.

#include <cstdint>
#include <string>
#include <vector>

// Status register bit 7 (SRP, SRWD, BPL): set, the write-protect pin holds
// the status register while the pin is held.
inline constexpr uint8_t kStatusRegisterProtectBit = 0x80;

// Why a change of the protection did not show in the registers read back.
enum class EProtectionRefusal
{
    // The part did not set its write-enable latch.
    WriteEnableNotTaken,
    // The status register's protect bit (SRP) is set and the register kept
    // its bits: the write-protect pin holds it.
    HeldByPin,
    // The status register kept its bits with SRP clear.
    StatusNotTaken,
    // The SST26's block-protection register kept its bits after write
    // enable: it is locked down until the part powers up again.
    LockedDown,
    // The part stayed busy through the change.
    StillBusy,
};

// The text of a refusal; `registers` are the bytes read back, shown where
// they tell the user something.
std::string ProtectionRefusalText(EProtectionRefusal refusal,
                                  const std::vector<uint8_t>& registers);

// Behind the microcontroller, which reads status register 1 alone: the text
// for a part whose protection also lies where the microcontroller cannot
// read (the SST26's block-protection register, status register 2's CMP bit).
std::string UnreadableProtectionText(const std::string& partName, bool lock,
                                     bool blockProtectionRegister);
