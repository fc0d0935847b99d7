// Reading a card as it is for the meeting of the machine's records and
// cards: before the run asks anything, so nothing is said and nothing asked.

#include "core/Exceptions.h"
#include "flasher/FlasherImpl.h"

#include <exception>

namespace
{
// Lines go to the log alone, and a question (the microcode loader may ask
// one) is answered no: the run says and asks what it must once it works on
// the adapter.
class CUnheardUserInterface : public CReferenceCountImpl, public IUserInterface
{
public:
    CUnheardUserInterface(CConsole& console, CLog* log) : m_console(console), m_log(log) {}
    ROMVISE_REFCOUNT_FORWARD

    void ShowProgress(int, int, int, int) override {}
    void EndProgress(int) override {}
    void ReportErrorLevel(int) override {}
    void ShowMessage(MessageKind, const std::string& text) override
    {
        LogLine(m_log, LogTier::Detail, text);
    }
    bool Confirm(bool, const std::string&) override { return false; }
    void Signal(int) override {}
    void SetProgressNewline(bool) override {}
    CConsole& Console() override { return m_console; }

private:
    CConsole& m_console;
    CLog* m_log;
};
} // namespace

std::optional<CardSighting> CFlasherImpl::SightCard(CRefPtr<IDisplayAdapter> adapter,
                                                    const AdapterOpening& opening, CLog* log)
{
    AdapterOpening reading = opening;
    reading.use = AdapterUse::Reads;
    reading.announcePending = false;
    reading.select = false;
    reading.verbose = false;
    reading.loaderVerbose = false;
    const CRefPtr<IUserInterface> unheard(new CUnheardUserInterface(Console(), log));
    try
    {
        return OpenAdapterSession(adapter, reading, unheard, log)->SightCard(reading.eeproms.get(), log);
    }
    catch (const user_abort_error&)
    {
        // The user's no to a question the display hand-over asks ends the run.
        throw;
    }
    catch (const std::exception& error)
    {
        // A card that cannot be read is not met: no placement rests on it.
        LogLine(log, LogTier::Detail, error.what());
        return std::nullopt;
    }
}
