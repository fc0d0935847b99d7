#pragma once
// Blocks a part may hide from reads without the run knowing: the SST26
// behind the microcontroller can lock its 8 KiB blocks at both ends against
// reads (other software may set such locks), a locked block reads as erased,
// and the microcode cannot read the part's block-protection register. Such
// a block that reads erased may be locked, or erased: the run says so rather
// than calling the part erased or a save of it whole.

#include "eeprom/IEEPROM.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// "0x000000-0x007FFF and 0x0F8000-0x0FFFFF": SPI parts take 24-bit addresses.
std::string RangesText(const std::vector<EEPROMRange>& ranges);

// The blocks of `locks` that may be hidden and read all erased in `content`
// (the part from address 0; a block past its end is not judged); none when
// the part says which blocks it locks.
std::vector<EEPROMRange> BlocksThatMayBeHidden(const EEPROMReadLocks& locks,
                                               std::span<const uint8_t> content);

// How many bytes from the part's start tell a hidden head: the lockable
// blocks in a row from address 0, and as many after them; 0 where the part
// says which blocks it locks, or where those bytes are more than the part.
uint32_t HiddenHeadSpan(const EEPROMReadLocks& locks, uint32_t partSize);

// The blocks from the part's start that read erased and may be hidden, where
// the bytes after the lockable blocks hold firmware (`content`: the part from
// address 0, HiddenHeadSpan bytes or more); nothing otherwise. (A part erased
// there too is taken for blank: a firmware shorter than the lockable blocks,
// all of it hidden, cannot be told from none.)
std::optional<EEPROMRange> HiddenHead(const EEPROMReadLocks& locks,
                                      std::span<const uint8_t> content);

// "the EEPROM reads as erased at R<where>, and may be locked against reads
// there by other software (the microcontroller cannot read its block
// locks)", lower-case to follow a text.
std::string MayBeHiddenText(const std::vector<EEPROMRange>& ranges, const std::string& where = "");

// The step that lifts such locks. The microcontroller's unlock (the part's
// global unlock) clears write locks only, so a lift of the protection
// (--protectoff) would leave them; the part powers up with none.
inline constexpr const char* kPowerCycleLiftsReadLocks =
    "Turn the machine off and on (the part powers up with no block locked against reads), "
    "then run this again.";
// Begins what holds where a block still reads erased after that power
// cycle: it is erased, not locked.
inline constexpr const char* kIfStillReadsSo =
    "If it still reads so once the machine has been turned off and on, ";
