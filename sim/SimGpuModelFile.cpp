// Machine-file readers of the simulated GPU and of the parts behind it.
//
//   "model": {"kind": "gpu", "name": "gpu0", "device_kind": 6,
//             "architecture": "0x0B", "implementation": 0, "straps": "0x400000",
//             "clocks_ready": true, "pll_never_locks": false,
//             "prom_pins_stuck": false,
//             "registers": {"0xE4E8": "0x10000000"},
//             "speedometers": ["0x1200", "0x1300"],
//             "eeprom": {...},
//             "i2c": [{"port": 1, "hold_clock_low": false, "slaves": [...]}]}

#include "hw/catalogue/AdapterCatalogue.h"
#include "sim/ChipStore.h"
#include "sim/SimDeviceKinds.h"
#include "sim/SimGpu.h"
#include "sim/SimI2CSlaves.h"
#include "sim/SimPartReaders.h"

#include <stdexcept>

namespace
{
uint8_t ReadByteValue(const nlohmann::json& value, const std::string& what)
{
    const uint64_t number = SimJsonNumber(value, what);
    if (number > 0xFF)
    {
        // The number is range-checked before narrowing, so a value such as 0x100 is refused
        // instead of wrapping to 0.
        throw std::runtime_error("\"" + what + "\" is out of range");
    }
    return static_cast<uint8_t>(number);
}

uint8_t ReadAddress(const nlohmann::json& section, uint8_t fallback)
{
    // The slave's bus address comes from the "address" key when it is present; otherwise the
    // caller's default is used (0xA0 for display slaves, 0xE0 for regulators).
    return section.contains("address") ? ReadByteValue(section["address"], "address") : fallback;
}

std::shared_ptr<ISimEepromChip> ReadPlainEeprom(const nlohmann::json& section,
                                                SimLoadContext& context,
                                                const std::string& defaultName)
{
    return std::make_shared<CSimPlainEeprom>(section.value("name", defaultName),
                                             ReadSimChipContents(section, context));
}

void ReadSlaveCommon(CSimI2CByteSlave& slave, const nlohmann::json& section)
{
    slave.SetHangAfterAddress(section.value("hang_after_address", false));
}

std::shared_ptr<ISimI2CSlave> ReadDisplaySlave(const nlohmann::json& section, SimLoadContext&)
{
    auto slave = std::make_shared<CSimDisplaySlave>(section.value("name", std::string("display")),
                                                    ReadAddress(section, 0xA0));
    ReadSlaveCommon(*slave, section);
    // The list fills the slave's byte array from index 0. Positions the list does not reach keep
    // the values the slave was constructed with. A list longer than the array is refused before
    // anything is written.
    const nlohmann::json bytes = section.value("bytes", nlohmann::json::array());
    if (!bytes.is_array() || bytes.size() > slave->Bytes().size())
    {
        throw std::runtime_error("\"bytes\" holds at most 256 values");
    }
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        slave->Bytes()[i] = ReadByteValue(bytes[i], "bytes");
    }
    // The value is taken only when the key is present. Without it, the slave keeps the setting it
    // was constructed with.
    if (section.contains("refuse_from"))
    {
        slave->SetRefuseFrom(
            static_cast<int>(SimJsonNumber(section["refuse_from"], "refuse_from")));
    }
    return slave;
}

std::shared_ptr<ISimI2CSlave> ReadRegulatorSlave(const nlohmann::json& section, SimLoadContext&)
{
    auto slave = std::make_shared<CSimRegulatorSlave>(
        section.value("name", std::string("regulator")), ReadAddress(section, 0xE0));
    ReadSlaveCommon(*slave, section);
    const nlohmann::json registers = section.value("registers", nlohmann::json::object());
    // Each key is a JSON string. Wrapping it in a JSON value lets it go through the same number
    // parsing and 0-0xFF range check as the values. For example, {"0x8B": "0x12"} sets register
    // 0x8B to 0x12.
    for (const auto& [reg, value] : registers.items())
    {
        slave->Registers()[ReadByteValue(nlohmann::json(reg), "register")] =
            ReadByteValue(value, "register value");
    }
    return slave;
}

