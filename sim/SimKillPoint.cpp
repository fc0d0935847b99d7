/*
 * Keeps one armed kill plan in a process-wide static and counts how often the process passes the
 * plan's point; on the count-th pass it raises the plan's signal on itself with core dumps off,
 * the default action restored and the signal unblocked. A plan is read from a "kill" section by
 * looking its point and signal names up in two tables. Arming also installs a durable-call seam
 * that turns renames and removals of update records, and syncs of backup files, into before and
 * after points. Other points are passed by direct calls to PassSimKillPoint.
 */
#include "sim/SimKillPoint.h"

#include "core/NewFile.h"
#include "sim/MachineFile.h"

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/resource.h>
#include <utility>

namespace
{
struct NamedPoint
{
    const char* name;
    SimKillPoint point;
};
// ReadSimKillPlan looks names up here, and SimKillPointNames returns them in this order.
constexpr std::array<NamedPoint, 7> kPoints = {{
    {"after-unbind", SimKillPoint::AfterUnbind},
    {"before-record-rename", SimKillPoint::BeforeRecordRename},
    {"after-record-rename", SimKillPoint::AfterRecordRename},
    {"at-chip-program", SimKillPoint::AtChipProgram},
    {"before-record-unlink", SimKillPoint::BeforeRecordUnlink},
    {"after-record-unlink", SimKillPoint::AfterRecordUnlink},
    {"at-backup-sync", SimKillPoint::AtBackupSync},
}};

struct NamedSignal
{
    const char* name;
    int signal;
};
// No entry has signal 0, so ReadSimKillPlan can use the plan's default 0 to mean no name matched.
constexpr std::array<NamedSignal, 5> kSignals = {{
    {"SIGKILL", SIGKILL},
    {"SIGXCPU", SIGXCPU},
    {"SIGSEGV", SIGSEGV},
    {"SIGBUS", SIGBUS},
    {"SIGXFSZ", SIGXFSZ},
}};

// passed counts only passes of the plan's own point since the last ArmSimKillPlan.
struct ArmedPlan
{
    std::optional<SimKillPlan> plan;
    uint32_t passed = 0;
};

ArmedPlan& Armed()
{
    static ArmedPlan armed;
    return armed;
}

// The steps run in this order so that nothing outlives the raise: no core file is written, no
// handler catches the signal, and a blocked signal is still delivered at once.
[[noreturn]] void KillProcess(int signal)
{
    const struct rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    // Not reached for the signals above, whose default action ends the
    // process; a stop with the chip's exit code if it ever were.
    std::_Exit(128 + signal);
}

// Only the file name counts, not its folder: "/x/update-3.rec" and "kept-a.rec" match,
// "update-3.tmp" does not.
bool IsRecord(const std::string& path)
{
    const std::string name = std::filesystem::path(path).filename().string();
    return (name.starts_with("update-") || name.starts_with("kept-")) && name.ends_with(".rec");
}

bool IsBackup(const std::string& path)
{
    return std::filesystem::path(path).extension() == ".bkr";
}

// The points a durable call passes before and after it is made, if any.
std::pair<std::optional<SimKillPoint>, std::optional<SimKillPoint>>
PointsOf(const DurableCall& call)
{
    // Every case tests call.to, so a rename passes the record points only when its target is an
    // update record.
    switch (call.step)
    {
    case DurableStep::Rename:
    case DurableStep::RenameNoReplace:
        if (IsRecord(call.to))
        {
            return {SimKillPoint::BeforeRecordRename, SimKillPoint::AfterRecordRename};
        }
        break;
    case DurableStep::Remove:
        if (IsRecord(call.to))
        {
            return {SimKillPoint::BeforeRecordUnlink, SimKillPoint::AfterRecordUnlink};
        }
        break;
    case DurableStep::SyncFile:
        if (IsBackup(call.to))
        {
            // A sync has only a before point; a folder sync passes none.
            return {SimKillPoint::AtBackupSync, std::nullopt};
        }
        break;
    case DurableStep::SyncFolder:
        break;
    }
    return {};
}

// Installed as the durable seam while a plan is armed; the after point is passed only when the
// call returned 0, so a failed rename or removal never reaches it.
int KillingDurableCall(const DurableCall& call)
{
    const auto [before, after] = PointsOf(call);
    if (before)
    {
        PassSimKillPoint(*before);
    }
    const int result = MakeDurableCall(call);
    if (after && result == 0)
    {
        PassSimKillPoint(*after);
    }
    return result;
}
} // namespace

std::vector<std::string> SimKillPointNames()
{
    std::vector<std::string> names;
    for (const NamedPoint& point : kPoints)
    {
        names.push_back(point.name);
    }
    return names;
}

std::vector<std::string> SimKillSignalNames()
{
    std::vector<std::string> names;
    for (const NamedSignal& signal : kSignals)
    {
        names.push_back(signal.name);
    }
    return names;
}

SimKillPlan ReadSimKillPlan(const nlohmann::json& section)
{
    if (!section.is_object() || !section.contains("at") || !section.at("at").is_string() ||
        !section.contains("signal") || !section.at("signal").is_string())
    {
        throw std::runtime_error("\"kill\" needs \"at\" (a point) and \"signal\" (a name)");
    }
    SimKillPlan plan;
    const std::string at = section.at("at").get<std::string>();
    const std::string signal = section.at("signal").get<std::string>();
    bool pointKnown = false;
    // The names are distinct, so at most one entry matches even without a break.
    for (const NamedPoint& point : kPoints)
    {
        if (at == point.name)
        {
            plan.point = point.point;
            pointKnown = true;
        }
    }
    if (!pointKnown)
    {
        throw std::runtime_error("unknown kill point \"" + at + "\"");
    }
    for (const NamedSignal& named : kSignals)
    {
        if (signal == named.name)
        {
            plan.signal = named.signal;
        }
    }
    if (plan.signal == 0)
    {
        throw std::runtime_error("unknown kill signal \"" + signal + "\"");
    }
    // The third argument 1 is the count when the key is left out; 0 or a value above 32 bits is
    // refused instead of being cut.
    const uint64_t count = SimJsonNumber(section, "count", 1);
    if (count == 0 || count > UINT32_MAX)
    {
        throw std::runtime_error("\"kill\" \"count\" must be from 1 to 4294967295");
    }
    plan.count = static_cast<uint32_t>(count);
    return plan;
}

void ArmSimKillPlan(std::optional<SimKillPlan> plan)
{
    // Arming, even with the same plan again, restarts the pass count at 0; an empty plan also puts
    // back an empty seam.
    Armed() = {plan, 0};
    SetDurableCallSeam(plan ? DurableCallSeam(KillingDurableCall) : DurableCallSeam());
}

void PassSimKillPoint(SimKillPoint point)
{
    ArmedPlan& armed = Armed();
    // The count rises only on passes of the plan's point; with count 2 the first pass makes passed
    // 1 and returns, the second makes it 2 and kills.
    if (armed.plan && armed.plan->point == point && ++armed.passed == armed.plan->count)
    {
        KillProcess(armed.plan->signal);
    }
}
