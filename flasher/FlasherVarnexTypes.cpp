// The Varnex flash types: each image's store classified by the two presence
// tests, and the pair of classifications turned into a flash type.

#include "core/Console.h"
#include "core/TextHelpers.h"
#include "core/UserInterface.h"
#include "flasher/FlasherImpl.h"
#include "flasher/VarnexErrorGuard.h"
#include "flasher/VarnexFlashTypes.h"
#include "image/NBSIPCIBlock.h"
#include "varnex/ObdFields.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace
{
// The tag of the object whose version text and IDs the presence tests read.
const VarnexTag kImgTag("IMG");

// The OBD fields the presence tests read.
const ObdField& MarketingName()
{
    // Each call looks the field up by name again.
    return FindObdField("MarketingName");
}

const ObdField& SerialNumber()
{
    return FindObdField("BoardSerialNumber");
}

const ObdField& Number699()
{
    return FindObdField("Board699PartNumber");
}

bool NotEmpty(const std::string& field)
{
    // A field that starts with a zero byte is unset, so "\0\0\0" counts as empty.
    return !field.empty() && field[0] != '\0';
}

// The last piece of the version text, read as hexadecimal.
uint32_t ReleaseNumber(const std::vector<std::string>& pieces)
{
    // strtoul stops at the first character that is not hexadecimal. For "G001.0.1A" the result is
    // 0x1A, which is 26, and a piece with no hex digits gives 0.
    return static_cast<uint32_t>(std::strtoul(pieces.back().c_str(), nullptr, 16));
}

// hasBlock is raw presence of the block. generic and product are the two tests, and release and
// level come from the last test that passed.
struct StoreClass
{
    bool hasBlock = false;
    bool generic = false;
    bool product = false;
    uint32_t release = 0;
    uint32_t level = 0;
};

StoreClass ClassifyStore(CFlasherImpl& flasher, CRefPtr<IROMImage> image)
{
    StoreClass store;
    // hasBlock does not depend on either test, so a block that fails both still counts as present.
    store.hasBlock = image->HasNBSIObject(nbsi::kTypeVarnexImage);
    // The same two variables receive both tests' outputs. They are copied after each test that
    // passes.
    uint32_t release = 0;
    uint32_t level = 0;
    store.generic = flasher.IsGenericVarnexPresent(image, &release, &level, false);
    if (store.generic)
    {
        store.release = release;
        store.level = level;
    }
    // A store that passes both tests counts with its product values.
    store.product = flasher.IsProductVarnexPresent(image, &release, &level, false);
    if (store.product)
    {
        store.release = release;
        store.level = level;
    }
    return store;
}

void LogReleaseLevels(CLog* log, const StoreClass& cur, const StoreClass& fresh,
                      IROMImage& current, IROMImage& file)
{
    // This is only called when both images hold a block. It puts the current store's values first
    // and the file's second.
    LogLine(log, LogTier::Detail,
            "Varnex Release Level: " + ToHex(cur.level, 2) + "(Current) v.s." +
                ToHex(fresh.level, 2) + "(File)");
    LogLine(log, LogTier::Detail, "   NOTES: GENERIC_DEFAULT = 0, GENERIC_POPULATED = 1 ");
    LogLine(log, LogTier::Detail, "          PRODUCT_DEFAULT = 2 ,PRODUCT_POPULATED = 3 ");
    LogLine(log, LogTier::Detail,
            "Varnex Release Version: " + ShownText(current.GetVarnexVersion()) + "(Current) v.s. " +
                ShownText(file.GetVarnexVersion()) + "(File)");
}

// These are the ids of the first five rows of VarnexFlashTypes(), used when either side has no
// block.
constexpr int32_t kNoneToNone = 0;
constexpr int32_t kNoneToGenericPopulated = 1;
constexpr int32_t kNoneToGenericDefault = 2;
constexpr int32_t kNoneToProductAny = 3;
constexpr int32_t kNotNoneToNone = 4;

// The flash type when the EEPROM holds no Varnex block.
int32_t TypeIntoEmpty(const StoreClass& fresh, CLog* log)
{
    // A file that fails both tests keeps the EEPROM without a store, which is type 0.
    if (!fresh.generic && !fresh.product)
    {
        LogLine(log, LogTier::Detail, "Varnex info: No Varnex be detected in file and EEPROM.");
        return kNoneToNone;
    }
    if (fresh.generic)
    {
        // For example, a file at GENERIC_POPULATED gives 1, and any other generic level gives 2.
        return fresh.level == kGenericPopulated ? kNoneToGenericPopulated : kNoneToGenericDefault;
    }
    // A product file whose level is neither product level maps to unknown.
    if (fresh.level == kProductDefault || fresh.level == kProductPopulated)
    {
        return kNoneToProductAny;
    }
    return kVarnexFlashTypeUnknown;
}

// The flash types of one pair of levels: for a file release not newer than
// the EEPROM's and for a newer one, then the same two when merging.
struct TypeChoice
{
    // Used when the file's release is equal to or older than the EEPROM's.
    int32_t same;
    int32_t newer;
    int32_t mergeSame;
    int32_t mergeNewer;
};

// Neither the release nor the merge setting changes the result.
constexpr TypeChoice Always(int32_t type)
{
    return {type, type, type, type};
}

// The release decides the type, and merging picks the same two types.
constexpr TypeChoice ByRelease(int32_t same, int32_t newer)
{
    return {same, newer, same, newer};
}

// Rows: the EEPROM store's level; columns: the file's. The numbers are the
// ids of VarnexFlashTypes().
constexpr std::array<std::array<TypeChoice, 4>, 4> kTypeByLevels = {{
    //  file: GENERIC_DEFAULT   GENERIC_POPULATED  PRODUCT_DEFAULT      PRODUCT_POPULATED
    {{ByRelease(5, 6), Always(7), Always(9), Always(10)}},                // GENERIC_DEFAULT
    {{ByRelease(11, 12), ByRelease(13, 14), Always(9), Always(10)}},      // GENERIC_POPULATED
    {{Always(15), Always(15), TypeChoice{16, 19, 18, 18}, Always(20)}},   // PRODUCT_DEFAULT
    {{Always(15), Always(15), Always(21), TypeChoice{17, 17, 22, 23}}},   // PRODUCT_POPULATED
}};

// The flash type when the EEPROM holds a Varnex block.
int32_t TypeOverStore(const StoreClass& cur, const StoreClass& fresh, bool merge)
{
    // A file without the block gives type 4, whatever the EEPROM holds.
    if (!fresh.hasBlock)
    {
        return kNotNoneToNone;
    }
    // Levels outside the 4 by 4 table cannot be indexed and give unknown.
    if (cur.level >= kTypeByLevels.size() || fresh.level >= kTypeByLevels[0].size())
    {
        return kVarnexFlashTypeUnknown;
    }
    // For example, with both levels at PRODUCT_DEFAULT the entry is {16, 19, 18, 18}. A file
    // release of 5 over an EEPROM release of 3 gives 19, or 18 when merging. Equal releases give
    // 16 without merging.
    const TypeChoice& choice = kTypeByLevels[cur.level][fresh.level];
    // Only a strictly higher file release counts as newer, and an older one is treated like an
    // equal one.
    const bool newer = fresh.release > cur.release;
    if (merge)
    {
        return newer ? choice.mergeNewer : choice.mergeSame;
    }
    return newer ? choice.newer : choice.same;
}
} // namespace

