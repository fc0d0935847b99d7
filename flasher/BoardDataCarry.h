#pragma once
// The carry of each kind of board data the flash carries before the
// certificate gate, as the kind's row in BoardDataKinds names it: the bare
// copy (also tried against the bytes a signature fixes) and the carry with
// what it says.

#include "flasher/BoardData.h"

// The straps of `from` over those of `into`.
void CopyStraps(IROMImage& into, IROMImage& from);
// "Preserving straps from original image." (with progress shown), then the
// copy.
void CarryStraps(BoardCarry& carry);

// The GUID record of `from` over that of `into`, where both have one of the
// same size; nothing elsewhere.
void CopyGuidRecordWhereRoom(IROMImage& into, IROMImage& from);
// The GUID record copied with a note, or a warning that it is lost (the new
// image has no room of its size for it) or that the new image's is used (the
// board has none).
void CarryGuid(BoardCarry& carry);

// The board settings of `from` into `into`, saying nothing.
void CopySettings(IROMImage& into, IROMImage& from);
// The board settings carried (CarryBoardSettings), with a warning on the
// console and in the log of any that could not be.
void CarrySettings(BoardCarry& carry);
