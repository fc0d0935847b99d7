/*
 * Builds the list of reachable display adapters from a bus scan. Bridges of one kind are dropped
 * unless an adapter sits directly behind them, and this pass also sorts the survivors by PCI
 * address. Unconfigured adapters are then skipped, and device-ID filters either select adapters
 * or, in reverse mode, remove them. Command-line options can turn off the bridge pass and force
 * reverse mode.
 */
#include "hw/adapter/EnumerateAdapters.h"

#include "core/CommandLine.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace
{
bool Matches(const DeviceIdFilter& filter, IDisplayAdapter& adapter)
{
    // A filter matches when the masked device ID equals its value: mask 0xFFF0 with value 0x1C80
    // matches 0x1C82 but not 0x1C92.
    return (adapter.GetDeviceID() & filter.mask) == filter.value;
}

bool MatchesAny(const std::vector<DeviceIdFilter>& filters, IDisplayAdapter& adapter)
{
    return std::any_of(filters.begin(), filters.end(),
                       [&](const DeviceIdFilter& filter) { return Matches(filter, adapter); });
}

void NoteAdapter(CLog& log, LogTier level, const char* heading, IDisplayAdapter& adapter,
                 bool detailed, const char* ending)
{
    log.SetLevel(level);
    log << heading << "\n      ";
    adapter.PrintDescription(log, false, detailed);
    log << ending << std::flush;
}
} // namespace

void SortByPciAddress(DisplayAdapterList& adapters)
{
    const auto key = [](const CRefPtr<IDisplayAdapter>& adapter)
    {
        IDevice& device = *adapter->GetDevice();
        return std::make_tuple(device.GetSegment(), device.GetBus(), device.GetDeviceNumber(),
                               device.GetFunctionNumber());
    };
    // Orders by segment, bus, device and function; stable_sort keeps scan order among equal
    // addresses.
    std::stable_sort(adapters.begin(), adapters.end(),
                     [&](const CRefPtr<IDisplayAdapter>& a, const CRefPtr<IDisplayAdapter>& b)
                     { return key(a) < key(b); });
}

DisplayAdapterList& FilterOnboardBridges(DisplayAdapterList& result,
                                         const DisplayAdapterList& adapters, CLog* log)
{
    if (log)
    {
        log->SetLevel(LogTier::Detail);
        *log << "Filter-out on-motherboard PLX bridge device." << LogEndl;
    }
    DisplayAdapterList kept;
    for (const CRefPtr<IDisplayAdapter>& adapter : adapters)
    {
        if (adapter->GetDeviceKind() != kDeviceKindPLX8747)
        {
            kept.push_back(adapter);
        }
    }
    // Only the non-bridge adapters, which are the first others entries of kept, are checked as
    // children, so a bridge is never kept just because another bridge sits behind it.
    const size_t others = kept.size();
    for (const CRefPtr<IDisplayAdapter>& adapter : adapters)
    {
        if (adapter->GetDeviceKind() != kDeviceKindPLX8747)
        {
            continue;
        }
        const uint8_t secondaryBus = adapter->GetDevice()->GetSecondaryBus();
        for (size_t i = 0; i < others; ++i)
        {
            // A bridge with secondary bus 5 is kept when some other adapter's parent bus is 5; a
            // bridge with nothing behind it is dropped.
            if (kept[i]->GetDevice()->GetParentBus() == secondaryBus)
            {
                kept.push_back(adapter);
                break;
            }
        }
    }
    SortByPciAddress(kept);
    // result is overwritten, not appended to.
    result = std::move(kept);
    return result;
}

DisplayAdapterList& EnumerateAdapters(DisplayAdapterList& result, CRefPtr<IPCIBus> bus,
                                      CRefPtr<IDisplayAdapterDatabase> database,
                                      const std::vector<DeviceIdFilter>& filters,
                                      const EnumerateOptions& options, CLog* log)
{
    if (!log)
    {
        throw std::invalid_argument("EnumerateAdapters needs a log");
    }
    DisplayAdapterList scanned;
    bus->FindDevices(scanned, database, options.keepUnknown, log);
    if (!IsOptionSet("offsysplxfilter"))
    {
        DisplayAdapterList filtered;
        FilterOnboardBridges(filtered, scanned, log);
        scanned = std::move(filtered);
    }
    const bool reverse = options.reverse || IsOptionSet("reversefilterid");

    // result is cleared first, so entries from an earlier call never remain.
    result.clear();
    for (const CRefPtr<IDisplayAdapter>& adapter : scanned)
    {
        // Unconfigured adapters never reach the result in either mode; they are reported, and only
        // when the options ask for it.
        if (!adapter->IsConfigured())
        {
            if (options.reportUnconfigured)
            {
                NoteAdapter(*log, LogTier::Console,
                            reverse ? "NOTE: Un-configured display adapter found, device not "
                                      "accessible:"
                                    : "NOTE: Unconfigured display adapter found, device not "
                                      "accessible:",
                            *adapter, options.detailed, "\n\n");
            }
            continue;
        }
        // In normal mode an empty filter list keeps every configured adapter. In reverse mode
        // every configured adapter is kept here, and the filters are applied below.
        if (reverse || filters.empty() || MatchesAny(filters, *adapter))
        {
            result.push_back(adapter);
            continue;
        }
        NoteAdapter(*log, LogTier::Detail, "Display adapter removed by filter:", *adapter,
                    options.detailed, "\n");
    }
    if (!reverse)
    {
        return result;
    }
    // Reverse mode removes and logs each adapter that matches any filter; with no filters nothing
    // is removed.
    for (const DeviceIdFilter& filter : filters)
    {
        for (auto it = result.begin(); it != result.end();)
        {
            if (Matches(filter, **it))
            {
                NoteAdapter(*log, LogTier::Detail, "Display adapter removed by filter:", **it,
                            options.detailed, "\n");
                // erase returns the next element, so the iterator is not advanced after a removal.
                it = result.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    return result;
}
