// The words that explain a mismatch mask before the user is asked to
// override it: each mismatching value of the image beside the adapter's.

#include "app/engineering/FlashCommands.h"

#include "core/TextHelpers.h"
#include "flasher/ImageCompatibility.h"

#include <ostream>

namespace
{
// IDs always print as four hex digits.
std::string Id(uint32_t value)
{
    return ToHex(value, 4);
}

void ReportVersion(std::ostream& out, IROMImage& image, IROMImage& current)
{
    // Both version strings use index 0, the image's version beside the version of the firmware now
    // on the adapter.
    out << "WARNING: Firmware image version (" << ShownText(image.GetVersionString(0))
        << ") is not newer \n\t than the existing firmware ("
        << ShownText(current.GetVersionString(0)) << ").\n";
}

void ReportDeviceIds(std::ostream& out, CRefPtr<IDisplayAdapter> adapter, CRefPtr<IROMImage> image,
                     const CompatibilityRequest& request)
{
    // The same mask that the compatibility check used is applied to every ID printed, so only the
    // bits that were compared appear.
    const uint16_t mask = GetDeviceIdMask(adapter, image, request.blank, request.relaxDeviceId);
    out << "WARNING: None of the firmware image compatible PCI Device ID's \n"
           "match the PCI Device ID of the adapter.\n"
        << "Adapter PCI Device ID:        " << Id(adapter->GetDeviceID() & mask) << "\n"
        << "Firmware image PCI Device ID: " << Id(image->GetDeviceID() & mask);
    // The alternate device ID is shown only when it is non-zero.
    if (const uint16_t alternate = image->GetInfoWord38(); alternate != 0)
    {
        out << "\n    Alternate:                " << Id(alternate & mask);
    }
    // The list ends at its first zero entry; the image bounds every read.
    for (uint32_t j = 0; const uint16_t entry = image->GetDeviceIDListEntry(j); ++j)
    {
        // The first entry opens the list line, and every eighth entry after it starts a new line
        // indented 30 spaces, the width of the list's label; entries 0-7 share the first line and
        // entry 8 begins the second.
        if (j == 0)
        {
            out << "\n    PCI 3.0 extended list:    ";
        }
        else if (j % 8 == 0)
        {
            out << "\n" << std::string(30, ' ');
        }
        else
        {
            out << ", ";
        }
        out << Id(entry & mask);
    }
    out << "\n";
}

void ReportBoardIds(std::ostream& out, IROMImage& image, IROMImage& current)
{
    // The adapter's board ID is taken from the image of its current firmware, not from the adapter
    // itself.
    out << "WARNING: None of the firmware image compatible Board ID's \n"
           "match the Board ID of the adapter.\n"
        << "Adapter Board ID:        " << Id(current.GetBoardID()) << "\n"
        << "Firmware image Board ID: " << Id(image.GetBoardID()) << "\n";
    // A zero alternate board ID is treated as absent.
    if (const uint16_t alternate = image.GetAlternateBoardID(); alternate != 0)
    {
        out << "    Alternate:           " << Id(alternate) << "\n";
    }
}

void ReportSelection(std::ostream& out, IDisplayAdapter& adapter, IROMImage& image,
                     const SelectionCriteria* selection, CLog* log)
{
    // Each selection range is checked on its own, so every range that fails writes a separate
    // warning.
    for (uint32_t i = 0; i < image.GetSelectionCount(); ++i)
    {
        const VFieldSelection record = image.GetSelection(i);
        // The value stays 0 when no selection is given or its kind is neither field ranges nor
        // speedometer, and the ranges are then tested against 0.
        uint32_t value = 0;
        if (selection && selection->kind == SelectionCriteria::FieldRanges && selection->fields)
        {
            value = selection->fields->ReadFieldValue(adapter.GetDevice().get(),
                                                      static_cast<uint8_t>(record.vfieldId));
        }
        else if (selection && selection->kind == SelectionCriteria::Speedometer)
        {
            value = adapter.GetSpeedometerValue(log);
        }
        if (!image.IsInSelectionRange(i, value))
        {
            out << "WARNING: Firmware image Selection ID range [" << ToHex(record.minimum, 8) << ","
                << ToHex(record.maximum, 8)
                << "]\n  does not match the selection ID of the adapter (" << ToHex(value, 8)
                << ").\n";
        }
    }
}
} // namespace

void ReportImageMismatch(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IROMImage> image,
                         CRefPtr<IROMImage> current, const SelectionCriteria* selection,
                         const CompatibilityRequest& request, uint32_t mask, CLog* log)
{
    // Nothing is written without a log or with an empty mask.
    if (!log || mask == 0)
    {
        return;
    }
    std::ostream& out = *log;
    // The console level makes every warning below reach the user before the override question.
    out << LogLevel(LogTier::Console);
    // A version that is older and a version that is the same share one message.
    if (mask & (kMismatchVersionOrder | kMismatchSameVersion))
    {
        ReportVersion(out, *image, *current);
    }
    if (mask & kMismatchVendorId)
    {
        out << "WARNING: Firmware image PCI Vendor ID (" << Id(image->GetVendorID())
            << ")\n  does not match adapter PCI Vendor ID (" << Id(adapter->GetVendorID())
            << ").\n";
    }
    if (mask & kMismatchGpuDeviceId)
    {
        out << "WARNING: Firmware image GPU Device ID (" << Id(image->GetGPUDeviceID())
            << ")\n  does not match adapter PCI Device ID (" << Id(adapter->GetRegisterDeviceID())
            << ").\n";
    }
    if (mask & kMismatchDeviceId)
    {
        ReportDeviceIds(out, adapter, image, request);
    }
    if (mask & kMismatchSubsystemId)
    {
        out << "WARNING: Firmware image PCI Subsystem ID (" << Id(image->GetSubsystemVendorID())
            << "." << Id(image->GetSubsystemDeviceID())
            << ")\n  does not match adapter PCI Subsystem ID ("
            << Id(adapter->GetSubsystemVendorID()) << "." << Id(adapter->GetSubsystemDeviceID())
            << ").\n";
    }
    if (mask & kMismatchBoardId)
    {
        ReportBoardIds(out, *image, *current);
    }
    if (mask & kMismatchGpuPosition)
    {
        out << "WARNING: Firmware image Hierarchy ID (" << ShownText(image->GetHierarchyIDName())
            << ")\n  either does not match the Hierarchy ID of the adapter ("
            << ShownText(current->GetHierarchyIDName())
            << ")\n  or does not match the Hierarchy Role of the adapter ("
            << adapter->GetHierarchyName() << ").\n";
    }
    if (mask & kMismatchSelection)
    {
        // The selection report reads live values from the adapter, the field table or the
        // speedometer, rather than from the mask.
        ReportSelection(out, *adapter, *image, selection, log);
    }
    // Flushing sends every warning out before the caller asks the user to override.
    out << std::flush;
}
