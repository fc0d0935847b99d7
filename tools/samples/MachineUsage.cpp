// makemachine's usage text: the synopsis and every option, with the
// adapters the updater knows, the simulated chips and the faults.

#include "MachineUsage.h"

#include "SampleAdapters.h"
#include "eeprom/EEPROMPartTable.h"
#include "sim/SimFlashParts.h"
#include "sim/SimKillPoint.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
// The synopsis and the --gpu option, which lists the adapters the updater
// knows.
std::string GpuUsage()
{
    // The text ends on "Device IDs and kinds:" and a newline so that the adapter list appended
    // below starts on a line of its own. The strap values it quotes follow from the bits: 400000
    // hex has only bit 22 set, so bits 22-23 read 1, and 800000 has only bit 23 set, so they read
    // 2.
    std::string usage =
        "Usage: makemachine [--gpu FIRMWARE[:DEVICE-ID[:KIND[:STRAPS]]]]... [--part MAKER/DEVICE]\n"
        "                   [--bridge root|zx22|plx] [--battery PERCENT [--charging]]\n"
        "                   [--stop-after-programs N] [--stop-after-erases N]\n"
        "                   [--kill-at POINT[:SIGNAL[:COUNT]]]\n"
        "                   [--stop-inside-erase N:prefix|scatter]\n"
        "                   [--stop-inside-program N]\n"
        "                   [--fault NAME[=VALUE]]... [--root-certificate KEYS] FOLDER\n"
        "       makemachine --power-on FOLDER\n"
        "       makemachine --run-on FOLDER\n"
        "       makemachine --reboot FOLDER\n"
        "Writes FOLDER/machine.json: a simulated machine with one Korvan GPU for each --gpu.\n"
        "Run a program on it with ROMVISE_MACHINE=FOLDER/machine.json.\n"
        "\n"
        "  --gpu FIRMWARE[:DEVICE-ID[:KIND[:STRAPS]]]\n"
        "      A GPU whose serial flash chip starts with the file FIRMWARE (makefirmware\n"
        "      --help; any file up to the part's size, the rest reads erased). The chip's\n"
        "      contents live in FOLDER/chip<N>.bin and change as programs write them,\n"
        "      as do its write-protection bits, in FOLDER/chip<N>.bin.status once a\n"
        "      program changes them; making the machine again starts the chips afresh\n"
        "      from the files and removes the update records (FOLDER/update-*.rec) an\n"
        "      unfinished update left (--power-on keeps both).\n"
        "      DEVICE-ID (hex, default 0800) is one of the adapters the updater knows;\n"
        "      KIND (decimal) is the device kind, the adapter's own when left out, and\n"
        "      must agree with it; STRAPS (hex) is what the GPU's strap register reads:\n"
        "      by default 400000 (bits 22-23 = 1: the chip speaks the standard SPI\n"
        "      commands), 800000 on a part marked \"SST commands\" (bits 22-23 = 2: SST's\n"
        "      own command set). Kinds 9-13 get their Kestrix microcontroller.\n"
        "      Device IDs and kinds:\n";
    // The adapter list comes from SampleGpuList, the same call makefirmware's usage makes, so both
    // texts show the same adapters.
    return usage + SampleGpuList();
}

// The updater's row for the simulated part, or null for a part its
// catalogue leaves out.
const EEPROMPartRecord* CatalogueRow(const SimFlashPart& part)
{
    // A linear search of the whole built-in catalogue. It is redone for each simulated part, which
    // is acceptable for a usage text.
    const std::span<const EEPROMPartRecord> rows = GetBuiltInEEPROMParts();
    // A row matches only when both the manufacturer ID and the device ID agree. If two rows share
    // both IDs, the first one in catalogue order is returned.
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const EEPROMPartRecord& r)
                                  {
                                      return r.ManufacturerID == part.manufacturerId &&
                                             r.DeviceID == part.deviceId;
                                  });
    // The pointer refers to the row inside the storage the span views, not to a copy. A null
    // return is what makes PartUsage print the "not in the updater's catalogue" mark.
    return row == rows.end() ? nullptr : &*row;
}

