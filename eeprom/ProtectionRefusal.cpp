/*
 * Builds the user-facing text for an EEPROM protection change that a part refused, or whose
 * outcome cannot be read back. ProtectionRefusalText picks one fixed message for each refusal
 * kind, and splices the read-back register bytes into the two kinds where they tell the user
 * something. UnreadableProtectionText chooses between a block-protection-register text and a
 * status-register-2 CMP text, naming the part and whether a lock or an unlock was asked.
 */
#include "eeprom/ProtectionRefusal.h"

#include "core/TextHelpers.h"

namespace
{
// Formats bytes as space-separated two-digit hex, each with a 0x prefix: {0x80, 0x0C} gives "0x80
// 0x0C". An empty vector gives an empty string, so the parentheses around it in the text come out
// empty.
std::string Shown(const std::vector<uint8_t>& registers)
{
    std::string shown;
    for (const uint8_t byte : registers)
    {
        // The first byte gets no leading space because shown is still empty at that point.
        shown += (shown.empty() ? "0x" : " 0x") + ToHex(byte, 2);
    }
    return shown;
}
} // namespace

std::string ProtectionRefusalText(EProtectionRefusal refusal, const std::vector<uint8_t>& registers)
{
    // Only StatusNotTaken and LockedDown show the registers; the other cases ignore them.
    switch (refusal)
    {
    case EProtectionRefusal::WriteEnableNotTaken:
        return "The EEPROM did not take write enable, so its protection was not changed. Turn "
               "the machine off and on, then try again; a part that still refuses write enable "
               "needs service.";
    case EProtectionRefusal::HeldByPin:
        return "The EEPROM's write-protect pin holds its status register: the register's "
               "protect bit (SRP) is set, and while the pin is held (by a jumper on the board or "
               "the board's hardware write protection) the part takes no status write, so its "
               "protection was not changed. Release the pin (take the jumper off, or switch the "
               "hardware write protection off), then try again.";
    case EProtectionRefusal::StatusNotTaken:
        return "The EEPROM did not take the status write that changes its protection (its "
               "status register reads back " +
               Shown(registers) +
               "), so its protection was not changed. Its write-protect pin may be held (by a "
               "jumper on the board or the board's hardware write protection): release it and "
               "try again; if the part still refuses, turn the machine off and on, then try "
               "again.";
    case EProtectionRefusal::LockedDown:
        return "The EEPROM's block-protection register is locked down (other software sent the "
               "part its lock-down command), so its protection was not changed: the part keeps "
               "the register as it is (" +
               Shown(registers) +
               ") until it powers up again. Turn the machine off and on, then try again.";
    case EProtectionRefusal::StillBusy:
        return "The EEPROM stayed busy and did not finish the change of its protection. Turn "
               "the machine off and on (the part leaves busy when it powers up again), then try "
               "again; a part that stays busy again needs service.";
    }
    // Reached only for a value outside the named cases, such as an integer cast to the enum; the
    // caller then gets an empty string.
    return {};
}

std::string UnreadableProtectionText(const std::string& partName, bool lock,
                                     bool blockProtectionRegister)
{
    // Fills "whether the protection was ...", so a lock reads "set" and an unlock reads "lifted".
    const std::string asked = lock ? "set" : "lifted";
    // True selects the text for the unreadable block-protection register; false selects the text
    // for the CMP bit of status register 2.
    if (blockProtectionRegister)
    {
        return "The microcontroller cannot read the block-protection register of this EEPROM (" +
               partName + "), so this run cannot tell whether the protection was " + asked +
               ". The unlock was sent; if other software locked the register down, the part "
               "ignored it and keeps its protection until it powers up again. If a flash then "
               "fails its compare, turn the machine off and on, then flash again.";
    }
    return "The microcontroller reads only status register 1 of this EEPROM (" + partName +
           "): its protect bits read back as asked, but the CMP bit of status register 2, which "
           "inverts what they protect, can neither be read nor written through it, so this run "
           "cannot tell whether the protection was " +
           asked +
           ". If a flash then fails its compare, or a protected part takes a write, CMP is set: "
           "clear it with a two-byte status write from an SPI programmer on the EEPROM.";
}
