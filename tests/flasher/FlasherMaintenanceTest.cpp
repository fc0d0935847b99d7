// EEPROM maintenance on the simulated machine: the erase and its two
// questions, the dump listing, and the software write protection.

#include "FirmwareImages.h"
#include "FlasherMachine.h"
#include "core/Exceptions.h"
#include "testkit/ErrorOf.h"

#include <gtest/gtest.h>

#include <algorithm>

using testkit::ErrorOf;

namespace
{
// 0xFF is the erased byte value. An empty vector also counts as erased.
bool AllErased(const std::vector<uint8_t>& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

// keys are the single-key answers and lines are the typed answers, each queued in order; skip is
// passed to EraseEEPROM; erased is the expected outcome.
struct EraseCase
{
    const char* name;
    std::vector<int> keys;
    std::vector<std::string> lines;
    bool skip;
    bool erased;
};

// Only a 'y' followed by exactly "YES", or skipping both questions, erases the chip. Any other
// key, or a lower-case "yes", refuses.
const EraseCase kEraseCases[] = {
    {"'y' then YES", {'y'}, {"YES"}, false, true},
    {"any other key", {'n'}, {"YES"}, false, false},
    {"'y' then a lower-case yes", {'y'}, {"yes"}, false, false},
    {"skipped questions", {}, {}, true, true},
};
} // namespace

TEST(FlasherErase, AsksTwiceOnAGpuAndErasesOnlyOnBothYeses)
{
    for (const EraseCase& c : kEraseCases)
    {
        SCOPED_TRACE(c.name);
        // Each case builds a fresh machine, so the chip always starts with the firmware.
        CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
        // An adapter type whose catalogue flag A is clear: the typed question
        // follows the single key.
        CRefPtr<IDisplayAdapter> adapter = rig.AdapterWithFlagA(0, 0);
        // The snapshot lets a refusal be checked as leaving the chip untouched.
        const std::vector<uint8_t> before = rig.ChipBytes(0);
        rig.console->keys.assign(c.keys.begin(), c.keys.end());
        rig.console->lines.assign(c.lines.begin(), c.lines.end());
        // ErrorOf gives "(no error)" when nothing is thrown, and otherwise the error's text.
        const std::string error = ErrorOf(
            [&] {
                rig.flasher->EraseEEPROM(rig.ui, rig.bus, adapter, rig.database, c.skip, &rig.log);
            });
        EXPECT_EQ(error, c.erased ? "(no error)" : "Erase aborted");
        EXPECT_EQ(AllErased(rig.ChipBytes(0)), c.erased);
        if (!c.erased)
        {
            EXPECT_EQ(rig.ChipBytes(0), before);
            EXPECT_TRUE(rig.DriverBound(0)) << "a refusal gives the display back";
        }
        const std::string shown = rig.Shown();
        const bool asked =
            shown.find("Completely erase EEPROM?\n\nAre you sure you want to "
                       "continue?\nPress 'y' to confirm (any other key to abort): ") !=
            std::string::npos;
        // The single-key question appears exactly when the questions are not skipped; skipping is
        // logged instead.
        EXPECT_EQ(asked, !c.skip);
        EXPECT_EQ(rig.Logged().find("Erase EEPROM confirmation skipped.") != std::string::npos,
                  c.skip);
        if (c.erased)
        {
            EXPECT_NE(shown.find("EEPROM erase completed."), std::string::npos);
            EXPECT_EQ(rig.Chip(0).CommandCount(0xC7), 1u) << "one chip erase";
        }
    }
}

// First, with flag A clear, a "NO" answer to the typed question throws user_abort_error. Then the
// unmodified catalogue adapter erases on 'y' alone and never shows the typed question.
TEST(FlasherErase, ARefusalIsAUserAbortAndCatalogueFlagASkipsTheTypedQuestion)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    rig.console->keys = {'y'};
    rig.console->lines = {"NO"};
    EXPECT_THROW(rig.flasher->EraseEEPROM(rig.ui, rig.bus, rig.AdapterWithFlagA(0, 0), rig.database,
                                          false, &rig.log),
                 user_abort_error);
    // The typed question is the last thing shown, whole, its answer's line
    // end included.
    const std::string shown = rig.Shown();
    EXPECT_EQ(shown.substr(shown.rfind("WARNING: ")),
              "WARNING: The display adapter may become unbootable after erasing the EEPROM.\n\n"
              "Are you sure you want to continue?\nType \"YES\" to confirm (all caps): \n");