const std::vector<VarnexFlashTypeDescriptor>& VarnexFlashTypes()
{
    // The table is built once, on the first call. Ids run from 0 to 24 in row order.
    static const std::vector<VarnexFlashTypeDescriptor> table = {
        {0, 0, 0, 0, "VARNEX_FLASH_TYPE_NONE_TO_NONE"},
        {1, 1, 0, 0, "VARNEX_FLASH_TYPE_NONE_TO_GENERIC_POPULATED"},
        {2, 1, 0, 0, "VARNEX_FLASH_TYPE_NONE_TO_GENERIC_DEFAULT"},
        {3, 1, 0, 0, "VARNEX_FLASH_TYPE_NONE_TO_PRODUCT_ANY"},
        {4, 2, 0, 0, "VARNEX_FLASH_TYPE_NOT_NONE_TO_NONE"},
        {5, 1, 1, 1, "VARNEX_FLASH_TYPE_GENERIC_DEFAULT_TO_GENERIC_DEFAULT"},
        {6, 1, 1, 1, "VARNEX_FLASH_TYPE_GENERIC_DEFAULT_TO_GENERIC_DEFAULT_NEWER"},
        {7, 1, 0, 0, "VARNEX_FLASH_TYPE_GENERIC_DEFAULT_TO_GENERIC_POPULATED"},
        {8, 1, 0, 1, "VARNEX_FLASH_TYPE_GENERIC_DEFAULT_TO_PRODUCT_DEFAULT_NEWER"},
        {9, 1, 1, 1, "VARNEX_FLASH_TYPE_GENERIC_ANY_TO_PRODUCT_DEFAULT"},
        {10, 1, 0, 0, "VARNEX_FLASH_TYPE_GENERIC_ANY_TO_PRODUCT_POPULATED"},
        {11, 2, 0, 0, "VARNEX_FLASH_TYPE_GENERIC_POPULATED_GENERIC_DEFAULT"},
        {12, 1, 1, 1, "VARNEX_FLASH_TYPE_GENERIC_POPULATED_GENERIC_DEFAULT_NEWER"},
        {13, 2, 0, 0, "VARNEX_FLASH_TYPE_GENERIC_POPULATED_GENERIC_POPULATED"},
        {14, 3, 2, 2, "VARNEX_FLASH_TYPE_GENERIC_POPULATED_GENERIC_POPULATED_NEWER"},
        {15, 2, 0, 0, "VARNEX_FLASH_TYPE_PRODUCT_ANY_TO_GENERIC_ANY"},
        {16, 1, 0, 1, "VARNEX_FLASH_TYPE_PRODUCT_ANY_TO_PRODUCT_DEFAULT"},
        {17, 1, 0, 1, "VARNEX_FLASH_TYPE_PRODUCT_ANY_TO_PRODUCT_POPULATED"},
        {18, 3, 2, 2, "VARNEX_FLASH_TYPE_PRODUCT_DEFAULT_TO_PRODUCT_DEFAULT"},
        {19, 1, 0, 0, "VARNEX_FLASH_TYPE_PRODUCT_DEFAULT_TO_PRODUCT_DEFAULT_NEWER"},
        {20, 1, 0, 0, "VARNEX_FLASH_TYPE_PRODUCT_DEFAULT_TO_PRODUCT_POPULATED"},
        {21, 2, 0, 0, "VARNEX_FLASH_TYPE_PRODUCT_POPULATED_TO_PRODUCT_DEFAULT"},
        {22, 3, 2, 2, "VARNEX_FLASH_TYPE_PRODUCT_POPULATED_TO_PRODUCT_POPULATED"},
        {23, 3, 2, 2, "VARNEX_FLASH_TYPE_PRODUCT_POPULATED_TO_PRODUCT_POPULATED_NEWER"},
        {24, 0, 0, 0, "VARNEX_FLASH_TYPE_UNKNOWN"},
    };
    return table;
}

