// The engine's settings as the command line gives them.

#include "flasher/EngineSettings.h"

EngineSettings EngineSettings::FromCommandLine(ICommandLine& line)
{
    EngineSettings settings;
    settings.retries = IsOptionSet(line, "noretries") ? 1 : 3;
    settings.manualRead = IsOptionSet(line, "manualread");
    settings.noKestrix = IsOptionSet(line, "nokestrix");
    settings.autoConfirm = IsOptionSet(line, "auto");
    settings.diffsOnly = IsOptionSet(line, "diffsonly");
    settings.wiuConsole = IsOptionSet(line, "wiuconsole");
    settings.softwareSpi = IsOptionSet(line, "swspi");
    settings.keepDisplayDriver = IsOptionSet(line, "offswdriver");
    settings.mergeVarnex = IsOptionSet(line, "mergevarnex");
    settings.relaxDeviceId = IsOptionSet(line, "relaxdevid");
    if (const std::optional<std::string> alt = OptionValue(line, "altdevid"); alt && !alt->empty())
    {
        settings.altDeviceId = static_cast<uint16_t>(line.GetValueDec("altdevid", 0, 0));
    }
    settings.ifrOnly = IsOptionSet(line, "ifronly");
    settings.verify = IsOptionSet(line, "verify");
    settings.romIn = OptionValue(line, "romin");
    settings.romOut = OptionValue(line, "romout");
    settings.writeOptions.overrideSubsystem = IsOptionSet(line, "overridesub");
    settings.writeOptions.keepStraps = IsOptionSet(line, "keepstraps");
    settings.writeOptions.replaceBoardSettings = IsOptionSet(line, "nopreserve");
    // A run that lifts the protection names the lift ahead of the writes
    // its steps print: over a protected part the write alone is refused.
    settings.writeOptions.liftProtection = IsOptionSet(line, "protectoff");
    return settings;
}
