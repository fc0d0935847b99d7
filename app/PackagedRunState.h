#pragma once
// What the packaged run holds from its set-up to its end.

#include "app/KRUserFlashApp.h"
#include "core/Console.h"
#include "flasher/IUpdateRecords.h"
#include "flasher/RecordMeeting.h"

#include <memory>

#include <set>
#include <string>
#include <vector>

struct CKRUserFlashApp::CardsOfKind
{
    // An adapter of the kind, which reads the kind's records.
    CRefPtr<IDisplayAdapter> adapter;
    // How many adapters of the kind the package may fit, and the cards of
    // those the run could read.
    size_t adapters = 0;
    std::vector<CardSighting> cards;
};

struct CKRUserFlashApp::RunState
{
    // The run prints and asks through the program's console.
    RunState(const PackageStore& packageStore, CConsole& programConsole)
        : store(packageStore), console(&programConsole)
    {
    }

    const PackageStore& store;
    // What the run prints and asks goes through this console, which knows
    // whether the run is quiet.
    CConsole* console;
    CLog* log = nullptr;
    CRefPtr<IUserInterface> ui;
    CRefPtr<IEEPROMDatabase> eeproms;
    CRefPtr<IDisplayAdapterDatabase> adapters;
    CRefPtr<IBoardDatabase> boards;
    CRefPtr<IPCIBus> bus;
    IFlasher* flasher = nullptr;
    // The update records; null for a backup run or where none are kept.
    CRefPtr<IUpdateRecords> records;
    std::vector<CRefPtr<IROMImage>> images;
    SelectionCriteria selection;
    bool matchedAny = false;
    int fileCounter = 0;
    int result = kExitMatched;
    int adapterCount = 0;
    // The adapter a backup opened has an update that did not finish, or that
    // another run is writing now: once its record has served the read, the
    // backup says so (this note) and that it saves the firmware the record
    // holds. Empty when no record stands.
    std::string backupOfRecordNote;
    // The note naming the adapters a run that ended early did not reach;
    // empty when it reached them all.
    std::string unreached;
};
