/*
 * Decides whether a Varnex image's IMG object was made for a given set of PCI IDs. Both public
 * checks first find the IMG object through FindImg. They pass at once when that object waives the
 * check, and otherwise compare device, vendor and subsystem IDs through SameDevice. On a mismatch
 * they build a side-by-side report with WriteIdPairs. They differ only in the label of the other
 * side, whether the subsystem vendor pair is shown, and how the report is sent.
 */
#include "varnex/VarnexImgIdMatch.h"

#include "core/TextHelpers.h"
#include "varnex/VarnexTypedObjects.h"

#include <sstream>

namespace
{

std::string Id(uint16_t id)
{
    return ToHexString(id, 4);
}

VarnexPciIds IdsOf(const CVarnexImageImgObject& img)
{
    return {img.GetDeviceId(), img.GetVendorId(), img.GetSubsystemId(), img.GetSubsystemVendorId()};
}

bool SameDevice(const VarnexPciIds& a, const VarnexPciIds& b)
{
    // The subsystem vendor ID is left out, so two ID sets that differ only there count as the same
    // device.
    return a.deviceId == b.deviceId && a.vendorId == b.vendorId && a.subsystemId == b.subsystemId;
}

// The image's IMG object; none, with its messages, when it has none.
const CVarnexImageImgObject* FindImg(const CVarnexImage* image, CConsole& console, CLog* log)
{
    // A null image, an image without an IMG-tagged object, and an IMG-tagged object of another
    // class all yield none and the same error messages.
    const auto* img =
        image != nullptr
            ? dynamic_cast<const CVarnexImageImgObject*>(image->FindObject(VarnexTags::IMG))
            : nullptr;
    if (img == nullptr)
    {
        *log << "Error: no IMG object detected in the Varnex image." << LogEndl;
        *log << "       No image version available." << LogEndl;
        std::ostringstream message;
        message << "Error: IMG object is not present.";
        console.PrintAndLog(log, LogTier::Detail, message);
    }
    return img;
}

// The lines pairing the IMG object's IDs with the other side's, named by
// "    IMG <field> = " and "    <otherName> <field> = ".
void WriteIdPairs(std::ostringstream& message, const VarnexPciIds& img, const VarnexPciIds& other,
                  const char* otherName, bool withSubsystemVendor)
{
    // Each call writes two lines. For field "Vendor ID" and otherName "ROM Image" these are "
    // IMG Vendor ID = " then "    ROM Image Vendor ID = ", each followed by the formatted ID.
    const auto pair = [&](const char* field, uint16_t imgId, uint16_t otherId)
    {
        message << "    IMG " << field << " = " << Id(imgId) << "\n"
                << "    " << otherName << " " << field << " = " << Id(otherId) << "\n";
    };
    pair("Device ID", img.deviceId, other.deviceId);
    pair("Vendor ID", img.vendorId, other.vendorId);
    pair("Subsystem ID", img.subsystemId, other.subsystemId);
    if (withSubsystemVendor)
    {
        pair("Subsystem Vendor ID", img.subsystemVendorId, other.subsystemVendorId);
    }
}

} // namespace

bool CheckImgAgainstRomImageIds(const CVarnexImage* image, const VarnexPciIds& romImage,
                                CConsole& console, CLog* log)
{
    const CVarnexImageImgObject* img = FindImg(image, console, log);
    if (img == nullptr)
    {
        return false;
    }
    // The waiver is tested first, so a waived IMG object passes even when its IDs differ.
    if (img->IsIdCheckWaived() || SameDevice(IdsOf(*img), romImage))
    {
        return true;
    }
    std::ostringstream message;
    message << "Varnex image/device mismatch detected:\n";
    // With false only three pairs are written, six lines, and no subsystem vendor line.
    WriteIdPairs(message, IdsOf(*img), romImage, "ROM Image", false);
    message << "\nError: Varnex image does not match VBIOS ROM Image.";
    LogMessage(message, LogTier::Console, true);
    return false;
}

bool CheckImgAgainstAdapterIds(const CVarnexImage* image, const VarnexPciIds& adapter,
                               CConsole& console, CLog* log)
{
    const CVarnexImageImgObject* img = FindImg(image, console, log);
    if (img == nullptr)
    {
        return false;
    }
    if (img->IsIdCheckWaived() || SameDevice(IdsOf(*img), adapter))
    {
        return true;
    }
    std::ostringstream message;
    message << "Varnex image/device mismatch detected:\n";
    WriteIdPairs(message, IdsOf(*img), adapter, "Display Adapter", true);
    message << "Error: Varnex image does not match display adapter.";
    console.PrintAndLog(log, LogTier::Detail, message);
    return false;
}
