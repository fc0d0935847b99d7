/*
 * Builds the process-wide user interface on demand through a singleton holder, reading three
 * command-line switches and handing it the process's console.
 */
#include "core/UserInterface.h"

#include "core/CommandLine.h"
#include "core/Console.h"
#include "core/Singleton.h"

IUserInterface* GetUserInterface()
{
    static CSingletonHolder<IUserInterface> holder(ESingletonSlot::UserInterface);
    return GetOrCreateSingleton(holder,
                                []
                                {
                                    // Lights stay on unless "nolight" is set; "beep" asks for
                                    // progress clicks, which the console implementation grants
                                    // only while sound is on.
                                    ICommandLine* commandLine = ICommandLine::GetInstance();
                                    // Any occurrence of "silence", whatever its value, turns the
                                    // sound off.
                                    return CreateUserInterface(!commandLine->IsSet("nolight"),
                                                               !commandLine->IsSet("silence"),
                                                               commandLine->IsSet("beep"),
                                                               GetConsole());
                                });
}
