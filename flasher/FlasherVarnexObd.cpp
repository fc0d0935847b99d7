// The OBD object's board data by field: read, compared, printed and copied
// from the adapter's store into a new one.

#include "core/Console.h"
#include "core/TextHelpers.h"
#include "core/UserInterface.h"
#include "flasher/FlasherImpl.h"
#include "flasher/VarnexErrorGuard.h"
#include "flasher/VarnexStatus.h"
#include "varnex/ObdFields.h"

#include <cstdio>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace
{
// Board data padded with blanks or with zero bytes is the same data.
std::string TrimmedForCompare(const std::string& text)
{
    // The explicit length of 7 keeps the embedded zero byte in the set of stripped characters. For
    // "AB\0\0  ", the last kept character is at index 1, so "AB" is passed on. A string made only
    // of these characters becomes empty.
    const size_t end = text.find_last_not_of(std::string(" \t\r\n\v\f\0", 7));
    return TrimWhitespace(end == std::string::npos ? std::string() : text.substr(0, end + 1));
}

std::string UpToZero(const std::string& text)
{
    // When there is no zero byte, find gives npos and substr keeps the whole string. For example,
    // "abc\0xyz" gives "abc".
    return text.substr(0, text.find('\0'));
}

// A field as the user reads it: the zero bytes that fill a text field's
// unused end are no characters to print on the console or into a log file,
// and any other byte that is not printable text is shown as \xHH.
std::string ShownField(const std::string& text)
{
    // The text is cut at the first zero byte before trimming, so bytes left after the padding are
    // never shown.
    return ShownText(TrimWhitespace(UpToZero(text)));
}
} // namespace

bool CFlasherImpl::PrintOBDFieldDiffs(CVarnexImageObject* newObd, CVarnexImageObject* currentObd,
                                      std::ostream& out)
{
    // If either object is missing, nothing is printed and the fields count as matching.
    if (!newObd || !currentObd)
    {
        return true;
    }
    bool same = true;
    for (const ObdField& field : ObdFields())
    {
        // Both sides are trimmed before comparing, so "ABC  " and "ABC\0\0" are equal and print
        // nothing.
        const std::string fresh = TrimmedForCompare(GetObdField(*newObd, field));
        const std::string cur = TrimmedForCompare(GetObdField(*currentObd, field));
        if (fresh != cur)
        {
            // The loop does not stop at the first difference, so every differing field gets its
            // own line.
            same = false;
            // A trimmed value can still hold an interior zero byte, so only the part before it is
            // printed.
            out << "  " << field.name << ": " << ShownText(UpToZero(fresh)) << " (File) v.s. "
                << ShownText(UpToZero(cur)) << " (Current)" << std::endl;
        }
    }
    return same;
}

bool CFlasherImpl::IsOBDFieldsMatched(CRefPtr<IROMImage> newImage, CRefPtr<IROMImage> current,
                                      bool backup, std::ostream& out)
{
    try
    {
        // The backup flag picks the same slot in both images, so a main store is never compared
        // with a backup one.
        CRefPtr<CVarnexImage> fresh = ReadVarnexObject(newImage, backup);
        CRefPtr<CVarnexImage> cur = ReadVarnexObject(current, backup);
        if (!fresh || !cur)
        {
            m_services.userInterface()->ShowMessage(MessageKind::Line,
                                                    "Varnex image is not present");
            return false;
        }
        if (!fresh->IsValid() || !cur->IsValid())
        {
            m_services.userInterface()->ShowMessage(MessageKind::Line, "Invalid Varnex image");
            return true;
        }
        // A file without an OBD object has nothing to compare. If only the current store lacks the
        // object, PrintOBDFieldDiffs treats the fields as matching.
        CVarnexImageObject* newObd = fresh->FindObject(kObdTag);
        if (!newObd)
        {
            return true;
        }
        const bool matched = PrintOBDFieldDiffs(newObd, cur->FindObject(kObdTag), out);
        // The blank line is written even when no field differed.
        out << std::endl;
        return matched;
    }
    catch (const std::exception&)
    {
        // Any exception from reading or parsing either store ends up here and is reported with the
        // method's name only.
        out << "ERROR: "
            << "CFlasherImpl::IsOBDFieldsMatched" << std::endl;
        return true;
    }
}

void CFlasherImpl::PrintOutOBDFields(CRefPtr<IROMImage> image, bool backup, std::ostream& out)
{
    try
    {
        // Presence is checked by a fixed object id before the store is read and parsed.
        if (!image->HasNBSIObject(0x4952))
        {
            m_services.userInterface()->ShowMessage(MessageKind::Line,
                                                    "Varnex image is not present");
            return;
        }
        CRefPtr<CVarnexImage> store = ReadVarnexObject(image, backup);
        if (!store || !store->IsValid())
        {
            m_services.userInterface()->ShowMessage(MessageKind::Line, "Invalid Varnex image");
            return;
        }
        // If the store has no OBD object, PrintOBDObjectFields prints nothing.
        PrintOBDObjectFields(store->FindObject(kObdTag), out);
    }
    catch (const std::exception&)
    {
        out << "ERROR: "
            << "CFlasherImpl::PrintOutOBDFields" << std::endl;
    }
}

