#pragma once
// What the engine is made with: its settings, read from the command line
// once, and where it finds the process's services.

#include "core/CommandLine.h"
#include "core/Log.h"
#include "core/UserInterface.h"
#include "eeprom/IEEPROMDatabase.h"
#include "hw/adapter/IPCIBus.h"

#include "flasher/PrintedSteps.h"

#include <cstdint>
#include <optional>
#include <string>

// The engine's settings, read from the command line once when the engine is
// made; nothing in the engine asks the command line again.
struct EngineSettings
{
    int32_t retries = 3;
    bool manualRead = false;
    bool noKestrix = false;
    bool autoConfirm = false;
    bool diffsOnly = false;
    bool wiuConsole = false;
    // The microcode loader asks for software SPI (swspi).
    bool softwareSpi = false;
    // The display driver is left alone (offswdriver).
    bool keepDisplayDriver = false;
    bool mergeVarnex = false;
    bool relaxDeviceId = false;
    // The alternative device ID given, when one is.
    std::optional<uint16_t> altDeviceId = std::nullopt;
    bool ifrOnly = false;
    bool verify = false;
    // The files of romin and romout, when given.
    std::optional<std::string> romIn = std::nullopt;
    std::optional<std::string> romOut = std::nullopt;
    // How the run writes, as the steps it prints name it (--overridesub,
    // --nopreserve, --keepstraps, and the lift of --protectoff).
    WriteOptions writeOptions = {};

    // A program's command line may lack some of these options: those read
    // as not set.
    static EngineSettings FromCommandLine(ICommandLine& line);
};

// Where the engine finds the process's user interface, log, PCI bus and EEPROM
// catalogue for the operations whose callers hand in none. Each is asked at the
// moment of use, so a service made or replaced after the engine is the one used.
struct EngineServices
{
    // Its console is the engine's too (CFlasherImpl::Console()).
    IUserInterface* (*userInterface)() = nullptr;
    CLog* (*log)() = nullptr;
    IPCIBus* (*bus)() = nullptr;
    IEEPROMDatabase* (*database)() = nullptr;
};

// The process-wide services, as GetFlasher hands them to the engine it makes.
EngineServices ProcessEngineServices();
