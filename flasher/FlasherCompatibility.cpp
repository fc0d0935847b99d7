// The compatibility check of a firmware image against an adapter.

#include "core/DeviceKindTraits.h"
#include "core/FirmwareVersion.h"
#include "flasher/ImageCompatibility.h"
#include "hw/catalogue/AdapterCatalogue.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace
{
// Positions on a multi-GPU board: hierarchy IDs 2 to 19 name the adapter at
// index ID - 1.
constexpr uint8_t kFirstBoardPosition = 2;
constexpr uint8_t kLastBoardPosition = 19;

// Each image ID and the adapter's ID are masked with deviceIdMask before they are compared, so
// bits the mask clears are ignored. With mask 0xFFF0, for example, 0x1234 and 0x1238 both become
// 0x1230 and match. An empty ID list never matches.
bool DeviceIdMatches(const CompatibilityFacts& facts)
{
    const uint16_t adapter = facts.adapterDeviceId & facts.deviceIdMask;
    for (uint16_t id : facts.imageDeviceIds)
    {
        if ((id & facts.deviceIdMask) == adapter)
        {
            return true;
        }
    }
    return false;
}

// The image's ID differs from the adapter's, and the adapter's own ID is not
// the one the caller accepts.
bool SubsystemIdRejected(uint16_t image, uint16_t adapter, uint16_t accepted)
{
    // With image 0x10, adapter 0x20 and accepted 0x20, the ID passes because the adapter holds the
    // accepted ID. If accepted is kNoAcceptedId, any difference between image and adapter is
    // refused, even when the adapter's ID equals that value.
    return image != adapter && (adapter != accepted || accepted == kNoAcceptedId);
}

bool BoardAccepted(const CompatibilityFacts& facts, const CompatibilityRequest& request)
{
    const uint16_t current = facts.currentBoardId;
    // The board passes in three cases: the image's own board ID matches, a non-zero alternate ID
    // matches, or the caller names the current board. An alternate ID of 0 stands for none and
    // never matches.
    return facts.imageBoardId == current ||
           (facts.imageAlternateBoardId != 0 && facts.imageAlternateBoardId == current) ||
           (request.acceptedBoardId != kNoAcceptedId && request.acceptedBoardId == current);
}

bool PositionFits(const CompatibilityFacts& facts)
{
    const uint8_t id = facts.imageHierarchyId;
    // An image hierarchy ID of 0 fits any position. An ID of 1 fits only where the current image's
    // ID is 0 or 1.
    if (id == 0)
    {
        return true;
    }
    if (id == 1)
    {
        return facts.currentHierarchyId <= 1;
    }
    // IDs 2 to 19 must equal the adapter's index plus one, so ID 5 fits only index 4. IDs of 20
    // and above never fit.
    return id >= kFirstBoardPosition && id <= kLastBoardPosition &&
           facts.adapterHierarchyIndex == uint32_t{id} - 1;
}

uint32_t VersionMismatch(const CompatibilityFacts& facts, CLog* log)
{
    // If either version string has no dot, it is not parsed and no version bits are set.
    if (facts.imageVersion.find('.') == std::string::npos ||
        facts.currentVersion.find('.') == std::string::npos)
    {
        return 0;
    }
    const CFirmwareVersion replacement(facts.imageVersion, FirmwareVersionLayout);
    const CFirmwareVersion current(facts.currentVersion, FirmwareVersionLayout);
    if (log)
    {
        *log << "Current      - Parsed " << current.GetReleaseKindText()
             << " version: " << current.GetVersionString() << LogEndl << "Replace with - Parsed "
             << replacement.GetReleaseKindText() << " version: " << replacement.GetVersionString()
             << LogEndl << LogEndl;
    }
    const int currentKind = current.GetReleaseKind();
    const int replacementKind = replacement.GetReleaseKind();
    // When the release kinds differ, the numbers are not compared. A current kind higher than the
    // replacement's sets both bits, and a lower one sets neither.
    if (currentKind != replacementKind)
    {
        return currentKind > replacementKind
                   ? uint32_t{kMismatchVersionOrder | kMismatchSameVersion}
                   : 0u;
    }
    const int32_t order = replacement.CompareForUpdate(current);
    // Equal versions set only kMismatchSameVersion, not the order bit.
    if (order == 0)
    {
        return kMismatchSameVersion;
    }
    // Positive: the current version is higher, or the two cannot be compared.
    return order > 0 ? uint32_t{kMismatchVersionOrder} : 0u;
}

bool SelectionRejects(CRefPtr<IDisplayAdapter> adapter, IROMImage& image,
                      const SelectionCriteria* selection, bool blank, CLog* log)
{
    // A null selection is treated like SelectionCriteria::None, so nothing is rejected.
    const int32_t kind = selection ? selection->kind : SelectionCriteria::None;
    switch (kind)
    {
    case SelectionCriteria::None:
        return false;
    case SelectionCriteria::FieldRanges:
    {
        bool rejects = false;
        // Every record is tested, even after one fails. The range test comes before "|| rejects",
        // so short-circuiting cannot skip IsInSelectionRange for later records.
        for (uint32_t i = 0; i < image.GetSelectionCount(); ++i)
        {
            const VFieldSelection record = image.GetSelection(i);
            // Without a field reader, each field is read as 0 and checked against its range.
            const uint32_t value =
                selection->fields
                    ? selection->fields->ReadFieldValue(adapter->GetDevice().get(),
                                                        static_cast<uint8_t>(record.vfieldId))
                    : 0;
            rejects = !image.IsInSelectionRange(i, value) || rejects;
        }
        return rejects;
    }
    case SelectionCriteria::Speedometer:
        // The speedometer is read and checked against range 0 only for blank requests.
        return blank && !image.IsInSelectionRange(0, adapter->GetSpeedometerValue(log));
    default:
        // Unknown kinds are thrown to the caller of CheckImageCompatibility, which does not catch
        // them.
        throw std::runtime_error("Unknown selection type: a newer version of ROMVISE is required.");
    }
}

std::vector<uint16_t> ImageDeviceIds(IROMImage& image, std::optional<uint16_t> altDeviceId)
{
    // IDs are listed in order: the primary ID, then info word 38 if it is non-zero, then the
    // caller's alternate ID, then the image's list entries.
    std::vector<uint16_t> ids{image.GetDeviceID()};
    if (image.GetInfoWord38() != 0)
    {
        ids.push_back(image.GetInfoWord38());
    }
    if (altDeviceId)
    {
        ids.push_back(*altDeviceId);
    }
    // The list ends at its first 0 entry; it has at most 65536 entries.
    for (uint32_t i = 0; i <= 0xFFFF; ++i)
    {
        const uint16_t entry = image.GetDeviceIDListEntry(i);
        if (entry == 0)
        {
            break;
        }
        ids.push_back(entry);
    }
    return ids;
}
} // namespace