    // The earlier output is cleared, so the next check sees only the second erase.
    rig.uiOut.str("");
    rig.console->keys = {'y'};
    rig.flasher->EraseEEPROM(rig.ui, rig.bus, rig.Adapter(0), rig.database, false, &rig.log);
    EXPECT_EQ(rig.Shown().find("Type \"YES\""), std::string::npos);
    EXPECT_TRUE(AllErased(rig.ChipBytes(0)));
}

TEST(FlasherDump, ListsWholeLinesUpToThePartsEnd)
{
    std::vector<uint8_t> firmware = MakeFirmware();
    // Bytes 0x20 to 0x7E print as themselves in the text column and all others as '.'. Here 0x7F,
    // 0x1F, 0x00, 0x80 and 0xFF become dots, while 0x20 shows as a space.
    const std::vector<uint8_t> start{0x55, 0xAA, 0x20, 0x7E, 0x7F, 0x1F, 'A', 'z',
                                     0x00, 0x80, 0xFF, '0',  '9',  ' ',  '~', '!'};
    std::copy(start.begin(), start.end(), firmware.begin());
    CFlasherMachine rig({{0x0800, 8, firmware}});
    auto dump = [&](uint32_t count)
    {
        rig.uiOut.str("");
        rig.flasher->DisplayEEPROM(rig.ui, rig.bus, rig.Adapter(0), rig.database, count, &rig.log);
        const std::string shown = rig.Shown();
        const std::string marker = "Dumping EEPROM image...\n";
        const size_t at = shown.find(marker);
        return at == std::string::npos ? shown : shown.substr(at + marker.size());
    };
    // A count of 0 prints only the final line end.
    EXPECT_EQ(dump(0), "\n");
    const std::string firstLine =
        "\n0000:  55 AA 20 7E 7F 1F 41 7A 00 80 FF 30 39 20 7E 21   U. ~..Az...09 ~!";
    // 17 bytes take two lines, at offsets 0000 and 0010. With a line end before each line and one
    // at the end, that makes 3 line ends.
    const std::string two = dump(17);
    EXPECT_EQ(two.substr(0, firstLine.size()), firstLine);
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 3);
    EXPECT_NE(two.find("\n0010:  "), std::string::npos);
    EXPECT_NE(rig.Logged().find(firstLine), std::string::npos);
    // A count past the part lists the part.
    const std::string all = dump(0xFFFFFFFF);
    // The part holds 0x80000 bytes, which gives 0x8000 lines of 16 plus the closing line end. The
    // last line starts at 7FFF0.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 0x80000 / 16 + 1);
    EXPECT_NE(all.find("\n7FFF0:  "), std::string::npos);
}

TEST(FlasherProtect, SetsAndLiftsTheSoftwareProtection)
{
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}});
    rig.flasher->SetSoftwareProtect(rig.ui, rig.bus, rig.Adapter(0), rig.database, true, &rig.log);
    // The protection shows in the chip status bits under mask 0x1C: set after protecting, clear
    // after lifting.
    EXPECT_NE(rig.Chip(0).Status() & 0x1C, 0);
    EXPECT_NE(rig.Shown().find("Write protecting EEPROM complete."), std::string::npos);
    rig.flasher->SetSoftwareProtect(rig.ui, rig.bus, rig.Adapter(0), rig.database, false, &rig.log);
    EXPECT_EQ(rig.Chip(0).Status() & 0x1C, 0);
    EXPECT_NE(rig.Logged().find("Remove EEPROM write protect complete."), std::string::npos);
}