// The --part option with every simulated chip, named as the updater names
// it, and marked where the updater's catalogue leaves it out.
std::string PartUsage()
{
    // The default part comes from kDefaultPart in the header, the same constant the machine
    // builder uses, so the text cannot disagree with the actual default.
    std::string usage = "  --part MAKER/DEVICE\n"
                        "      The chip of every GPU (hex IDs, default ";
    usage += kDefaultPart;
    usage += "):\n";
    // One line is printed per simulated part, in the order GetSimFlashParts returns them, whether
    // or not the catalogue knows the part.
    for (const SimFlashPart& part : GetSimFlashParts())
    {
        const EEPROMPartRecord* row = CatalogueRow(part);
        // A formatted line longer than 99 characters is cut short by snprintf, which always ends
        // the buffer with a terminating zero; it cannot write past the buffer.
        char line[100];
        // The IDs print as MAKER/DEVICE in the form --part takes: manufacturer 0xEF with device
        // 0x3013 prints "EF/3013". The name is the catalogue's PartName when a row exists, padded
        // to 12 columns. The size is whole KiB, rounded down: 1048576 bytes prints "1024 KiB".
        std::snprintf(line, sizeof line, "        %02X/%04X  %-12s %4u KiB%s%s\n",
                      part.manufacturerId, part.deviceId, row ? row->PartName : part.name,
                      part.sizeBytes / 1024, part.sstCommandSet ? "  SST commands" : "",
                      row ? "" : "  not in the updater's catalogue");
        usage += line;
    }
    // This note follows the list because the list can contain parts the catalogue lacks, each
    // marked on its own line above.
    usage +=
        "      A part not in the updater's catalogue is there for tests on purpose: the\n"
        "      programs cannot identify it (romvise --check: \"EEPROM ID (...) : Unknown\",\n"
        "      \"ERROR: Supported EEPROM not found\") unless romvise is given a --partopts\n"
        "      file describing it (its fields as in docs/eeprom-test-part.csv).\n";
    return usage;
}

// Every --fault name with what it does.
std::string FaultUsage()
{
    // Each fault prints its name at six spaces, then its meaning on the next line at ten spaces.
    // Meanings that span several lines in kFaults already carry that ten-space indent after each
    // embedded newline, so the columns line up.
    std::string usage;
    for (const FaultSpec& fault : kFaults)
    {
        usage.append("      ").append(fault.name);
        // Only faults with a non-null value description get "=VALUE". For example, stuck-bits
        // prints "stuck-bits=OFFSET:MASK:VALUE", while never-ready prints its bare name.
        if (fault.value)
        {
            usage.append("=").append(fault.value);
        }
        usage.append("\n          ").append(fault.meaning).append("\n");
    }
    return usage;
}

// The names after a lead of six spaces, wrapped to lines of at most 80
// characters indented by six.
std::string Joined(const std::string& lead, const std::vector<std::string>& names)
{
    // Joined lays the names out as a comma-separated list ending with a full stop. Wrapped lines
    // are indented by six spaces, the same indent as the lead line.
    constexpr size_t kWidth = 80;
    std::string text = "      " + lead;
    // lineStart is the offset in text where the current line begins. text.size() - lineStart is
    // therefore the length of the line built so far.
    size_t lineStart = 0;
    for (size_t at = 0; at < names.size(); ++at)
    {
        const std::string word = names[at] + (at + 1 < names.size() ? "," : ".");
        // This test asks whether a space plus the word would push the line past 80 characters. For
        // example, "      Points:" is 13 characters and a word "abc," is 4, giving 13 + 1 + 4 =
        // 18, which fits on the same line. A single word longer than 74 characters still gets its
        // own line and overflows it, since it cannot be split.
        if (text.size() - lineStart + 1 + word.size() > kWidth)
        {
            text += "\n      ";
            // After the newline and six spaces, lineStart is set to where the new line begins. The
            // line length then counts the indent as 6, and the word is appended with no space
            // before it.
            lineStart = text.size() - 6;
        }
        else
        {
            text += " ";
        }
        text += word;
    }
    // With no names at all, only the lead line is returned, ending in a newline.
    return text + "\n";
}

std::string KillPointList()
{
    // The points appear in the order SimKillPointNames gives them.
    return Joined("Points:", SimKillPointNames());
}

std::string KillSignalList()
{
    return Joined("Signals:", SimKillSignalNames());
}
} // namespace

