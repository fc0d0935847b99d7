#pragma once
// What the simulated machine models of each device kind, one row per kind,
// beside the program's own table of what each kind means (core/
// DeviceKindTraits.h): the program never reads these columns.

#include "core/DeviceKindTraits.h"

#include <array>
#include <cstddef>
#include <cstdint>

struct SimDeviceKind
{
    // The kind the row describes: row N describes kind N.
    uint32_t kind;
    // The simulated machine models a GPU of this kind.
    bool gpu;
    // The simulated GPU's microcontroller mailbox sits at the newer registers.
    bool newMailbox;
};

// clang-format off
inline constexpr std::array<SimDeviceKind, 16> kSimDeviceKinds{{
    //kind gpu    newMailbox
    {  0,  false, false }, //  0 unknown
    {  1,  false, false }, //  1
    {  2,  false, false }, //  2 ZX22 bridge
    {  3,  false, false }, //  3 PLX8747 bridge
    {  4,  false, false }, //  4
    {  5,  true,  false }, //  5 legacy GPU
    {  6,  true,  false }, //  6 ISO
    {  7,  true,  false }, //  7 Avrel2
    {  8,  true,  false }, //  8 Avrel2b
    {  9,  true,  false }, //  9 Cendra1
    { 10,  true,  false }, // 10 Cendra2
    { 11,  true,  true  }, // 11 Dolvik
    { 12,  true,  true  }, // 12 Dolvik1
    { 13,  true,  true  }, // 13 Estrel
    { 14,  false, true  }, // 14
    { 15,  false, true  }, // 15
}};
// clang-format on

// Row N describes kind N, and the table has a row for every kind the
// program's own table has.
constexpr bool SimDeviceKindRowsInOrder()
{
    if (kSimDeviceKinds.size() != kDeviceKindTraits.size())
    {
        return false;
    }
    for (std::size_t row = 0; row < kSimDeviceKinds.size(); ++row)
    {
        if (kSimDeviceKinds[row].kind != row)
        {
            return false;
        }
    }
    return true;
}
static_assert(SimDeviceKindRowsInOrder(),
              "kSimDeviceKinds must have row N for each device kind N of kDeviceKindTraits");

// The row of a device kind; a number beyond the table takes the last row, as
// in the program's table.
constexpr const SimDeviceKind& SimDeviceKindOf(int64_t kind)
{
    return kSimDeviceKinds[TraitsOfDeviceKind(kind).kind];
}
