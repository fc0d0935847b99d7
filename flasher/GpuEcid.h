#pragma once
// The SHA-256 hash of a GPU's ECID, as the microcode of a secure adapter
// (device kinds 9-12) reads it: one GPU's alone, where nothing on a chip the
// microcontroller erased whole tells two boards apart.

#include <array>
#include <cstdint>

using GpuEcidHash = std::array<uint8_t, 32>;
