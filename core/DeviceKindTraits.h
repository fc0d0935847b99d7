#pragma once
// What each device kind means to the program, one row per kind. A rule that
// depends on the device kind reads its column here instead of comparing the
// kind with numbers; only behaviour that belongs to one kind's hardware alone
// names that kind. The table lives in core/ because the display-driver
// control of the operating-system layer needs it too; hw/catalogue re-exports
// it beside the device kinds themselves.

#include <array>
#include <cstddef>
#include <cstdint>

struct DeviceKindTraits
{
    // The kind the row describes: row N describes kind N, and the build
    // refuses a table whose rows are out of that order.
    uint32_t kind;
    // The program drives the EEPROM itself (the bridges, the legacy and ISO
    // GPUs and the Avrel generation); the later generations reach it only
    // through microcode on their microcontroller.
    bool directEeprom;
    // The image's certificate is checked in software before a write.
    bool softwareGate;
    // The display driver is stopped around a flash; every kind but the
    // bridges, the GPU kinds up to 7 and kind 14.
    bool driverManaged;
    // The pre-OS application is loaded on exit; every kind but those driven
    // directly.
    bool preOsApplication;
    // The EEPROM preservation tuning applies.
    bool preservationTuning;
    // The ISO device class sets up the EEPROM timer.
    bool isoTimerSetup;
    // The GPU has the EEPROM window-offset register; every kind but the
    // bridges, the GPU kinds up to 7 and kind 14.
    bool windowOffsetRegister;
    // Decode registers may map part of the register space onto the EEPROM;
    // they are saved and cleared around EEPROM access.
    bool romWindows;
    // The Kestrix loader resets the microcontroller through the
    // engine-enable register (the older microcontrollers).
    bool olderPmuReset;
    // The kind is one of the two PCI Express bridges (ZX22, PLX switch): no
    // microcontroller, never the primary display adapter.
    bool bridge;
    // The kind is a GPU: every kind above the bridges. A GPU image fits it,
    // and the sample tools make GPUs of these kinds.
    bool gpu;
    // The GPU may present its other device ID (primary versus secondary); every
    // kind but the bridges, the GPU kinds up to 8 and kind 14.
    bool switchesDeviceId;
    // The hardware SKU that decides whether the microcode-checked image must
    // carry signature type 3 is read from three one-bit registers instead of
    // the SKU register (Cendra2).
    bool skuInBitRegisters;
    // The pre-OS application is loaded only when the firmware enabled it
    // (bits 12-15 of register 0x1598 read 1); every kind that loads it but
    // Cendra1, which loads it whenever it is found.
    bool preOsWhenEnabled;
};

// clang-format off
inline constexpr std::array<DeviceKindTraits, 16> kDeviceKindTraits{{
    //kind direct gate   managed preOS  tuning isoTimer winOff romWin oldPmu bridge gpu    devId  skuBits preOsEn
    {  0,  false, false, true,   true,  false, true,    true,  false, false, false, false, true,  false,  true }, //  0 unknown
    {  1,  false, false, true,   true,  false, true,    true,  false, false, false, false, true,  false,  true }, //  1
    {  2,  true,  true,  false,  false, false, true,    false, false, true,  true,  false, false, false,  false }, //  2 ZX22 bridge
    {  3,  true,  true,  false,  false, false, true,    false, false, true,  true,  false, false, false,  false }, //  3 PLX8747 bridge
    {  4,  true,  true,  false,  false, false, true,    false, false, true,  false, true,  false, false,  false }, //  4
    {  5,  true,  true,  false,  false, false, true,    false, false, true,  false, true,  false, false,  false }, //  5 legacy GPU
    {  6,  true,  true,  false,  false, false, true,    false, false, true,  false, true,  false, false,  false }, //  6 ISO
    {  7,  true,  true,  false,  false, false, true,    false, false, true,  false, true,  false, false,  false }, //  7 Avrel2
    {  8,  true,  true,  true,   false, false, true,    true,  true,  true,  false, true,  false, false,  false }, //  8 Avrel2b
    {  9,  false, true,  true,   true,  false, false,   true,  true,  true,  false, true,  true,  false,  false }, //  9 Cendra1
    { 10,  false, false, true,   true,  false, false,   true,  true,  true,  false, true,  true,  true,   true }, // 10 Cendra2
    { 11,  false, false, true,   true,  true,  false,   true,  true,  true,  false, true,  true,  false,  true }, // 11 Dolvik
    { 12,  false, false, true,   true,  true,  false,   true,  true,  false, false, true,  true,  false,  true }, // 12 Dolvik1
    { 13,  false, false, true,   true,  true,  false,   true,  true,  false, false, true,  true,  false,  true }, // 13 Estrel
    { 14,  true,  true,  false,  false, false, false,   false, true,  true,  false, true,  false, false,  false }, // 14
    { 15,  false, false, true,   true,  false, false,   true,  true,  false, false, true,  true,  false,  true }, // 15
}};
// clang-format on

// Row N describes kind N. A row added out of order, or left out, stops the
// build here; a named kind beyond the table stops it in
// hw/catalogue/AdapterCatalogue.h, and a catalogue row of such a kind in
// hw/catalogue/CatalogueData.cpp.
constexpr bool DeviceKindRowsInOrder()
{
    for (std::size_t row = 0; row < kDeviceKindTraits.size(); ++row)
    {
        if (kDeviceKindTraits[row].kind != row)
        {
            return false;
        }
    }
    return true;
}
static_assert(DeviceKindRowsInOrder(), "row N of kDeviceKindTraits must describe device kind N");

// The row of a device kind. The build makes sure every named and catalogued
// kind has its own row; any other number (a machine file's, a test's) takes
// the last row.
constexpr const DeviceKindTraits& TraitsOfDeviceKind(int64_t kind)
{
    return kDeviceKindTraits[kind >= 0 && kind < static_cast<int64_t>(kDeviceKindTraits.size())
                                 ? static_cast<std::size_t>(kind)
                                 : kDeviceKindTraits.size() - 1];
}
