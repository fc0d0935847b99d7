#pragma once
// All interaction with the person at the console: messages, confirmations,
// progress dots, error beeps and the tones that mark an EEPROM operation.

#include "core/RefCount.h"

#include <string>

class CConsole;

// How ShowMessage lays a text out; the kind sets only the layout.
enum class MessageKind : int
{
    Ongoing = 0,   // the text and "...": a step that is under way
    Line = 1,      // the text as a line
    NoLineEnd = 2, // the text alone, for a line that goes on
    Note = 3,      // "NOTE: " and the text as a line, logged as well
    Lingering = 4, // a line that stays three seconds before a blank line
    Warning = 5,   // "WARNING: " and the text, between blank lines, logged as well
};

class IUserInterface : public IReferenceCount
{
public:
    // Operation: 0 none, 1 chip erase (a dot every tenth), 2 block erase (a dot
    // every call), 3 programming (a dot every 32 blocks), 4 reading (nothing).
    virtual void ShowProgress(int position, int end, int total, int operation) = 0;
    // Ends the progress line of operations 1 to 3.
    virtual void EndProgress(int operation) = 0;
    // One, two or three beeps for levels 0, 1 and 2.
    virtual void ReportErrorLevel(int level) = 0;
    virtual void ShowMessage(MessageKind kind, const std::string& text) = 0;
    // "WARNING: " and the text; true for the key 'y' or 'Y', or, when the typed
    // word is required, for the line "YES".
    virtual bool Confirm(bool requireTypedYes, const std::string& text) = 0;
    // 0 start of an EEPROM operation, 1 its writing is over, 2 its end.
    virtual void Signal(int type) = 0;
    // Whether EndProgress ends the progress line.
    virtual void SetProgressNewline(bool newline) = 0;
    // The console the messages are laid out on. The program's own screens
    // and the engine print and ask through it too, so a run has one console,
    // handed down from its user interface.
    virtual CConsole& Console() = 0;
};

// A console user interface over console (borrowed: it outlives the user
// interface), with no reference taken.
IUserInterface* CreateUserInterface(bool lightsEnabled, bool soundEnabled, bool beepRequested,
                                    CConsole& console);

// The process-wide user interface over the process's console (the one place
// a program fetches that console; everything else is handed it), created on
// first call from the command line options "nolight", "silence" and "beep".
// The pointer is borrowed.
IUserInterface* GetUserInterface();
