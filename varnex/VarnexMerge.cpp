/*
 * Merges a new Varnex image with an old one. MergeVarnexImages builds a separate image from the
 * new one's raw bytes. MergeVarnexObjects then walks its objects, and for each with an old
 * counterpart holding data, TransitionAllowed asks whether the class permits the change before
 * CheckSameObjectType lets the object take over old data. ValidateMergedVarnexImage finally
 * compares the result with the new image. Objects are changed in place through the pointers
 * GetObjects hands out, so the merged image keeps every change made before a refusal.
 */
#include "varnex/VarnexMerge.h"

#include "core/TextHelpers.h"

#include "varnex/VarnexTypedObjects.h"

#include <cctype>
#include <sstream>

namespace
{

// Reported: on the logger at level 3 and on the console's standard output.
void Report(std::ostringstream& message, CConsole& console, CLog* log)
{
    console.PrintAndLog(log, LogTier::Detail, message);
}

// Whether the transition from old to object may go ahead, with the messages
// of a refusal and of an override.
bool TransitionAllowed(const CVarnexImageObject& object, const CVarnexImageObject& old,
                       ICommandLine* commandLine, CConsole& console, CLog* log)
{
    const std::string tag = ShownTag(object.GetTag());
    // For a tag shown as PBL this is "owpbl", which the user passes as --owpbl.
    const std::string option = OverrideOptionName(object.GetTag());
    const bool overridden = commandLine != nullptr && commandLine->IsSet(option);

    // Starts true, so unless the class's rule clears it the transition is treated as lossy and
    // needs the override option.
    bool mayLose = true;
    std::ostringstream message;
    if (!object.CanTransitionFrom(old, mayLose, log))
    {
        message << "Error: The requested version transition for the " << tag
                << " object is not supported.";
        Report(message, console, log);
        return false;
    }
    if (!mayLose)
    {
        return true;
    }
    // A lossy transition goes ahead only with the option set; without a command line the option is
    // never set.
    if (!overridden)
    {
        message << "Error: The requested version transition for the " << tag
                << " object is supported, but\n"
                << "       some data may be lost. Please pass in the '--" << ShownText(option)
                << "' flag to allow this.";
        Report(message, console, log);
        return false;
    }
    *log << "The '--" << ShownText(option) << "' flag was specified, will attempt merge." << LogEndl;
    return true;
}

// Logs the failure and returns false, for the validation's one-line checks.
bool Invalid(CLog* log, const char* text)
{
    *log << text << LogEndl;
    return false;
}

} // namespace

std::string OverrideOptionName(const VarnexTag& tag)
{
    std::string name = "ow";
    for (const char c : TagToString(tag))
    {
        // Each character is lower-cased as an unsigned char, so bytes above 0x7F do not reach
        // tolower as negative values.
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return name;
}

CRefPtr<CVarnexImage> MergeVarnexImages(CVarnexImage* newImage, CVarnexImage* oldImage,
                                        ICommandLine* commandLine, CConsole& console, CLog* log)
{
    // The copy is read back from the new image's raw form, so the new image
    // itself is never changed.
    const std::vector<uint8_t> bytes =
        newImage != nullptr ? newImage->SerializeRaw() : std::vector<uint8_t>{};
    // An empty byte list, from a null new image or one SerializeRaw refuses, gives an image
    // without objects, which then fails validation as an invalid merged image.
    CRefPtr<CVarnexImage> merged(new CVarnexImage(bytes));
    if (!MergeVarnexObjects(oldImage, merged.get(), commandLine, console, log) ||
        !ValidateMergedVarnexImage(newImage, merged.get(), log))
    {
        return nullptr;
    }
    return merged;
}

bool MergeVarnexObjects(CVarnexImage* oldImage, CVarnexImage* merged, ICommandLine* commandLine,
                        CConsole& console, CLog* log)
{
    if (merged == nullptr)
    {
        std::ostringstream message;
        message << "Invalid merged Varnex image.";
        LogMessage(message, LogTier::Console, true);
        return false;
    }
    if (oldImage == nullptr)
    {
        return true;
    }
    for (CVarnexImageObject* object : merged->GetObjects())
    {
        const CVarnexImageObject* old = oldImage->FindObject(object->GetTag());
        // Old objects without data are skipped like missing ones, and the new object stays
        // unchanged.
        if (old == nullptr || !old->HasData())
        {
            continue;
        }
        // The transition is checked before MergeFrom runs, so a refused object keeps its new data;
        // the old object was found by this object's tag.
        if (!TransitionAllowed(*object, *old, commandLine, console, log) ||
            !CheckSameObjectType(*object, *old, log))
        {
            return false;
        }
    }
    return true;
}

bool CheckSameObjectType(CVarnexImageObject& newObject, const CVarnexImageObject& oldObject,
                         CLog* log)
{
    if (newObject.GetTag() != oldObject.GetTag())
    {
        *log << "Error: attempting to merge objects of different types ("
             << ShownTag(oldObject.GetTag()) << ", " << ShownTag(newObject.GetTag()) << ")!"
             << LogEndl;
        return false;
    }
    // The class's MergeFrom may replace the new object's body, and its result is the result of the
    // whole check.
    return newObject.MergeFrom(oldObject, log);
}

bool ValidateMergedVarnexImage(CVarnexImage* source, CVarnexImage* merged, CLog* log)
{
    if (merged == nullptr || !merged->IsValid())
    {
        return Invalid(log, "Invalid merged Varnex image.");
    }
    if (source == nullptr || !source->IsValid())
    {
        return Invalid(log, "Invalid source Varnex image.");
    }
    const auto* sourceImg =
        dynamic_cast<const CVarnexImageImgObject*>(source->FindObject(VarnexTags::IMG));
    const auto* mergedImg =
        dynamic_cast<const CVarnexImageImgObject*>(merged->FindObject(VarnexTags::IMG));
    if (sourceImg == nullptr || mergedImg == nullptr)
    {
        return Invalid(log, "Invalid IMG object in Varnex image.");
    }
    if (sourceImg->GetVersionText() != mergedImg->GetVersionText())
    {
        return Invalid(log, "Invalid Image version after merge.");
    }
    // Equal counts rule out objects added or dropped by the rebuild; the loop below matches each
    // tag only to its first object in merged.
    if (source->GetObjectCount() != merged->GetObjectCount())
    {
        return Invalid(log, "Invalid object counts in merged Varnex image.");
    }
    for (const CVarnexImageObject* object : source->GetObjects())
    {
        const CVarnexImageObject* found = merged->FindObject(object->GetTag());
        if (found == nullptr || !found->HasData())
        {
            return Invalid(log, "Missing object in merged Varnex image.");
        }
        // The merged object must report the same version and subversion as the new image's object,
        // whatever body it took over.
        if (found->GetVersion() != object->GetVersion() ||
            found->GetSubversion() != object->GetSubversion())
        {
            return Invalid(log, "Invalid object version in merged Varnex image.");
        }
    }
    return true;
}
