#pragma once
// Gives this test program's package slot a package for as long as it lives,
// as romstamp gives a copy of romuvise one, and puts the placeholders back
// after: the slot is the program's own data, which other tests read.

#include "app/PackageSlot.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

class CStampedPackageSlot
{
public:
    // `flags`: the control block's package flags (PackageFlags).
    explicit CStampedPackageSlot(const std::vector<uint8_t>& package, uint32_t flags = 0)
        : m_saved(std::make_unique<PackageStore>(GetPackageStore()))
    {
        const uint32_t length = static_cast<uint32_t>(package.size());
        std::memcpy(Store().slot, &length, sizeof length);
        std::memcpy(Store().slot + sizeof length, package.data(), package.size());
        Store().control.flags = flags;
    }
    ~CStampedPackageSlot() { Store() = *m_saved; }
    CStampedPackageSlot(const CStampedPackageSlot&) = delete;
    CStampedPackageSlot& operator=(const CStampedPackageSlot&) = delete;

private:
    // The slot is not a constant object: romstamp writes it in the program
    // file, and so may a test in memory.
    static PackageStore& Store() { return const_cast<PackageStore&>(GetPackageStore()); }

    std::unique_ptr<PackageStore> m_saved;
};