void CFlasherImpl::PrintOBDObjectFields(CVarnexImageObject* obd, std::ostream& out)
{
    if (!obd)
    {
        return;
    }
    for (const ObdField& field : ObdFields())
    {
        // There is one "name : value" line per field, in the order of ObdFields().
        out << field.name << " : " << ShownField(GetObdField(*obd, field)) << std::endl;
    }
}

int32_t CFlasherImpl::CopyVarnexImageObdObject(CRefPtr<CVarnexImage> newStore,
                                               CRefPtr<CVarnexImage> currentStore, bool /*flag*/,
                                               CLog* log)
{
    // The name is used by the guard and also in the invalid-store message below.
    const char* const name = "CFlasherImpl::CopyVarnexImageObdObject";
    // A copy that did not complete is a failure for the caller.
    return RunGuardingStoreErrors(
        Console(), name, kVarnexNotCarried,
        [&]() -> int32_t
        {
            // A missing store fails quietly, while an invalid one is reported on the error stream.
            if (!newStore || !currentStore)
            {
                return kVarnexNotCarried;
            }
            if (!newStore->IsValid() || !currentStore->IsValid())
            {
                Console().Report("ERROR: Invalid Varnex " + std::string(name) + "\n",
                                 ConsoleStream::Err);
                return kVarnexNotCarried;
            }
            CVarnexImageObject* target = newStore->FindObject(kObdTag);
            CVarnexImageObject* source = currentStore->FindObject(kObdTag);
            // Fields are copied only between OBD objects of equal version and subversion.
            // kVarnexObdMismatch keeps this case apart from a failed copy.
            if (!target || !source || target->GetVersion() != source->GetVersion() ||
                target->GetSubversion() != source->GetSubversion())
            {
                return kVarnexObdMismatch;
            }
            // The target is printed before it is changed, so the log shows both states.
            std::ostringstream before;
            PrintOBDObjectFields(target, before);
            LogLine(log, LogTier::Detail,
                    "\nBefore Merging OBD:\n" + before.str() + "\nSource of OBD:");
            for (const ObdField& field : ObdFields())
            {
                // The raw field, padding included, is what gets copied. Only the log line uses the
                // shown form.
                const std::string text = GetObdField(*source, field);
                LogLine(log, LogTier::Detail, std::string(field.name) + " : " + ShownField(text));
                // The loop stops at the first field the target refuses. Fields written before it
                // stay changed in the new store.
                if (!SetObdField(*target, field, text, Console()))
                {
                    m_services.userInterface()->ShowMessage(MessageKind::Line,
                                                            "ERROR: Fail to copy OBD info block");
                    LogLine(log, LogTier::Detail, "ERROR: Fail to copy OBD info block");
                    return kVarnexNotCarried;
                }
            }
            std::ostringstream after;
            PrintOBDObjectFields(target, after);
            LogLine(log, LogTier::Detail, "\nAFTER Merging OBD:\n" + after.str());
            // The directory is updated only after every field was set, and this line is not
            // reached on any failure path.
            newStore->UpdateDirectory();
            LogLine(log, LogTier::Detail, "Succeed to preserve Varnex OBD.");
            return kVarnexDone;
        });
}

int32_t CFlasherImpl::UpdateOBDFields(CRefPtr<CVarnexImage> store, const CsvSettings& settings,
                                      CLog* log)
{
    // If FindObjectToEdit returns no object, the status it leaves here is returned unchanged.
    int32_t status = kVarnexDone;
    CVarnexImageObject* obd =
        FindObjectToEdit(store.get(), kObdTag,
                         {kVarnexNoStore, kVarnexObdInvalidStore, kVarnexRefused}, status, log);
    if (!obd)
    {
        return status;
    }
    // The first field that is not applied ends the update. Fields set before it keep their new
    // values.
    for (const ObdField& field : ObdFields())
    {
        // Only the name is passed, and ApplyOBDSetting looks the field up again by that name.
        const int32_t result = ApplyOBDSetting(*obd, settings, log, field.name);
        if (result != kVarnexDone)
        {
            return result;
        }
    }
    return kVarnexDone;
}

int32_t CFlasherImpl::ApplyOBDSetting(CVarnexImageObject& obd, const CsvSettings& settings,
                                      CLog* log, const char* fieldName)
{
    std::string value;
    // A field absent from the CSV is left as it is and counts as done.
    if (!settings.FindCsvValue(fieldName, &value))
    {
        return kVarnexDone;
    }
    LogLine(log, LogTier::Detail, std::string(fieldName) + ": " + ShownText(value));
    // A name that matches no OBD field is skipped and counts as done.
    for (const ObdField& field : ObdFields())
    {
        if (std::string(field.name) == fieldName)
        {
            // The CSV value is trimmed before it is written. A refused write becomes
            // kVarnexRefused.
            return SetObdField(obd, field, TrimWhitespace(value), Console()) ? kVarnexDone
                                                                             : kVarnexRefused;
        }
    }
    return kVarnexDone;
}