const VarnexFlashTypeDescriptor* FindVarnexFlashType(int32_t id)
{
    // This is a linear search that returns a pointer into the static table. An id not in the table
    // gives null.
    for (const VarnexFlashTypeDescriptor& row : VarnexFlashTypes())
    {
        if (row.id == id)
        {
            return &row;
        }
    }
    return nullptr;
}

CRefPtr<CVarnexImage> CFlasherImpl::ReadVarnexObject(CRefPtr<IROMImage> image, bool backup)
{
    // A null image is reported. A missing object or one of zero length gives null without a
    // message.
    if (!image)
    {
        Console().Print("Failed to read Varnex object from a invalid ROM image\n");
        return nullptr;
    }
    // The backup flag decides whether the backup object or the main image object is read.
    const uint16_t key = backup ? nbsi::kTypeVarnexBackup : nbsi::kTypeVarnexImage;
    const int32_t offset = image->FindNBSIObject(key);
    const uint32_t length = image->GetNBSIObjectLength(key);
    if (offset == -1 || length == 0)
    {
        return nullptr;
    }
    // The bytes are read into a buffer sized from the object length, and the store is built from
    // that buffer.
    std::vector<uint8_t> bytes(length);
    image->ReadBlock(bytes.data(), offset, length);
    return CRefPtr<CVarnexImage>(new CVarnexImage(bytes));
}

