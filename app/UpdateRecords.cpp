// The run's update records: installed on the engine, opened in the state
// folder, and the saved content of an unfinished update as an image.

#include "app/UpdateRecords.h"

#include "core/CrossPlatform.h"
#include "core/Exceptions.h"
#include "core/StateFolder.h"
#include "core/UserInterface.h"

#include <algorithm>
#include <string>
#include <vector>

CUpdateRecordsInstall::CUpdateRecordsInstall(IFlasher* flasher, CRefPtr<IUpdateRecords> records)
    : m_flasher(flasher)
{
    m_flasher->SetUpdateRecords(std::move(records));
}

CUpdateRecordsInstall::~CUpdateRecordsInstall()
{
    m_flasher->SetUpdateRecords(nullptr);
}

namespace
{
// The platform logs each as it gives the driver back; the console shows
// them laid out as the user interface lays out its notes and warnings.
void ShowGivenBack(CConsole& console, const std::vector<DisplayGiveBack>& given)
{
    for (const DisplayGiveBack& done : given)
    {
        console.Print(done.bound ? "NOTE: " + done.text + "\n"
                                 : "\nWARNING: " + done.text + "\n\n");
    }
}
} // namespace

void GiveBackEndedRunsDisplay(CConsole& console, CLog* log)
{
    ShowGivenBack(console, GetCrossPlatform()->GiveBackEndedRunsDisplayDrivers(log));
}

void EndRunDisplay(CConsole& console, CLog* log) noexcept
{
    // Creating the platform layer or a message can fail when memory is
    // short; the run's end must still go on to report how it ended.
    try
    {
        ShowGivenBack(console, GetCrossPlatform()->EndRunDisplay(log));
    }
    catch (...)
    {
    }
}

CRefPtr<IUpdateRecords> OpenUpdateRecords()
{
    const std::string folder = GetCrossPlatform()->GetStateDirectory();
    if (folder.empty())
    {
        return nullptr;
    }
    return OpenUpdateRecordsIn(folder);
}

CRefPtr<IUpdateRecords> OpenUpdateRecordsOrUnusable()
{
    try
    {
        return OpenUpdateRecords();
    }
    catch (const state_folder_error& error)
    {
        return UnusableUpdateRecords(error.what(), error.Folder());
    }
    catch (const io_error& error)
    {
        // The folder could not be made: no file stands in it.
        return UnusableUpdateRecords(error.what(), "");
    }
}

CRefPtr<IROMImage> ImageOfSavedContent(const std::vector<uint8_t>& saved, uint32_t most)
{
    const uint32_t length = static_cast<uint32_t>(std::min<size_t>(most, saved.size()));
    CRefPtr<IROMImage> image = IROMImage::CreateFromBuffer(saved.data(), length);
    image->Parse();
    return image;
}
