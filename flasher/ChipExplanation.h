#pragma once
// Whether a chip is what a stopped write of an update record could have
// left: the rule the adapter session holds a pending record to before it
// lets the record stand in for the chip or finishes it. The record files
// only keep the record; what a stopped write leaves on a part is the
// session's side.

#include "eeprom/EEPROMType.h"
#include "flasher/GpuEcid.h"

#include <cstdint>
#include <optional>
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

// The same rule in the host writer's order, which writes the erase blocks
// one after another from the lowest address, each erased (when the content
// after needs it) and programmed from its start, and skips a block that holds
// what it wants already: a block whose content before and after are the same
// holds that content, whatever else the chip holds. The blocks before the one the stop cut hold the
// content after, are erased or are partly programmed toward it; the cut one
// may be partly erased instead (the one block an erase cut off leaves so);
// the blocks after it hold the content before. In front of those, an undo of
// the stopped write (the content before written back from the lowest
// address, itself stopped) may have put the content before back, and may
// have left the one block it was at on its way back (or partly erased). An
// empty `after` falls back to the rule of each block alone.
bool UpdateRecordExplainsChipInOrder(std::span<const uint8_t> chip, std::span<const uint8_t> before,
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
// adapter, through the microcontroller. The host's order is known (see
// UpdateRecordExplainsChipInOrder) but for a whole-part erase (a content
// after that is all erased), which sets every block at once; the
// microcontroller's order is not known, so each of its pages is held to the
// rule alone there, and the board's identity is what refuses another board's
// chip. A record of the first format names no target: `after` is then the
// target of the write that settles it, which tells nothing of the blocks the
// stopped write skipped (`targetRecorded` false), so a block whose content
// before and after are the same is held to the order's rule as any other.
//
// `changedOnlyItsFirmware`: the record's mark vouches that its write changed
// nothing from its firmware's last changed unit on
// (WriteProgress::ChangingItsFirmware, LastFirmwareUnitOfWrite): the chip
// holds the content before there, or the record does not explain it.
bool RecordExplainsChip(std::span<const uint8_t> chip, std::span<const uint8_t> before,
                        std::span<const uint8_t> after, const CEEPROMType& type,
                        bool throughMicrocontroller, bool targetRecorded = true,
                        bool changedOnlyItsFirmware = false);

// The start of the write unit of `unitSize` bytes that a write from `before`
// to `target` changes last in front of the board's data it puts behind the
// firmware (BoardDataBehindFirmwareAt of `target`; the unit holding their
// first byte is theirs). A write in address order changes nothing from there
// on until it has changed every other unit of its firmware, so its record is
// marked `Changing` there (WriteProgress::ChangingItsFirmware). None where
// the target holds none of those data, the write changes no unit in front
// of them, or the contents differ in size.
std::optional<size_t> LastFirmwareUnitOfWrite(std::span<const uint8_t> before,
                                              std::span<const uint8_t> target, uint32_t unitSize);

// The contents of a pending record, each the part's whole size: the content
// before and after the write (after empty when the record names none), which
// explain the chip, and the board's content.
struct RecordContents
{
    std::span<const uint8_t> before;
    std::span<const uint8_t> after;
    std::span<const uint8_t> board;
    // Whether `after` is the target the record names (RecordExplainsChip).
    bool targetRecorded = true;
    // The hash of the ECID of the GPU the record's write began on (a secure
    // adapter's record of the current format only).
    std::optional<GpuEcidHash> ecid = std::nullopt;
    // The record's mark vouches that its write changed only units of its
    // firmware (WriteProgress::ChangingItsFirmware; RecordExplainsChip).
    bool changedOnlyItsFirmware = false;
};