bool CFlasherImpl::IsGenericVarnexPresent(CRefPtr<IROMImage> image, uint32_t* release,
                                          uint32_t* level, bool backup)
{
    CLog* log = m_services.log();
    if (log)
    {
        // This switches the service log to Detail on every call, before the test's lines are
        // logged.
        log->SetLevel(LogTier::Detail);
    }
    // An exception inside the test makes the result false.
    return RunGuardingStoreErrors(
        Console(), "CFlasherImpl::IsGenericVarnexPresent", false,
        [&]
        {
            CRefPtr<CVarnexImage> store = ReadVarnexObject(image, backup);
            if (!store || !store->IsValid())
            {
                return false;
            }
            auto* img = dynamic_cast<CVarnexImageImgObject*>(store->FindObject(kImgTag));
            if (!img)
            {
                return false;
            }
            const std::string version = img->GetVersionText();
            LogLine(log, LogTier::Detail, version);
            std::vector<std::string> pieces;
            SplitString(version, '.', pieces);
            // At least two pieces are needed, so that the release comes from a piece after the id.
            // For example, "G001.1A" gives the pieces "G001" and "1A".
            if (version.empty() || pieces.size() < 2)
            {
                return false;
            }
            // When the id check is waived, any first piece is accepted.
            if (!img->IsIdCheckWaived() && pieces[0] != "G001" && pieces[0] != "BU01")
            {
                return false;
            }
            if (release)
            {
                *release = ReleaseNumber(pieces);
            }
            // The populated level needs a set serial number and a 699 field containing "699".
            // Otherwise the level stays at the default.
            if (level)
            {
                *level = kGenericDefault;
                const CVarnexImageObject* obd = store->FindObject(kObdTag);
                if (obd && NotEmpty(GetObdField(*obd, SerialNumber())) &&
                    GetObdField(*obd, Number699()).find("699") != std::string::npos)
                {
                    *level = kGenericPopulated;
                }
            }
            return true;
        });
}

bool CFlasherImpl::IsProductVarnexPresent(CRefPtr<IROMImage> image, uint32_t* release,
                                          uint32_t* level, bool backup)
{
    return RunGuardingStoreErrors(
        Console(), "CFlasherImpl::IsProductVarnexPresent", false,
        [&]
        {
            CRefPtr<CVarnexImage> store = ReadVarnexObject(image, backup);
            if (!store || !store->IsValid())
            {
                return false;
            }
            auto* img = dynamic_cast<CVarnexImageImgObject*>(store->FindObject(kImgTag));
            // The product test requires an id check that is not waived and all four PCI ids
            // nonzero.
            if (!img || img->IsIdCheckWaived() || img->GetDeviceId() == 0 ||
                img->GetVendorId() == 0 || img->GetSubsystemId() == 0 ||
                img->GetSubsystemVendorId() == 0)
            {
                return false;
            }
            const std::string version = img->GetVersionText();
            // An empty version text passes the test and leaves release and level as the caller set
            // them.
            if (version.empty())
            {
                return true;
            }
            std::vector<std::string> pieces;
            SplitString(version, '.', pieces);
            // With fewer than two pieces the release is left untouched, but the level is still
            // set.
            if (pieces.size() >= 2 && release)
            {
                *release = ReleaseNumber(pieces);
            }
            if (level)
            {
                *level = kProductDefault;
                const CVarnexImageObject* obd = store->FindObject(kObdTag);
                // The product level uses the marketing name where the generic level uses the
                // serial number.
                if (obd && NotEmpty(GetObdField(*obd, MarketingName())) &&
                    GetObdField(*obd, Number699()).find("699") != std::string::npos)
                {
                    *level = kProductPopulated;
                }
            }
            return true;
        });
}

int32_t CFlasherImpl::GetVarnexFlashType(CRefPtr<IROMImage> newImage, CRefPtr<IROMImage> current,
                                         CLog* log)
{
    if (log)
    {
        log->SetLevel(LogTier::Detail);
    }
    // The merge setting only matters for stores over an existing block. It selects the merge
    // columns of the type table.
    const bool merge = m_settings.mergeVarnex;
    const StoreClass fresh = ClassifyStore(*this, newImage);
    const StoreClass cur = ClassifyStore(*this, current);
    if (cur.hasBlock && fresh.hasBlock)
    {
        LogReleaseLevels(log, cur, fresh, *current, *newImage);
    }
    // The EEPROM counts as empty by raw block presence, not by whether either test passed.
    const int32_t type = cur.hasBlock ? TypeOverStore(cur, fresh, merge) : TypeIntoEmpty(fresh, log);
    // The note is shown only in verbose mode, and only for a new generic default store written
    // into an empty EEPROM.
    if (type == kNoneToGenericDefault && IsVerbose())
    {
        m_services.userInterface()->ShowMessage(
            MessageKind::Line,
            "\n         This board will not be tracked by the Korvan board-tracking "
            "service (boards.korvan.example)\n"
            "         until a valid OBD data (SN and KRPN) is programmed.");
    }
    // Unknown is still returned to the caller after it has been logged.
    if (type == kVarnexFlashTypeUnknown)
    {
        LogLine(log, LogTier::Detail, "ERROR: Cannot recognize the Varnex Flash type.");
    }
    LogLine(log, LogTier::Detail, "VARNEX_FLASH_TYPE: " + ToHex(static_cast<uint32_t>(type), 2));
    return type;
}
