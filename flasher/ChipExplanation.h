#pragma once
// Whether a chip is what a stopped write of an update record could have
// left: the rule the adapter session holds a pending record to before it
// lets the record stand in for the chip or finishes it. The record files
// only keep the record; what a stopped write leaves on a part is the
// session's side.

#include "eeprom/EEPROMType.h"

#include <cstdint>
#include <span>

// True when a stopped write from `before` to `after` can have left the chip
// as it is: every erase block of `blockSize` bytes holds the content before,
// or has its bits cleared from the erased state only toward the content
// after (erased, partly or wholly programmed), or is on its way back to the
// content before (erased and programmed from its start, as a write that is
// undone leaves it), or is partly erased from either content (an erase cut
// off by a power loss: bits only set, never cleared). An empty `after`
// stands for a target the record does not name: only the content before and
// blocks on their way to it explain the chip then. The spans are the part's
// whole content.
bool UpdateRecordExplainsChip(std::span<const uint8_t> chip, std::span<const uint8_t> before,
                              std::span<const uint8_t> after, uint32_t blockSize);

// The same for a part that writes its pages in place, with no erase (the PLX
// switch's EEPROM): every page of `pageSize` bytes holds the content before,
// or the content after up to some byte and the content before from there (a
// write on its way), or the content before up to some byte and the content
// after from there (a write being undone). An empty `after` explains only the
// content before.
bool UpdateRecordExplainsOverwrittenChip(std::span<const uint8_t> chip,
                                         std::span<const uint8_t> before,
                                         std::span<const uint8_t> after, uint32_t pageSize);

// Whether the chip is what a stopped write from `before` to `after` could
// have left on a part of the type, written by the host or, on a secure
// adapter, through the microcontroller.
bool RecordExplainsChip(std::span<const uint8_t> chip, std::span<const uint8_t> before,
                        std::span<const uint8_t> after, const CEEPROMType& type,
                        bool throughMicrocontroller);
