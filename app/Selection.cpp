// Choosing the target of a command: one adapter, all adapters or one PCI
// function. A location given with --pcisegbus wins; a single candidate is
// taken without asking; otherwise the index picks one, -1 takes all and any
// other negative index asks with a numbered menu.

#include "app/RomviseBaseApp.h"
#include "app/MenuKeys.h"

#include "core/Console.h"
#include "core/Exceptions.h"
#include "core/Log.h"

#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace
{
using menu_keys::IsEnter;
using menu_keys::kEscape;
using menu_keys::kMenuPrompt;
constexpr size_t kMaxMenuDigits = 2;

// Records the menu's answer in the log. A prompt that went to the console
// through promptLog has its line ended first: for the console too after a
// number, in the log file alone after an abort, whose message follows the
// prompt on the console as it is.
void RecordMenuAnswer(CConsole& console, CLog* promptLog, const std::string& answer,
                      LogTier lineEnd)
{
    if (promptLog)
    {
        *promptLog << LogLevel(lineEnd) << LogEndl;
    }
    console.RecordAnswer(kMenuPrompt, answer);
}

// Up to two digits, ended by Enter after at least one; every other key is
// ignored. ESC, and the end of input, abandon the menu. The log records the
// digits typed, or the key that abandoned the menu.
int ReadMenuNumber(CConsole& console, const char* abortText, CLog* promptLog = nullptr)
{
    std::string digits;
    while (digits.size() < kMaxMenuDigits)
    {
        const int key = console.ReadTypedKey(KeyEcho::Off);
        if (key == kEscape || key == kConsoleEndOfInput)
        {
            RecordMenuAnswer(console, promptLog, AnswerKeyText(key), LogTier::Detail);
            throw user_abort_error(abortText);
        }
        if (key >= '0' && key <= '9')
        {
            digits.push_back(static_cast<char>(key));
            console.Out() << static_cast<char>(key) << std::flush;
        }
        else if (IsEnter(key) && !digits.empty())
        {
            break;
        }
    }
    RecordMenuAnswer(console, promptLog, "\"" + digits + "\"", LogTier::Console);
    return std::stoi(digits);
}

// The index of the first candidate at the location (device and function
// only when given); -1 when there is none.
template <typename List, typename DeviceOf>
int FindAtLocation(const List& candidates, DeviceOf deviceOf, int segment, int bus, int device,
                   int function)
{
    for (size_t i = 0; i < candidates.size(); ++i)
    {
        auto& candidate = deviceOf(candidates[i]);
        if (candidate.GetSegment() == segment && candidate.GetBus() == bus &&
            (device < 0 || candidate.GetDeviceNumber() == device) &&
            (function < 0 || candidate.GetFunctionNumber() == function))
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The rule once the candidates are known: the only candidate is taken
// (index -1 and a menu request included), -1 takes all (nothing returned),
// another negative index asks, any other must be below the count.
template <typename Ask>
std::optional<int> ChooseIndex(int count, int index, const char* invalidText, Ask ask)
{
    if (count == 1)
    {
        if (index > 0)
        {
            throw std::runtime_error(invalidText);
        }
        return 0;
    }
    if (index == -1)
    {
        return std::nullopt;
    }
    if (index < 0)
    {
        return ask();
    }
    if (index >= count)
    {
        throw std::runtime_error(invalidText);
    }
    return index;
}
} // namespace

namespace
{
// The adapter rule over known candidates: the location, then the index; the
// menu's lines are the caller's.
DisplayAdapterList ChooseAdapters(CConsole& console, const DisplayAdapterList& candidates,
                                  const PciAddress& location, int index,
                                  const std::function<std::string()>& menuLines, CLog* log)
{
    const int count = static_cast<int>(candidates.size());
    if (location.segment >= 0 && location.bus >= 0)
    {
        index = FindAtLocation(
            candidates,
            [](const CRefPtr<IDisplayAdapter>& adapter) -> IDevice&
            { return *adapter->GetDevice(); },
            location.segment, location.bus, location.device, location.function);
        if (index < 0)
        {
            throw std::runtime_error(
                "No Korvan display adapters found in the specified segment# and bus#.");
        }
    }
    const std::optional<int> chosen =
        ChooseIndex(count, index, "Invalid display adapter index specified",
                    [&]
                    {
                        // The menu reaches the console through standard error and the log.
                        // The lines first: making them may log at another level.
                        const std::string lines = menuLines();
                        *log << LogLevel(LogTier::Console) << lines << std::flush;
                        int number = 0;
                        while (true)
                        {
                            *log << kMenuPrompt << std::flush;
                            number = ReadMenuNumber(console, "Update aborted", log);
                            *log << LogLevel(LogTier::Console);
                            if (number < count)
                            {
                                break;
                            }
                            *log << "{ " << number << " } is not valid" << LogEndl;
                        }
                        log->SetLevel(LogTier::Detail);
                        return number;
                    });
    if (!chosen)
    {
        return candidates;
    }
    return {candidates[*chosen]};
}
} // namespace

DisplayAdapterList CRomviseBaseApp::SelectAdapters(CRefPtr<IUserInterface> /*ui*/,
                                                   CRefPtr<IDisplayAdapterDatabase> database,
                                                   CRefPtr<IBoardDatabase> /*boards*/,
                                                   const std::vector<DeviceIdFilter>& filters,
                                                   bool includeUncatalogued, CRefPtr<IPCIBus> bus,
                                                   int index, CLog* log)
{
    DisplayAdapterList candidates;
    EnumerateAdapters(candidates, bus, database, filters, includeUncatalogued, true, log, false);
    if (candidates.empty())
    {
        throw std::runtime_error("No Korvan display adapters found.");
    }
    const auto menu = [&]
    {
        std::ostringstream lines;
        lines << "Select a display adapter:\n";
        for (size_t i = 0; i < candidates.size(); ++i)
        {
            lines << '<' << i << "> ";
            candidates[i]->PrintDescription(lines, false, HasEngineeringFeatures());
            lines << '\n';
        }
        return lines.str();
    };
    return ChooseAdapters(Console(), candidates,
                          {selectedSegment, selectedBus, selectedDevice, selectedFunction}, index,
                          menu, log);
}

DisplayAdapterList CRomviseBaseApp::SelectGmacAdapters(CRefPtr<IDisplayAdapterDatabase> database,
                                                       const std::vector<DeviceIdFilter>& filters,
                                                       bool includeUncatalogued,
                                                       CRefPtr<IPCIBus> bus, int index, CLog* log)
{
    const DisplayAdapterList candidates = FindGmacDevices(bus, database, includeUncatalogued, log);
    if (candidates.empty())
    {
        throw std::runtime_error("No Korvan display adapters found or I2C Device Table does not "
                                 "contain a GMAC entry.");
    }
    const auto menu = [&]
    {
        DisplayAdapterList adapters;
        EnumerateAdapters(adapters, bus, database, filters, includeUncatalogued, true, log, true);
        return "Select a GMAC device:\n" +
               ListGmacDevices(candidates, FindMcuAdapters(bus, adapters, log));
    };
    return ChooseAdapters(Console(), candidates,
                          {selectedSegment, selectedBus, selectedDevice, selectedFunction}, index,
                          menu, log);
}

PCIDeviceAccessorList CRomviseBaseApp::SelectPciDevice(CRefPtr<IPCIBus> bus, int index, CLog* log)
{
    // Every function is a candidate; a location then picks among them, so
    // that a location without a function says so.
    const bool located = selectedSegment >= 0 && selectedBus >= 0;
    PCIDeviceAccessorList candidates;
    bus->FindPCIDevices(candidates, 0, nullptr, !located && index < 0 ? &Console() : nullptr, log);
    if (candidates.empty())
    {
        throw std::runtime_error("This flasher version does not support \"lspci/setpci\" yet.");
    }
    const int count = static_cast<int>(candidates.size());
    if (located)
    {
        index = FindAtLocation(
            candidates,
            [](const CRefPtr<IPCIDeviceAccessor>& function) -> IPCIDeviceAccessor&
            { return *function; },
            selectedSegment, selectedBus, selectedDevice, selectedFunction);
        if (index < 0)
        {
            throw std::runtime_error("No PCI device found in the specified segment# and bus#.");
        }
    }
    const std::optional<int> chosen =
        ChooseIndex(count, index, "Invalid PCI device index specified",
                    [&]
                    {
                        while (true)
                        {
                            Console().Out() << kMenuPrompt << std::flush;
                            const int number = ReadMenuNumber(Console(), "User aborted");
                            Console().Print("\n");
                            if (number < count)
                            {
                                return number;
                            }
                            Console().Out() << "{ " << number << " } is not valid" << std::endl;
                        }
                    });
    if (!chosen)
    {
        return candidates;
    }
    return {candidates[*chosen]};
}
