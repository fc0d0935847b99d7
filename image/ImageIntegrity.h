#pragma once
// Whether a firmware image is whole as a file gives it: its PCI block chain
// ends inside the loaded bytes, and the checksums the flash recomputes while
// it carries the board's data into the image already hold. A flash that
// recomputed them on a damaged image would hide the damage and write it.

#include "image/IROMImage.h"

#include <optional>
#include <string>

// Why the image's PCI block chain does not end inside its loaded bytes (a
// file cut short, or a block that claims more than follows it, or a first
// block header whose data structure or size lies past them); nothing when it
// does, or when the image holds no chain and no header says it should.
std::optional<std::string> ChainRunsPastLoadedBytes(IROMImage& image);

// True when each block of the image's chain (after any init-from-ROM
// segment) that carries a checksum sums to zero: recomputing those checksums
// would change no byte. An image without a chain has none to add up.
bool PCIBlockChecksumsAddUp(IROMImage& image);
