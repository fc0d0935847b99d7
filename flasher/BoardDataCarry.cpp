// The flash's carry of board data into a new image, each kind as its row in
// BoardDataKinds says.

#include "flasher/BoardDataCarry.h"

#include "core/Exceptions.h"
#include "core/UserInterface.h"
#include "image/OffsetModeScope.h"

#include <algorithm>
#include <stdexcept>

namespace
{
// Both images have a GUID record, of the same size: the board's can be
// copied over the new image's.
bool GuidRecordsMatch(IROMImage& current, IROMImage& image)
{
    return current.HasIEEE1394GUID() && image.HasIEEE1394GUID() &&
           current.GetIEEE1394GUIDSize() == image.GetIEEE1394GUIDSize();
}

void CopyGuidRecord(IROMImage& current, IROMImage& image)
{
    // The record's offsets count from the image's start, past any
    // init-from-ROM segment.
    COffsetModeScope currentOn(&current, true);
    COffsetModeScope newOn(&image, true);
    image.CopyBlock(image.GetIEEE1394GUIDOffset(), &current, current.GetIEEE1394GUIDOffset(),
                    current.GetIEEE1394GUIDSize());
}

// Board settings an update drops are said on the console and in the log in
// every program, as the GUID's are: the detail of each slot is the
// engineering program's alone.
void WarnOfLostBoardSettings(BoardSettingsLoss loss, CLog* log)
{
    if (loss == BoardSettingsLoss::None)
    {
        return;
    }
    LogLine(log, LogTier::Console,
            loss == BoardSettingsLoss::NoSpace
                ? "WARNING: Unable to preserve board settings, new image does not have space "
                  "allocated for them."
                : "WARNING: Unable to preserve board settings, new image does not have the same "
                  "space allocated for them.");
}

// Whether the row's copy into a copy of the new image changes a byte its
// signature fixes. A copy that fails on the copy is left to fail on the
// image itself, where it says why.
bool CopyBreaksSignature(const BoardCarry& carry, const BoardDataKind& row)
{
    if (carry.fixed.empty())
    {
        return false;
    }
    CRefPtr<IROMImage> trial = IROMImage::Clone(&carry.image);
    try
    {
        row.carry.copy(*trial, carry.current);
    }
    catch (const std::exception&)
    {
        return false;
    }
    return ChangesFixedBytes(carry.image, *trial, carry.fixed);
}

// The rows the flash carries at the step, in their order.
std::vector<const BoardDataKind*> RowsOfStep(BoardCarryStep step)
{
    std::vector<const BoardDataKind*> rows;
    for (const BoardDataKind& row : BoardDataKinds())
    {
        if (row.carry.step == step)
        {
            rows.push_back(&row);
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const BoardDataKind* a, const BoardDataKind* b)
                     { return a->carry.order < b->carry.order; });
    return rows;
}

bool Asked(const BoardDataKind& row, const BoardCarry& carry)
{
    return row.carry.asked == nullptr || row.carry.asked(carry);
}
} // namespace

void CopyStraps(IROMImage& into, IROMImage& from)
{
    COffsetModeScope fromOff(&from, false);
    COffsetModeScope intoOff(&into, false);
    into.CopyBlock(kStrapOffset, &from, kStrapOffset, kStrapLength);
}

void CarryStraps(BoardCarry& carry)
{
    if (carry.showProgress)
    {
        carry.ui.ShowMessage(MessageKind::Note, "Preserving straps from original image.");
    }
    CopyStraps(carry.image, carry.current);
}

void CopyGuidRecordWhereRoom(IROMImage& into, IROMImage& from)
{
    if (GuidRecordsMatch(from, into))
    {
        CopyGuidRecord(from, into);
    }
}

void CarryGuid(BoardCarry& carry)
{
    const bool currentHas = carry.current.HasIEEE1394GUID();
    const bool newHas = carry.image.HasIEEE1394GUID();
    if (GuidRecordsMatch(carry.current, carry.image))
    {
        carry.ui.ShowMessage(MessageKind::Note, "Preserving IEEE 1394 GUID from original image.");
        CopyGuidRecord(carry.current, carry.image);
    }
    else if (currentHas)
    {
        LogLine(carry.log, LogTier::Console, "WARNING: Unable to preserve IEEE 1394 GUID,");
        LogLine(carry.log, LogTier::Console,
                newHas ? "new image does not have the same space allocated for it."
                       : "new image does not have space allocated for it.");
    }
    else if (newHas)
    {
        LogLine(carry.log, LogTier::Console,
                "WARNING: No IEEE 1394 GUID present in original image, GUID from new image used.");
    }
}

void CopySettings(IROMImage& into, IROMImage& from)
{
    CarryBoardSettings(into, from, false, nullptr);
}

void CarrySettings(BoardCarry& carry)
{
    WarnOfLostBoardSettings(
        CarryBoardSettings(carry.image, carry.current, carry.showProgress, carry.log), carry.log);
}

void CarryBoardDataIntoImage(BoardCarry& carry)
{
    for (const BoardDataKind& row : BoardDataKinds())
    {
        if (row.carry.step == BoardCarryStep::BeforeGate && row.carry.refusal != nullptr &&
            Asked(row, carry) && CopyBreaksSignature(carry, row))
        {
            throw image_refused_error(row.carry.refusal);
        }
    }
    for (const BoardDataKind* row : RowsOfStep(BoardCarryStep::BeforeGate))
    {
        if (!Asked(*row, carry))
        {
            continue;
        }
        if (row->carry.givesWay != nullptr && CopyBreaksSignature(carry, *row))
        {
            LogLine(carry.log, LogTier::Console, row->carry.givesWay);
        }
        else if (row->carry.carry != nullptr)
        {
            row->carry.carry(carry);
        }
        else
        {
            row->carry.copy(carry.image, carry.current);
        }
    }
}

void CarryChainEndData(IROMImage& current, IROMImage& image)
{
    for (const BoardDataKind* row : RowsOfStep(BoardCarryStep::ChainEnd))
    {
        row->carry.copy(image, current);
    }
}

void SetChainEndDataAside(IROMImage& image)
{
    for (const BoardDataKind* row : RowsOfStep(BoardCarryStep::ChainEnd))
    {
        row->carry.remove(image);
    }
}
