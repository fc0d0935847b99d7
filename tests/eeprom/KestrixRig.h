/*
 * Builds a simulated machine with one GPU behind a root port, a serial flash chip on that GPU and
 * a Kestrix engine model, then enumerates adapters and keeps the first one found. KestrixRig owns
 * the hardware scope, the chip's backing store, the log and a user interface that records each
 * message as "kind:text" for the tests to compare. Request and Load give every loader the same
 * adapter, log, console and interface. The destructor clears the process-wide flash context and
 * active adapter before any member goes.
 */
#pragma once
// A simulated Dolvik1 adapter (device 0x0C00) with a serial flash chip and
// the Kestrix engines, made the process's hardware, its adapter object, and a
// user interface and log whose texts the tests read.

#include "core/Console.h"
#include "core/CrossPlatform.h"
#include "core/UserInterface.h"
#include "eeprom/KestrixLoader.h"
#include "hw/adapter/EnumerateAdapters.h"
#include "sim/SimKestrix.h"
#include "sim/SimSpiFlash.h"
#include "testkit/TextCount.h"
#include "testkit/machine/AdapterMachine.h"
#include "testkit/machine/SimHardware.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Answers every question no and drops all progress output; only messages are kept, so a message of
// kind 1 reads "1:text".
class CRecordingUserInterface : public CReferenceCountImpl, public IUserInterface
{
public:
    ROMVISE_REFCOUNT_FORWARD

    void ShowProgress(int, int, int, int) override {}
    void EndProgress(int) override {}
    void ReportErrorLevel(int) override {}
    void ShowMessage(MessageKind kind, const std::string& text) override
    {
        messages.push_back(std::to_string(static_cast<int>(kind)) + ":" + text);
    }
    bool Confirm(bool, const std::string&) override { return false; }
    void Signal(int) override {}
    void SetProgressNewline(bool) override {}
    CConsole& Console() override { return GetConsole(); }

    std::vector<std::string> messages;
};

using testkit::CountOf;

// Places a root port at 0:1.0 bridging to bus 1 and the GPU at 1:0.0 with its BAR at 0xC0000000;
// gpu is set to the model inside the machine and is valid only while that machine lives.
inline std::shared_ptr<CSimMachine> MakeKestrixMachine(uint16_t deviceId, uint32_t deviceKind,
                                                       CSimGpu*& gpu)
{
    std::shared_ptr<CSimMachine> machine = MakeMachineWithMcfg();
    AddSimRootPort(*machine, {0, 1, 0}, 1, 1);
    gpu = &AddSimGpu(*machine, {1, 0, 0}, deviceId, deviceKind, 0xC0000000);
    return machine;
}

struct KestrixRig
{
    // The chip is the simulated part of that ID (MX25L4005A unless named).
    explicit KestrixRig(SimKestrixConfig config = {}, uint16_t deviceId = 0x0C00,
                        uint32_t deviceKind = 12, uint8_t partManufacturer = 0xC2,
                        uint16_t partDevice = 0x2013)
        : scope(MakeKestrixMachine(deviceId, deviceKind, gpu))
    {
        const SimFlashPart& part = CSimSpiFlash::FindPart(partManufacturer, partDevice);
        contents = std::make_shared<CSimChipStore>(part.sizeBytes);
        chip =
            std::make_shared<CSimSpiFlash>("flash", part, ESimSpiFlavour::Standard, contents,
                                           &scope.Machine().Clock(), &scope.Machine().Counters());
        gpu->AttachChip(chip);
        auto model = std::make_shared<CSimKestrix>("kestrix", *gpu, std::move(config));
        kestrix = model.get();
        scope.Machine().AddDevice(model);
        DisplayAdapterList adapters;
        EnumerateAdapters(adapters, IPCIBus::Create(),
                          CRefPtr<IDisplayAdapterDatabase>(CreateDisplayAdapterDatabase()), {}, {},
                          &log);
        // at(0) throws when enumeration found no adapter, so a broken machine fails in the
        // constructor instead of leaving adapter null.
        adapter = adapters.at(0);
        // The sink is added after enumeration, so logText holds only what loaders and later calls
        // write.
        log.AddSink(&logText, LogTier::Lowest, LogTier::Highest);
        ui = new CRecordingUserInterface();
    }

    ~KestrixRig()
    {
        // The body runs before any member is destroyed, so the process-wide object stops naming
        // this rig's flash and adapter while they still exist.
        GetCrossPlatform()->SetFlashContext(nullptr, nullptr, nullptr);
        GetCrossPlatform()->SetActiveAdapter(nullptr);
    }

    KestrixLoadRequest Request(uint32_t engineType = KESTRIX_PMU)
    {
        KestrixLoadRequest request;
        request.userInterface = ui;
        request.adapter = adapter;
        request.engineType = engineType;
        request.log = &log;
        request.userConsole = &GetConsole();
        return request;
    }

    CRefPtr<CKestrixLoader> Load(uint32_t engineType = KESTRIX_PMU)
    {
        return CreateKestrixLoader(Request(engineType));
    }

    uint64_t NowMicroseconds() { return scope.Machine().Clock().NowMicroseconds(); }

    // Must stay declared above scope: scope's initializer sets gpu through MakeKestrixMachine, and
    // if gpu were declared later its nullptr initializer would run afterwards and wipe that value.
    CSimGpu* gpu = nullptr;
    CSimHardwareScope scope;
    std::shared_ptr<CSimChipStore> contents;
    std::shared_ptr<CSimSpiFlash> chip;
    CSimKestrix* kestrix = nullptr;
    CRefPtr<IDisplayAdapter> adapter;
    CRefPtr<CRecordingUserInterface> ui;
    std::ostringstream logText;
    // Declared after logText so it is destroyed first and never writes to a stream that is gone.
    CLog log;
};