DevIdImageFacts ReadDevIdImageFacts(IROMImage& image)
{
    DevIdImageFacts facts;
    facts.imageDeviceId = image.GetDeviceID();
    const int32_t block = image.FindNthPCIBlock(0, 0);
    // A negative block means no PCI block was found. The upper bound keeps block + 0x64 from
    // overflowing int32_t. In both cases only imageDeviceId is filled in.
    if (block < 0 || block > std::numeric_limits<int32_t>::max() - 0x64)
    {
        return facts;
    }
    facts.hasLegacyBlock = true;
    facts.legacyWord60 = image.GetDword(block + 0x60);
    facts.legacyWord64 = image.GetDword(block + 0x64);
    return facts;
}

uint32_t ComputeImageMismatch(const CompatibilityFacts& facts, const CompatibilityRequest& request,
                              CLog* log)
{
    uint32_t mask = 0;
    if (facts.imageVendorId != facts.adapterVendorId)
    {
        mask |= kMismatchVendorId;
    }
    // The register device ID is compared only when both sides are non-zero.
    if (facts.adapterRegisterDeviceId != 0 && facts.imageGpuDeviceId != 0 &&
        facts.adapterRegisterDeviceId != facts.imageGpuDeviceId)
    {
        mask |= kMismatchGpuDeviceId;
    }
    bool switched = false;
    if (!DeviceIdMatches(facts))
    {
        // The switch is tried only after the plain match fails. When it succeeds, the device ID
        // mismatch is not set, and the subsystem and board tests are skipped too.
        switched = facts.switchesDeviceId && facts.switchesDeviceId();
        if (!switched)
        {
            mask |= kMismatchDeviceId;
        }
    }
    // Blank requests skip the subsystem and board tests.
    if (!request.blank && !switched)
    {
        if (!facts.subsystemWaived &&
            (SubsystemIdRejected(facts.imageSubsystemDeviceId, facts.adapterSubsystemDeviceId,
                                 request.acceptedSubsystemDeviceId) ||
             SubsystemIdRejected(facts.imageSubsystemVendorId, facts.adapterSubsystemVendorId,
                                 request.acceptedSubsystemVendorId)))
        {
            mask |= kMismatchSubsystemId;
        }
        // A current board ID of 0 leaves the board test out, but only when the caller asks for
        // that with skipZeroBoard.
        const bool boardTestLeftOut = facts.currentBoardId == 0 && request.skipZeroBoard;
        if (!boardTestLeftOut && !BoardAccepted(facts, request))
        {
            mask |= kMismatchBoardId;
        }
    }
    if (!PositionFits(facts))
    {
        mask |= kMismatchGpuPosition;
    }
    if (facts.selectionRejects)
    {
        mask |= kMismatchSelection;
    }
    // Version bits are added to whatever else failed, and the versions are logged even when the
    // identity tests fail.
    return mask | VersionMismatch(facts, log);
}

void TakeEngineSettings(CompatibilityRequest& request, const EngineSettings& settings)
{
    request.relaxDeviceId = settings.relaxDeviceId;
    request.altDeviceId = settings.altDeviceId;
    // IFR verify-only mode needs both the IFR-only and verify settings.
    request.ifrVerifyOnly = settings.ifrOnly && settings.verify;
}

