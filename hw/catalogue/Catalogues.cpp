/*
 * Builds two read-only catalogues from static record spans. One holds display adapters keyed by
 * the (vendorId, deviceId) pair, and the other holds boards keyed by boardId. A shared template
 * copies every record into an ordered map when it is constructed. A lookup first resets the
 * caller's value to a default-constructed one and overwrites it only on a hit, and a listing
 * returns all values in ascending key order. The Create functions hand out new heap instances,
 * GetBoardDatabase caches one board catalogue in a singleton slot, and KnownBoardName turns a
 * lookup miss into std::nullopt.
 */
#include "core/Singleton.h"
#include "hw/catalogue/AdapterCatalogue.h"
#include "hw/catalogue/BoardCatalogue.h"

#include <map>
#include <utility>

CDisplayAdapterType::CDisplayAdapterType(const AdapterCatalogueRecord& record)
    : vendorId(record.vendorId), deviceId(record.deviceId), deviceKind(record.deviceKind),
      registerDeviceIdFlag(record.registerDeviceIdFlag), reservedFlag9(record.reservedFlag9),
      name(record.name), reservedFlag10(record.reservedFlag10),
      reservedFlag11(record.reservedFlag11), romTypeFromStraps(record.romTypeFromStraps),
      eepromStraps(record.eepromStraps), featureMask(record.featureMask), flagA(record.flagA),
      masksC040(record.masksC040), ieee1394Guid(record.ieee1394Guid), flagB(record.flagB),
      flagC(record.flagC), secondaryDevId(record.secondaryDevId)
{
}

// Builds an adapter type that the catalogue does not list: only the two IDs and the name are
// filled in, reservedFlag10 and reservedFlag11 are set to 1, and every other field keeps its
// default value.
CDisplayAdapterType CDisplayAdapterType::CreateUnknown(uint16_t vendorId, uint16_t deviceId,
                                                       const std::string& name)
{
    CDisplayAdapterType type;
    type.vendorId = vendorId;
    type.deviceId = deviceId;
    type.name = name;
    type.reservedFlag10 = 1;
    type.reservedFlag11 = 1;
    return type;
}

CBoardType::CBoardType(const BoardCatalogueRecord& record)
    : boardId(record.boardId), vendorId(record.vendorId), deviceId(record.deviceId),
      revision(record.revision), secondRevision(record.secondRevision), name(record.name)
{
}

namespace
{
// A catalogue: the static rows copied into an ordered map once, looked up by
// value.
template <class Interface, class Key, class Value, class Record>
class CCatalogueImpl : public CReferenceCountImpl, public Interface
{
public:
    // keyOf maps a record to its map key; emplace does not overwrite, so when two records share a
    // key, only the first one in the span is kept.
    template <class KeyOf> CCatalogueImpl(std::span<const Record> records, KeyOf keyOf)
    {
        for (const Record& record : records)
        {
            m_entries.emplace(keyOf(record), Value(record));
        }
    }

protected:
    void Lookup(Value& value, const Key& key) const
    {
        // Resetting first means a miss hands back a default value rather than whatever the
        // caller's object held before.
        value = Value();
        if (const auto found = m_entries.find(key); found != m_entries.end())
        {
            value = found->second;
        }
    }
    void ListAll(std::vector<Value>& values) const
    {
        values.clear();
        // std::map iterates in ascending key order, so adapters come out sorted by vendorId and
        // then by deviceId, and boards by boardId.
        for (const auto& [key, value] : m_entries)
        {
            values.push_back(value);
        }
    }

private:
    std::map<Key, Value> m_entries;
};

using AdapterKey = std::pair<uint16_t, uint16_t>;

class CDisplayAdapterDatabaseImpl
    : public CCatalogueImpl<IDisplayAdapterDatabase, AdapterKey, CDisplayAdapterType,
                            AdapterCatalogueRecord>
{
public:
    CDisplayAdapterDatabaseImpl()
        : CCatalogueImpl(GetAdapterCatalogueRecords(),
                         [](const AdapterCatalogueRecord& r) {
                             return AdapterKey{r.vendorId, r.deviceId};
                         })
    {
    }
    ROMVISE_REFCOUNT_FORWARD
    void GetAdapterType(CDisplayAdapterType& type, uint16_t vendorId, uint16_t deviceId) override
    {
        // The braces build the same AdapterKey pair that the constructor's key lambda produced for
        // each record.
        Lookup(type, {vendorId, deviceId});
    }
    void GetAdapterTypes(std::vector<CDisplayAdapterType>& types) override { ListAll(types); }
};

class CBoardDatabaseImpl
    : public CCatalogueImpl<IBoardDatabase, uint16_t, CBoardType, BoardCatalogueRecord>
{
public:
    CBoardDatabaseImpl()
        : CCatalogueImpl(GetBoardCatalogueRecords(),
                         [](const BoardCatalogueRecord& r) { return r.boardId; })
    {
    }
    ROMVISE_REFCOUNT_FORWARD
    void GetBoardType(CBoardType& type, uint16_t boardId) override { Lookup(type, boardId); }
    void GetBoardTypes(std::vector<CBoardType>& types) override { ListAll(types); }
};
} // namespace

IDisplayAdapterDatabase* CreateDisplayAdapterDatabase()
{
    // Returns a raw pointer to a freshly allocated catalogue; its lifetime is governed by the
    // CReferenceCountImpl base.
    return new CDisplayAdapterDatabaseImpl();
}

std::optional<std::string> KnownBoardName(IBoardDatabase& boards, uint16_t boardId)
{
    CBoardType board;
    // A miss leaves board default-constructed, so IsKnown decides on that default value whether
    // the ID was found.
    boards.GetBoardType(board, boardId);
    if (!board.IsKnown())
    {
        return std::nullopt;
    }
    return board.name;
}

IBoardDatabase* CreateBoardDatabase()
{
    return new CBoardDatabaseImpl();
}

CRefPtr<IBoardDatabase> GetBoardDatabase()
{
    // The function-local static is constructed once, on first call; the holder and the factory are
    // handed to GetOrCreateSingleton, and its result is wrapped in a CRefPtr.
    static CSingletonHolder<IBoardDatabase> holder(ESingletonSlot::BoardCatalogue);
    return CRefPtr<IBoardDatabase>(GetOrCreateSingleton(holder, CreateBoardDatabase));
}
