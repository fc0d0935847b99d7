#pragma once
// A PCI bus that hands every call to another bus: the base of the tests'
// buses that change or watch one kind of call and leave the rest as the
// machine's bus does it.

#include "core/RefCount.h"
#include "hw/adapter/IPCIBus.h"

#include <utility>

namespace testkit
{
class CForwardingBus : public CReferenceCountImpl, public IPCIBus
{
public:
    ROMVISE_REFCOUNT_FORWARD

    explicit CForwardingBus(CRefPtr<IPCIBus> bus) : m_bus(std::move(bus)) {}
    DisplayAdapterList& FindDevices(DisplayAdapterList& adapters,
                                    CRefPtr<IDisplayAdapterDatabase> database, bool keepUnknown,
                                    CLog* log) override
    {
        return m_bus->FindDevices(adapters, database, keepUnknown, log);
    }
    PCIDeviceAccessorList& FindPCIDevices(PCIDeviceAccessorList& accessors, uint32_t dumpLength,
                                          const PCIFilter* filter, CConsole* console,
                                          CLog* log) override
    {
        return m_bus->FindPCIDevices(accessors, dumpLength, filter, console, log);
    }
    void MapAdapter(CRefPtr<IDisplayAdapter> adapter) override { m_bus->MapAdapter(adapter); }
    void UnmapAdapter(CRefPtr<IDisplayAdapter> adapter) override { m_bus->UnmapAdapter(adapter); }
    void Reset() override { m_bus->Reset(); }

private:
    CRefPtr<IPCIBus> m_bus;
};
} // namespace testkit
