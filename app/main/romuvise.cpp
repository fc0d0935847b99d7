// The packaged updater's process entry.

#include "app/KRUserFlashApp.h"
#include "app/main/ProgramMain.h"

int main(int argc, char** argv)
{
    return RunProgram<CKRUserFlashApp>(argc, argv, [] {});
}