uint16_t GetDeviceIdMask(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IROMImage> image, bool force,
                         bool relax)
{
    // The mask is relaxed only when the adapter has EEPROM straps and one of force, info flag 37
    // or relax holds. Feature mask 0x000F, for example, yields 0xFFF0. Otherwise all 16 bits must
    // match.
    if (adapter->HasEEPROMStraps() && (force || image->GetInfoFlag37() || relax))
    {
        return static_cast<uint16_t>(~adapter->GetFeatureMask());
    }
    return 0xFFFF;
}

uint32_t CheckImageCompatibility(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IROMImage> newImage,
                                 CRefPtr<IROMImage> current, const SelectionCriteria* selection,
                                 const CompatibilityRequest& request, CLog* log)
{
    CompatibilityFacts facts;
    facts.adapterVendorId = adapter->GetVendorID();
    facts.adapterDeviceId = adapter->GetDeviceID();
    facts.adapterRegisterDeviceId = adapter->GetRegisterDeviceID();
    facts.adapterSubsystemVendorId = adapter->GetSubsystemVendorID();
    facts.adapterSubsystemDeviceId = adapter->GetSubsystemDeviceID();
    facts.adapterHierarchyIndex = adapter->GetHierarchyIndex();
    // A blank request forces the relaxed mask.
    facts.deviceIdMask = GetDeviceIdMask(adapter, newImage, request.blank, request.relaxDeviceId);

    facts.imageVendorId = newImage->GetVendorID();
    facts.imageGpuDeviceId = newImage->GetGPUDeviceID();
    facts.imageDeviceIds = ImageDeviceIds(*newImage, request.altDeviceId);
    const DevIdImageFacts switchFacts = ReadDevIdImageFacts(*newImage);
    // The lambda holds references to adapter, switchFacts and log. It must run before this
    // function returns, which it does inside ComputeImageMismatch.
    facts.switchesDeviceId = [&] { return adapter->SwitchDevID(&switchFacts, log); };
    facts.imageSubsystemVendorId = newImage->GetSubsystemVendorID();
    facts.imageSubsystemDeviceId = newImage->GetSubsystemDeviceID();
    // Subsystem IDs are waived only in IFR verify-only mode and only for an image that carries an
    // IFR part.
    facts.subsystemWaived =
        request.ifrVerifyOnly && newImage->GetIFRImageSize() > 0;
    facts.imageBoardId = newImage->GetBoardID();
    facts.imageAlternateBoardId = newImage->GetAlternateBoardID();
    facts.imageHierarchyId = newImage->GetHierarchyID();
    facts.imageVersion = newImage->GetVersionString(1);

    facts.currentBoardId = current->GetBoardID();
    facts.currentHierarchyId = current->GetHierarchyID();
    facts.currentVersion = current->GetVersionString(1);

    // The selection is evaluated, and the speedometer possibly read, before any other test,
    // whatever those tests decide.
    facts.selectionRejects = SelectionRejects(adapter, *newImage, selection, request.blank, log);
    return ComputeImageMismatch(facts, request, log);
}

bool ImageMayFitAdapter(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IROMImage> image)
{
    CompatibilityFacts facts;
    facts.adapterVendorId = adapter->GetVendorID();
    facts.adapterDeviceId = adapter->GetDeviceID();
    facts.adapterRegisterDeviceId = adapter->GetRegisterDeviceID();
    // Forcing the mask loosens the match on any adapter with EEPROM straps.
    facts.deviceIdMask = GetDeviceIdMask(adapter, image, /*force=*/true, /*relax=*/false);
    facts.imageVendorId = image->GetVendorID();
    facts.imageGpuDeviceId = image->GetGPUDeviceID();
    facts.imageDeviceIds = ImageDeviceIds(*image, std::nullopt);
    // Whether it switches depends on the GPU's registers, which are left
    // alone: a GPU of a kind that switches may take the other ID of its own
    // chip, which the catalogue lists under the same kind.
    const int32_t kind = adapter->GetDevice()->GetDeviceKind();
    // The switch is judged from the catalogue: some record must share the image's vendor, this
    // adapter's kind and one of the image's IDs.
    const bool maySwitch =
        TraitsOfDeviceKind(kind).switchesDeviceId &&
        std::ranges::any_of(GetAdapterCatalogueRecords(),
                            [&](const AdapterCatalogueRecord& record)
                            {
                                return record.vendorId == facts.imageVendorId &&
                                       record.deviceKind == static_cast<uint32_t>(kind) &&
                                       std::ranges::find(facts.imageDeviceIds, record.deviceId) !=
                                           facts.imageDeviceIds.end();
                            });
    facts.switchesDeviceId = [maySwitch] { return maySwitch; };
    CompatibilityRequest request;
    request.blank = true; // no subsystem or board test
    constexpr uint32_t kIdentity = kMismatchVendorId | kMismatchGpuDeviceId | kMismatchDeviceId;
    // Only the identity bits decide the answer. Position, selection and version results are
    // computed but ignored here.
    return (ComputeImageMismatch(facts, request, nullptr) & kIdentity) == 0;
}
