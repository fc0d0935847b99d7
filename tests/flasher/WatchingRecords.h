#pragma once
// An update record for engine tests: it hands out the content a test gives
// it, keeps what the engine asked of it and lets the test look at the chip at
// the moment of each call.

#include "flasher/IUpdateRecords.h"

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class CWatchingRecords : public CReferenceCountImpl, public IUpdateRecords
{
public:
    ROMVISE_REFCOUNT_FORWARD

    // The pending content as a record that names `target`, or, without one,
    // as a record of the first format.
    std::optional<UpdateRecord> PendingRecord(CRefPtr<IDisplayAdapter>) override
    {
        if (!pending)
        {
            return std::nullopt;
        }
        return UpdateRecord{UpdateWriteKind::Flash, *pending, target, std::nullopt};
    }
    std::optional<UpdateRecord> PeekRecord(CRefPtr<IDisplayAdapter> adapter) override
    {
        return PendingRecord(adapter);
    }
    AnotherRunsWrite LockOfAnotherRun(CRefPtr<IDisplayAdapter>) override { return {}; }
    AnotherRunsWrite LockOfAnotherRunIn(CRefPtr<IDisplayAdapter>, const std::string&) override
    {
        return {};
    }
    void NameRunsWith(const WriteOptions&) override {}
    [[noreturn]] void Refuse(CRefPtr<IDisplayAdapter>, const std::string& reason) override
    {
        throw std::runtime_error("refused: " + reason);
    }
    void BeginRecord(CRefPtr<IDisplayAdapter>, const UpdateRecord& record) override
    {
        begun.push_back(record.before);
        if (onBegin)
        {
            onBegin();
        }
    }
    void MarkProgress(CRefPtr<IDisplayAdapter>, WriteProgress progress) override
    {
        marks.push_back(progress);
        if (onMark)
        {
            onMark(progress);
        }
    }
    void Finish(CRefPtr<IDisplayAdapter>) override
    {
        ++finishes;
        if (onFinish)
        {
            onFinish();
        }
    }
    bool OtherSlotsHoldRecords(CRefPtr<IDisplayAdapter>) override { return false; }
    void VisitRecordsOfKind(CRefPtr<IDisplayAdapter>, const std::function<bool(const std::string&)>&,
                            const std::function<bool(const SlotRecord&)>&, uint32_t) override
    {
    }
    void VisitKeptRecords(CRefPtr<IDisplayAdapter>, const std::function<bool(const std::string&)>&,
                          const std::function<bool(const SlotRecord&)>&, uint32_t) override
    {
    }
    void VisitUnusableRecords(CRefPtr<IDisplayAdapter>, uint32_t,
                              const std::function<bool(const UnusableRecord&)>&) override
    {
    }
    std::optional<UnusableRecord> CutSlotRecord(CRefPtr<IDisplayAdapter>) override
    {
        return std::nullopt;
    }
    std::vector<std::vector<uint8_t>> WhatIsLeftOf(const UnusableRecord&, uint32_t) override
    {
        return {};
    }
    std::string SetCutRecordAside(CRefPtr<IDisplayAdapter>, const UnusableRecord&) override
    {
        throw std::runtime_error("no record to set aside");
    }
    void VisitEveryKeptRecord(const std::function<void(const KeptRecordReading&)>&) override {}
    void VisitKeptRecordsWithNothingToFinish(const std::function<void(const SlotRecord&)>&) override
    {
    }
    std::optional<RecordSummaries> KeptRecordSummaries(CRefPtr<IDisplayAdapter>,
                                                       const std::string&, uint32_t) override
    {
        return std::nullopt;
    }
    bool RemoveKeptRecord(const std::string&, const RandomId&) override { return false; }
    std::string SetAside(CRefPtr<IDisplayAdapter>) override
    {
        throw std::runtime_error("set aside");
    }
    UpdateRecord AdoptKeptRecord(CRefPtr<IDisplayAdapter>, const std::string&) override
    {
        throw std::runtime_error("adopted");
    }
    void ReleaseAdapter(CRefPtr<IDisplayAdapter>) override {}
    void NoteChipUnchanged(CRefPtr<IDisplayAdapter>) override {}
    bool MayHaveLeftAChipHalfWritten() const override { return false; }
    void NoteLiftedLocks(CRefPtr<IDisplayAdapter>, std::span<const uint8_t> held) override
    {
        liftedLocks.emplace(held.begin(), held.end());
    }
    std::optional<LiftedLocksNote> LiftedLocksLeft(CRefPtr<IDisplayAdapter>) override
    {
        if (!liftedLocks)
        {
            return std::nullopt;
        }
        return LiftedLocksNote{"lifted", *liftedLocks, ""};
    }
    void ForgetLiftedLocks(CRefPtr<IDisplayAdapter>) override { liftedLocks.reset(); }
    void NoteHiddenHeadBoot(CRefPtr<IDisplayAdapter>, const std::string& bootId) override
    {
        hiddenHeadBoot = bootId;
    }
    std::optional<std::string> HiddenHeadBoot(CRefPtr<IDisplayAdapter>) override
    {
        return hiddenHeadBoot;
    }
    void ForgetHiddenHeadBoot(CRefPtr<IDisplayAdapter>) override { hiddenHeadBoot.reset(); }

    std::optional<std::vector<uint8_t>> pending;
    // The note of the protection a session lifted and has not put back.
    std::optional<std::vector<uint8_t>> liftedLocks;
    // The boot a session found the part's head hidden in.
    std::optional<std::string> hiddenHeadBoot;
    // The stopped write's target; none for a record of the first format,
    // which only the board's data on the chip tell apart.
    std::optional<std::vector<uint8_t>> target;
    std::vector<std::vector<uint8_t>> begun;
    int finishes = 0;
    std::vector<WriteProgress> marks;
    std::function<void()> onBegin;
    std::function<void()> onFinish;
    std::function<void(WriteProgress)> onMark;
};
