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

// True when a block of the image's chain, followed from the first by the
// blocks' own lengths, reaches past the loaded bytes: a file cut short
// inside a block that is not the chain's last, which sizing the chain
// reports only as a size mismatch.
bool ABlockRunsPastLoadedBytes(IROMImage& image);

// True when each block of the image's chain (after any init-from-ROM
// segment) that carries a checksum sums to zero: recomputing those checksums
// would change no byte. An image without a chain has none to add up.
bool PCIBlockChecksumsAddUp(IROMImage& image);

// True when the image holds a chain whose first block (after any
// init-from-ROM segment) adds up as PCIBlockChecksumsAddUp reads it: what it
// holds is whole, not what a cut erase or program left.
bool FirstPCIBlockChecksumAddsUp(IROMImage& image);

// What keeps an image from being whole as a file gives it, by the one rule
// both the flash and the restore of a backup check an image with: its chain
// must end inside the loaded bytes, and each block that carries a checksum
// must add up (a block whose data extension says it carries none, as the
// Varnex block an update grows does, is not summed).
enum class ImageDamage
{
    None,
    CutShort,     // the chain runs past the loaded bytes
    ChecksumsOff, // a block's checksum does not add up
};

struct ImageIntegrity
{
    ImageDamage damage = ImageDamage::None;
    // For a cut image, what the chain walk met, for the log.
    std::string detail = {};
};

ImageIntegrity CheckImageIntegrity(IROMImage& image);