std::string MachineUsage()
{
    // The option descriptions are concatenated in the order the synopsis lists the options, after
    // the --gpu and --part sections.
    std::string usage = GpuUsage() + PartUsage();
    // The adjacent string literals join into one array. The + with KillPointList() is what turns
    // the expression into a std::string, and the later literal is then appended to that string.
    usage +=
        "      A part marked \"SST commands\" speaks SST's own command set, which the\n"
        "      updater drives on GPUs of kind 6-8 only.\n"
        "  --bridge root|zx22|plx\n"
        "      What each GPU sits behind: a plain root port (default), a Korvan ZX22\n"
        "      bridge (then a plain port), or a PLX PEX 8747 switch port. A ZX22 has its\n"
        "      own EEPROM, FOLDER/bridge<N>.bin, holding the image of makefirmware --zx22,\n"
        "      and the IDs that image names (device 05B0, subsystem 7E2B:0001). A switch\n"
        "      has its EEPROM too, FOLDER/plx<N>.bin, holding the image of makefirmware\n"
        "      --plx8747 (romvise lists the switch only with --offsysplxfilter).\n"
        "  --battery PERCENT\n"
        "      The machine runs on battery at that charge, 0-100 (below 35 the updater\n"
        "      refuses to write); without it the machine is on AC power.\n"
        "  --charging\n"
        "      With --battery: the battery is charging.\n"
        "  --stop-after-programs N, --stop-after-erases N\n"
        "      The process ends after N program (or erase) operations on each chip, as a\n"
        "      power loss would end it (exit code 86, the chip half written). A bridge's\n"
        "      EEPROM stops too; a switch's EEPROM has no erase: its N programs are N\n"
        "      dword writes, erased dwords among them.\n"
        "  --stop-inside-erase N:prefix|scatter\n"
        "      The same stop inside the N-th erase operation on each chip, which leaves\n"
        "      the erased unit partly erased, as a power cut does on a real part: its\n"
        "      first half of bytes erased (prefix), or some bits of every byte set\n"
        "      (scatter). A switch's EEPROM, which has no erase, does not take it.\n"
        "  --stop-inside-program N\n"
        "      The same stop inside the N-th program operation on each chip, which leaves\n"
        "      some of the bits it was clearing still set. A switch's EEPROM does not\n"
        "      take it.\n"
        "  --power-on\n"
        "      Turns the power of the machine in FOLDER back on after such a stop: its\n"
        "      stops (and kill) are removed, and the chips, the update records and the\n"
        "      rest of the machine stay as they are, so that running the update again\n"
        "      finishes it; the machine boots, its display drivers bound, and its\n"
        "      parts power up (an SST25 part with its blocks protected, an open\n"
        "      auto-address-increment sequence ended), and it has a new boot ID\n"
        "      (FOLDER/boot_id). Takes no other option.\n"
        "  --kill-at POINT[:SIGNAL[:COUNT]]\n"
        "      The program's process is killed on the spot with SIGNAL (default SIGKILL)\n"
        "      the COUNT-th time (default 1) it passes POINT, as the kernel kills one;\n"
        "      the machine runs on (README.md says where each point is).\n" +
        KillPointList() + KillSignalList() +
        "  --run-on\n"
        "      After such a kill: the kill (and any stop) of the machine in FOLDER is\n"
        "      removed and nothing else changes: the machine kept running, so its display\n"
        "      drivers and its powered parts (their status, write enable and an open\n"
        "      auto-address-increment sequence) stay as the killed process left them.\n"
        "      Takes no other option.\n"
        "  --reboot\n"
        "      Restarts the machine in FOLDER without turning it off (a warm reboot, a\n"
        "      kexec, a VM restarted around a card passed through): its stops and kill\n"
        "      are removed, it has a new boot ID and its display drivers are bound, and\n"
        "      its parts stay powered, keeping their status and block locks. Takes no\n"
        "      other option.\n"
        "  --root-certificate KEYS\n"
        "      The programs on this machine trust the root certificate in the folder KEYS\n"
        "      (made by makefirmware --sign KEYS) in place of their built-in root, so\n"
        "      that images signed under it pass the certificate check (a simulated\n"
        "      machine only: on real hardware the built-in root is always used).\n"
        "      Without it, a machine with a GPU of kind 9-13 gets a root of its own: its\n"
        "      keys are made in FOLDER/keys (kept when that folder holds them already),\n"
        "      and makefirmware --sign FOLDER/keys signs images it accepts. Those\n"
        "      adapters' microcontroller writes only images signed under the root the\n"
        "      machine trusts, and the built-in root's private key exists nowhere.\n"
        "  --ecid N:HASH   (may be given once for each GPU)\n"
        "      The SHA-256 hash of the ECID (64 hexadecimal digits) that GPU N (from 0,\n"
        "      in --gpu order) of kind 9-13 answers, as romvise --ecid shows it. Without\n"
        "      it each such GPU has an ECID of its own, made from FOLDER and N (the same\n"
        "      each time the machine is made in FOLDER, another in any other folder) and\n"
        "      written into the machine file (the \"ecid\" of its \"kestrix\" device); a\n"
        "      card moved to another slot, or to another machine, takes its ECID there\n"
        "      with its chip.\n"
        "  --fault NAME[=VALUE]   (on every GPU; may be given more than once)\n";
    // The --fault heading above ends with a newline, so each fault from kFaults follows it at the
    // six-space indent.
    usage += FaultUsage();
    // kRebootsFile is wrapped in std::string because "FOLDER/" + kRebootsFile would add two const
    // char pointers, which does not compile. Once the expression is a std::string, the later
    // kDisplayFile can be appended to it directly.
    usage += "\n"
             "The machine counts the reboots asked of it in FOLDER/" +
             std::string(kRebootsFile) +
             ",\nand records every unbind and bind of a display driver and the state each display\n"
             "ends in in FOLDER/" +
             kDisplayFile +
             " (both empty at first);\na driver a run leaves unbound is found unbound by the "
             "next run, as on a running\nmachine.";
    return usage;
}
