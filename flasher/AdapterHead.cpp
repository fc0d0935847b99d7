// Reading the head of an adapter's firmware for an update.

#include "flasher/AdapterHead.h"

#include "core/Exceptions.h"
#include "core/StateFolder.h"
#include "core/TextHelpers.h"
#include "flasher/AdapterSession.h"
#include "hw/device/PciAddressText.h"

#include <stdexcept>

namespace
{
// An adapter whose last update did not finish is not passed over in silence
// when its firmware cannot be read (a part that does not identify itself):
// the run names the record, which stays for a run that can read the part.
void RefuseRecordOfUnreadAdapter(IEEPROM* eeprom, const std::exception& failure)
{
    IAdapterSession* session = SessionGuarding(eeprom);
    if (!session || !session->PendingWrite())
    {
        return;
    }
    session->RefusePendingRecord("the display adapter's EEPROM could not be read (" +
                                 TrimWhitespace(failure.what()) + ")");
}
} // namespace

AdapterHead ReadAdapterHead(IFlasher& flasher, CRefPtr<IUserInterface> ui,
                            CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROMDatabase> eeproms,
                            CRefPtr<IEEPROM> eeprom, CLog* log)
{
    AdapterHead read;
    try
    {
        read.head = flasher.ReadImageHead(ui, adapter, eeproms, eeprom, read.blank, log);
    }
    catch (const io_error&)
    {
        throw;
    }
    catch (const user_abort_error&)
    {
        throw;
    }
    catch (const unusable_record_save_error&)
    {
        throw;
    }
    catch (const unusable_record_error&)
    {
        // A record's refusal, this slot's or another's that may stand for
        // the card here, ends the run as every refusal does: it names the
        // record and the way on.
        throw;
    }
    catch (const read_locked_error&)
    {
        throw;
    }
    catch (const std::runtime_error& error)
    {
        // A descriptor limit is the run's, not the adapter's: passed over,
        // the adapter would read as one no firmware fits, and a record of
        // its slot as one that cannot be used. The run ends as at any file
        // it cannot open, the record as it was.
        if (NamesDescriptorLimit(error.what()))
        {
            throw io_error("Cannot read the display adapter at " +
                           PciSegBusText(*adapter->GetDevice()) + ": " +
                           TrimWhitespace(error.what()));
        }
        RefuseRecordOfUnreadAdapter(eeprom.get(), error);
        read.failure = error.what();
    }
    return read;
}

void LogAdapterSkipped(CLog* log, const AdapterHead& read)
{
    LogLine(log, LogTier::Detail, "NOTE: Exception caught: " + read.failure);
    LogLine(log, LogTier::Detail, "Adapter not accessible, skipping");
}
