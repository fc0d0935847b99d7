// The packaged updater's process entry.

#include "app/KRUserFlashApp.h"
#include "app/ProgramGuard.h"
#include "app/main/ProgramEnvironment.h"
#include "core/StandardDescriptors.h"

#include <iostream>

int main(int argc, char** argv)
{
    OpenClosedStandardDescriptors();
    const int result = RunGuarded(
        [&]
        {
            const auto app = InstallProgramEnvironment<CKRUserFlashApp>(argc, argv);
            return app->CKRUserFlashApp::Run();
        },
        std::cerr);
    ReleaseProgramEnvironment();
    return result;
}
