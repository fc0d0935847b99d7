#pragma once
// A program's process killed on the spot at a named point of its run, as the
// kernel kills one: SIGKILL, the SIGXCPU of a CPU-time limit, the SIGSEGV of
// a stack limit (or SIGBUS, SIGXFSZ). The machine file's
//
//   "kill": {"at": "before-record-rename", "signal": "SIGXCPU", "count": 1}
//
// has the process raise the signal on itself the count-th time it passes the
// point (1 when "count" is left out). Nothing in the process runs after
// that: the signal's action is set back to the default and the signal
// unblocked first, as the kernel forces a fatal signal, and core dumps are
// turned off so that none lands in the machine's folder. The points:
//
//   after-unbind          a display function's driver was just unbound
//   before-record-rename  an update record's temporary file is synced and
//                         not yet renamed into place
//   after-record-rename   the update record was just renamed into place
//   at-chip-program       a serial flash chip's program operation took effect
//                         (count: the N-th program of the run, over all chips)
//   before-record-unlink  an update record is about to be removed
//   after-record-unlink   the update record was just removed
//   at-backup-sync        a backup file ("*.bkr", romuvise's -b) is about to be
//                         synced
//
// An update record is a file "update-*.rec", or one kept for its board,
// "kept-*.rec" (a record set aside is renamed to that name, and one a run
// takes up renamed to its slot's, each without replacing anything, and so
// passes the rename points): its points are seen in the durable writer's seam
// (core/NewFile.h), which the plan takes while armed.
// Unlike a chip's stop (exit 86), the machine runs on after a kill: the
// chips, the records and the display driver stay as the process left them.
// makemachine writes the key with --kill-at; --power-on takes it out.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class SimKillPoint
{
    AfterUnbind,
    BeforeRecordRename,
    AfterRecordRename,
    AtChipProgram,
    BeforeRecordUnlink,
    AfterRecordUnlink,
    AtBackupSync,
};

struct SimKillPlan
{
    SimKillPoint point = SimKillPoint::AfterUnbind;
    int signal = 0;
    uint32_t count = 1;
};

// The points' and the signals' names, in the order above.
std::vector<std::string> SimKillPointNames();
std::vector<std::string> SimKillSignalNames();

// The plan of a "kill" section; throws std::runtime_error naming what is
// wrong with it.
SimKillPlan ReadSimKillPlan(const nlohmann::json& section);

// Makes the plan the process's (none: no kill), and with it the durable
// writer's seam that sees the record and backup points. For the programs'
// process only: the kill ends it.
void ArmSimKillPlan(std::optional<SimKillPlan> plan);

// The process passes the point: killed here when the armed plan says so.
void PassSimKillPoint(SimKillPoint point);
