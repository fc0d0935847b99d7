// The engineering flasher's process entry.

#include "app/RomviseBaseApp.h"
#include "app/engineering/EngineeringCommands.h"
#include "app/main/ProgramMain.h"

int main(int argc, char** argv)
{
    // The engineering run reaches its commands through this hook: the
    // packaged updater, built on the same application frame, links none.
    return RunProgram<CRomviseBaseApp>(argc, argv,
                                       [] { InstallEngineeringCommands(EngineeringCommands()); });
}
