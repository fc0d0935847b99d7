// The engineering commands that maintain an adapter's EEPROM outside the
// flash path: erasing it, deleting the firmware, software protection, the
// soft straps, the IEEE 1394 GUID and its source, the TV data, the write,
// read and stress tests, and the tuning of the preserved board data.
// Values are read whole before any adapter is chosen, so a typing mistake
// never reaches the hardware.

#include "app/engineering/EngineeringCommands.h"

#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/Exceptions.h"
#include "hw/catalogue/AdapterCatalogue.h"

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

namespace
{
constexpr uint32_t kMaxStrapValue = 0x7FFFFFFF;
constexpr size_t kGuidDigits = 16;
constexpr uint32_t kGuidSourceMain = 1;
constexpr uint32_t kGuidSourceDedicated = 0;

std::string Value(EngineeringCommand& command, const std::string& word, int index = 0)
{
    // Callers treat an empty return as the value not given, and each raises its own "must be
    // specified" error for the values it needs.
    return command.values.commandLine->GetValue(word, 0, index);
}

// A decimal value of the word's option, read whole.
uint32_t DecimalValue(const std::string& word, const std::string& text)
{
    // An empty optional from ReadWholeNumber (base 10, limit 0xFFFFFFFF) means the text was
    // rejected, for example "12x". It is reported through InvalidValueText with the option word.
    const std::optional<uint32_t> value = ReadWholeNumber(text, 10, 0xFFFFFFFF);
    if (!value)
    {
        throw std::runtime_error(InvalidValueText(text, word));
    }
    return *value;
}

// Passes false for includeUncatalogued, so only catalogued adapters can be chosen.
void SelectOne(EngineeringCommand& command)
{
    SelectOneAdapter(command, false);
}

// The test's warnings, which the run's log keeps too, and the typed "YES";
// anything else aborts.
void ConfirmEEPROMTest(EngineeringCommand& command, bool writes)
{
    CConsole& console = *command.values.console;
    console.Report("WARNING: This test is only meant for use to qualify EEPROM parts and diagnose\n"
                   "GPU board and chip issues.\n");
    console.Report(
        "WARNING: This test can completely erase all data from the EEPROM part including\n"
        "preservation (krtune) data.\n");
    console.Report(
        "WARNING: This test can make the GPU board unusable to the point where it cannot\n"
        "be recovered.\n");
    if (writes)
    {
        console.Report("WARNING: This test can shorten the life of your EEPROM device.\n");
    }
    // The extra warning appears only when retryMode is above 1, so a single attempt shows just the
    // part and board warnings.
    if (command.values.retryMode > 1)
    {
        console.Report(
            "WARNING: Retries enabled.  Usually \"--noretries\" should be specified when\n"
            "performing EEPROM tests.\n");
    }
    console.Print("\n" + std::string(ConsolePrompt::kAreYouSure) + "\n");
    // Any answer other than the typed "YES" throws user_abort_error. Because the flasher call
    // comes after this, nothing reaches the EEPROM on a refusal.
    if (!console.AskTypedYes())
    {
        throw user_abort_error(writes ? "Flash test aborted" : "Flash read test aborted");
    }
}

void RunEEPROMTest(EngineeringCommand& command, bool writes)
{
    // The test and the read test share this parsing, so the option word also selects which
    // option's values are read and named in errors.
    const std::string word = writes ? "test" : "readtest";
    const std::string passesText = Value(command, word, 0);
    if (passesText.empty())
    {
        throw std::runtime_error("Number of passes must be specified");
    }
    // A minus sign followed by a valid number, such as "-5", gets its own message. Text like "-x"
    // falls through to DecimalValue and gets the generic invalid-value message.
    if (passesText.front() == '-' && ReadWholeNumber(passesText.substr(1), 10, 0xFFFFFFFF))
    {
        throw std::runtime_error("Invalid passes, number of passes must be > 0");
    }
    const uint32_t passes = DecimalValue(word, passesText);
    // Passes is later cast to int32_t, so values above 0x7FFFFFFF are refused. For example,
    // 3000000000 would otherwise become negative.
    if (passes > 0x7FFFFFFF)
    {
        throw std::runtime_error(InvalidValueText(passesText, word));
    }
    // Zero is accepted, and the notice tells the user the run repeats until a failure.
    if (passes == 0)
    {
        command.values.console->Print(
            std::string((writes ? "Number of passes specified as zero, test will repeat until "
                                  "EEPROM programming fails."
                                : "Number of passes specified as zero, test will repeat until "
                                  "EEPROM reading fails.")) +
            "\n");
    }
    const std::string startText = Value(command, word, 1);
    if (startText.empty())
    {
        throw std::runtime_error("Test area starting offset must be specified");
    }
    const uint32_t start = DecimalValue(word, startText);
    const std::string lengthText = Value(command, word, 2);
    // The length is optional; an empty value is passed to the flasher as 0.
    const uint32_t length = lengthText.empty() ? 0 : DecimalValue(word, lengthText);
    // The adapter is selected and confirmed only after passes, start and length have all parsed,
    // so a bad value fails before any adapter is chosen or a prompt is shown.
    SelectOne(command);
    ConfirmEEPROMTest(command, writes);
    EngineeringValues& values = command.values;
    if (writes)
    {
        values.flasher->TestFlashing(values.ui, values.bus(), command.adapter, values.eeproms,
                                     static_cast<int32_t>(passes), start, length, values.log);
    }
    else
    {
        values.flasher->TestReading(values.ui, values.bus(), command.adapter, values.eeproms,
                                    static_cast<int32_t>(passes), start, length, values.log);
    }
}

bool IsHexDigits(const std::string& text)
{
    // An empty string also passes this check, so callers must check the length first.
    return text.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

void RequireGuidSupport(EngineeringCommand& command)
{
    SelectOne(command);
    // Both the GUID and the EEPROM-straps capability are required; lacking either one gives the
    // same GUID error.
    if (!command.adapter->HasIeee1394Guid() || !command.adapter->HasEEPROMStraps())
    {
        throw std::runtime_error("Display adapter does not have IEEE 1394 GUID support");
    }
}

// One register field edit per occurrence of presregtune, and the data
// request of presdatatune.
std::vector<PreservationTuneRequest> ReadTuneRequests(ICommandLine& commandLine)
{
    std::vector<PreservationTuneRequest> requests;
    // The lambda copies the parsed TuneSpec fields into a request and tags it with the occurrence
    // index. The spec kind is stored as a plain uint32_t.
    auto add = [&requests](const TuneSpec& spec, uint8_t occurrence)
    {
        PreservationTuneRequest request;
        request.registerAddress = spec.reg;
        request.value = spec.value;
        request.lowBit = spec.lsb;
        request.highBit = spec.msb;
        request.dataId = spec.id;
        request.occurrence = occurrence;
        request.dataSize = spec.dataLength;
        request.requestKind = static_cast<uint32_t>(spec.kind);
        requests.push_back(request);
    };
    // Each presregtune occurrence must parse; the first malformed one aborts the command before
    // any adapter is selected.
    const int registerCount = commandLine.GetOccurrenceCount("presregtune");
    for (int occurrence = 0; occurrence < registerCount; ++occurrence)
    {
        TuneSpec spec{};
        if (!commandLine.GetRegisterFieldSpec("presregtune", occurrence, 0, &spec))
        {
            throw std::runtime_error(
                "Invalid input, argument must comply with the <REG>[=<VALUE>] \n"
                "\tor <REG>[<MSB>:<LSB>]=<VALUE> format.");
        }
        add(spec, static_cast<uint8_t>(occurrence));
    }
    // Only the first presdatatune value is read. It is appended after all register edits, with
    // occurrence 0.
    if (commandLine.IsSet("presdatatune"))
    {
        TuneSpec spec{};
        if (!commandLine.GetValuePair("presdatatune", 0, 0, &spec))
        {
            throw std::runtime_error(
                "Invalid input, argument must comply with <ID>[:Width][,<Data>]... format.");
        }
        add(spec, 0);
    }
    return requests;
}

} // namespace

void EraseAdapterEEPROM(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    // No values are parsed or adapter selected here; the call uses command.adapter as the chain
    // left it and passes autoNoConfirm through for the flasher's own confirmation.
    values.flasher->EraseEEPROM(values.ui, values.bus(), command.adapter, values.eeproms,
                                values.autoNoConfirm, values.log);
}

void DeleteAdapterFirmware(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    values.flasher->DeleteVbios(values.ui, values.bus(), command.adapter, values.eeproms,
                                values.autoNoConfirm, values.log);
}

void UpdateAdapterStraps(EngineeringCommand& command)
{
    std::string texts[4];
    // All four texts are gathered first, so a missing value is reported before any number is
    // parsed.
    for (int i = 0; i < 4; ++i)
    {
        texts[i] = Value(command, "straps", i);
        if (texts[i].empty())
        {
            throw std::runtime_error("Not all four strap values specified");
        }
    }
    uint32_t straps[4];
    for (int i = 0; i < 4; ++i)
    {
        // The limit is kMaxStrapValue. For example, "2147483648" is all digits and gives "out of
        // range", while "12a" gives the invalid-value message.
        const std::optional<uint32_t> value = ReadWholeNumber(texts[i], 10, kMaxStrapValue);
        if (!value)
        {
            // A whole decimal number too large, however large, is out of
            // range; any other text is no number.
            if (texts[i].find_first_not_of("0123456789") == std::string::npos)
            {
                throw std::runtime_error("Strap values out of range");
            }
            throw std::runtime_error(InvalidValueText(texts[i], "straps"));
        }
        straps[i] = *value;
    }
    SelectOne(command);
    // The capability is checked after selection because it depends on the chosen adapter; the
    // strap values are already parsed by then.
    if (!command.adapter->HasEEPROMStraps())
    {
        throw std::runtime_error("Display adapter does not have EEPROM based straps");
    }
    EngineeringValues& values = command.values;
    values.flasher->UpdateStraps(values.ui, values.bus(), command.adapter, values.eeproms,
                                 straps[0], straps[1], straps[2], straps[3], values.log);
}

void UpdateAdapterGuid(EngineeringCommand& command)
{
    std::string digits = Value(command, "guid");
    // Only a lowercase "0x" prefix is removed. "0X0123456789ABCDEF" stays 18 characters long and
    // fails the length check.
    if (digits.starts_with("0x"))
    {
        digits.erase(0, 2);
    }
    if (digits.size() != kGuidDigits)
    {
        throw std::runtime_error("GUID must be specified as a full 16 hex digits");
    }
    if (!IsHexDigits(digits))
    {
        throw std::runtime_error("Invalid GUID specified, must be 16 hex digits");
    }
    // The first eight digits become the high word and the last eight the low word. For example,
    // "0123456789ABCDEF" gives high 0x01234567 and low 0x89ABCDEF. Eight hex digits always fit in
    // 32 bits.
    const auto high = static_cast<uint32_t>(std::stoul(digits.substr(0, 8), nullptr, 16));
    const auto low = static_cast<uint32_t>(std::stoul(digits.substr(8), nullptr, 16));
    // The adapter is selected only after the GUID text has been validated and split.
    RequireGuidSupport(command);
    EngineeringValues& values = command.values;
    values.flasher->UpdateGUID(values.ui, values.bus(), command.adapter, values.eeproms, high, low,
                               values.log);
}

void UpdateAdapterGuidSource(EngineeringCommand& command)
{
    const std::string text = Value(command, "guidsource");
    // Every accepted branch below overwrites this initial value, and any other word throws.
    uint32_t source = kGuidSourceMain;
    if (text == "main")
    {
        source = kGuidSourceMain;
    }
    else if (text == "dedicated")
    {
        source = kGuidSourceDedicated;
    }
    else
    {
        throw std::runtime_error(
            "Invalid GUID source specified, must be either main or dedicated.");
    }
    RequireGuidSupport(command);
    EngineeringValues& values = command.values;
    values.flasher->UpdateGUIDSource(values.ui, values.bus(), command.adapter, values.eeproms,
                                     source, values.log);
}

void UpdateAdapterTVData(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    // The TV data comes from values.fileName, which is handed to the flasher along with the
    // adapter.
    values.flasher->UpdateTVType(values.ui, values.fileName, values.bus(), command.adapter,
                                 values.eeproms, values.log);
}

void SetAdapterProtection(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    // Protection is turned on when protecton is set and off otherwise, so this one handler serves
    // both directions.
    values.flasher->SetSoftwareProtect(values.ui, values.bus(), command.adapter, values.eeproms,
                                       values.commandLine->IsSet("protecton"), values.log);
}

void TestAdapterEEPROMWriting(EngineeringCommand& command)
{
    RunEEPROMTest(command, true);
}

void TestAdapterEEPROMReading(EngineeringCommand& command)
{
    RunEEPROMTest(command, false);
}

void StressAdapterEEPROM(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    // Unlike the other handlers here, the stress test's outcome is stored in values.result. It
    // also receives the adapter and board catalogues.
    values.result =
        values.flasher->StressTest(values.ui, values.bus(), command.adapter, values.adapters,
                                   values.boards, values.eeproms, values.log);
}

void TuneAdapterPreservedData(EngineeringCommand& command)
{
    EngineeringValues& values = command.values;
    // The order matters: the requests are parsed, then --override is refused, then one adapter is
    // selected, then its device kind is checked. A malformed request therefore fails before any
    // hardware is touched.
    std::vector<PreservationTuneRequest> requests = ReadTuneRequests(*values.commandLine);
    RefuseWriteOverride(values);
    SelectOne(command);
    // Support comes from the preservationTuning trait of the selected device's kind, not from the
    // adapter's own capability queries.
    if (!TraitsOfDeviceKind(command.adapter->GetDevice()->GetDeviceKind()).preservationTuning)
    {
        throw user_abort_error(
            "Preservation tuning is only supported on Dolvik and Estrel GPUs. Update aborted.");
    }
    values.flasher->TunePreservationData(values.ui, values.commandLine.get(), values.bus(),
                                         command.adapter, values.eeproms, requests,
                                         values.autoNoConfirm, values.log);
}