std::shared_ptr<ISimDevice> ReadGpu(const nlohmann::json& section, SimLoadContext& context)
{
    // CSimGpu keeps a reference to its PCI function, so a GPU section read outside a function has
    // nothing to attach to.
    if (!context.function)
    {
        throw std::runtime_error("a \"gpu\" model belongs inside a PCI function");
    }
    const uint64_t kind = SimJsonRequiredNumber(section, "device_kind");
    if (!SimDeviceKindOf(static_cast<int64_t>(kind)).gpu)
    {
        throw std::runtime_error("\"device_kind\" must be 5-13");
    }
    // Every setting starts from the kind's defaults. Architecture is then masked to 5 bits and
    // implementation to 4 bits, the widths of bits 24-28 and 20-23 of the identification register.
    // For example, "architecture": "0x2B" becomes 0x0B.
    SimGpuConfig config = SimGpuConfigForKind(static_cast<uint32_t>(kind));
    config.architecture =
        static_cast<uint32_t>(SimJsonNumber(section, "architecture", config.architecture) & 0x1F);
    config.implementation = static_cast<uint32_t>(
        SimJsonNumber(section, "implementation", config.implementation) & 0xF);
    // Straps default to 0 here, not to the value the kind's defaults carry.
    config.straps = static_cast<uint32_t>(SimJsonNumber(section, "straps", 0));
    config.clocksReady = section.value("clocks_ready", true);
    config.pllNeverLocks = section.value("pll_never_locks", false);
    config.promPinsStuck = section.value("prom_pins_stuck", false);
    const std::string name = section.value("name", std::string("gpu"));
    auto gpu = std::make_shared<CSimGpu>(name, *context.function, config);

    const nlohmann::json registers = section.value("registers", nlohmann::json::object());
    // These go through SetRegister, which stores values as they are with no register side effects.
    // This lets a file preset any register before the machine runs.
    for (const auto& [offset, value] : registers.items())
    {
        gpu->SetRegister(SimJsonNumber(nlohmann::json(offset), "register offset"),
                         static_cast<uint32_t>(SimJsonNumber(value, "register value")));
    }
    // The reading at list index i becomes speedometer i's reading.
    const nlohmann::json speedometers = section.value("speedometers", nlohmann::json::array());
    if (!speedometers.is_array() || speedometers.size() > 16)
    {
        throw std::runtime_error("\"speedometers\" holds at most 16 readings");
    }
    for (size_t i = 0; i < speedometers.size(); ++i)
    {
        gpu->SetSpeedometerReading(static_cast<unsigned>(i), static_cast<uint32_t>(SimJsonNumber(
                                                                 speedometers[i], "speedometers")));
    }
    // Without an "eeprom" section no chip is attached, and the GPU serves its EEPROM windows from
    // whatever contents it has by default.
    if (section.contains("eeprom"))
    {
        gpu->AttachChip(ReadSimEepromChip(section["eeprom"], context, name + " eeprom"));
    }
    const nlohmann::json ports = section.value("i2c", nlohmann::json::array());
    if (!ports.is_array())
    {
        throw std::runtime_error("\"i2c\" must be a list");
    }
    for (const nlohmann::json& port : ports)
    {
        // Each entry must name its port. 0-9 matches the ten I2C buses the GPU owns (kPortCount).
        const uint64_t number = SimJsonRequiredNumber(port, "port");
        if (number >= CSimGpu::kPortCount)
        {
            throw std::runtime_error("\"port\" must be 0-9");
        }
        CSimI2CBus& bus = gpu->Port(static_cast<unsigned>(number));
        for (const nlohmann::json& slave : port.value("slaves", nlohmann::json::array()))
        {
            bus.AddSlave(ReadSimI2CSlave(slave, context));
        }
        // The option can only turn holding on. An absent or false value leaves the bus as it was.
        if (port.value("hold_clock_low", false))
        {
            bus.HoldClockLow(true);
        }
    }
    return gpu;
}

void RegisterBuiltinParts()
{
    // These make the "plain", "display" and "regulator" kinds available to ReadSimEepromChip and
    // ReadSimI2CSlave, which the GPU reader calls for its "eeprom" and "slaves" sections.
    RegisterSimPartKind("plain", ReadPlainEeprom);
    RegisterSimPartKind("display", ReadDisplaySlave);
    RegisterSimPartKind("regulator", ReadRegulatorSlave);
}
} // namespace

void RegisterSimGpuModel(CSimModelRegistry& registry)
{
    // The part kinds are registered before the "gpu" model, so they are in place before any GPU
    // section is read through the registry.
    RegisterBuiltinParts();
    registry.Register("gpu", ReadGpu);
}
