// Whether a Varnex image's IMG object names the device it is written to.

#include "varnex/VarnexImgIdMatch.h"
#include "testkit/CapturedOutput.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace
{

using testkit::CVarnexStoreBuilder;

using Check = std::function<bool(const CVarnexImage*, const VarnexPciIds&, CConsole&, CLog*)>;

// Everything one check produced: its result and the text that reached each of three outputs, so a
// test can tell which output a message went to.
struct Outcome
{
    bool passed;
    std::string log;        // the given logger
    std::string processLog; // the process logger at level 4
    // Text the check wrote to the captured console.
    std::string standardOutput;
};

// Runs check with fresh sinks that live only for this call and returns what each one received, so
// no text carries over between runs.
Outcome RunCheck(const Check& check, const CVarnexImage* image, const VarnexPciIds& ids)
{
    CLog log;
    std::ostringstream logText;
    log.AddSink(&logText, 0, 10);
    std::ostringstream processText;
    // The scoped sink attaches processText to the process logger only until RunCheck returns.
    CScopedLogSink sink(GetLog(), &processText, LogTier::Console, LogTier::Console);
    testkit::CapturedConsole consoleOut;
    const bool passed = check(image, ids, consoleOut.console, &log);
    return {passed, logText.str(), processText.str(), consoleOut.Take()};
}

// Builds a raw store with a single IMG object carrying these IDs; waived sets the builder's waived
// flag, and with it set both checks are expected to pass for any IDs.
CVarnexImage ImageFor(uint16_t device, uint16_t vendor, uint16_t subsystem,
                      uint16_t subsystemVendor, bool waived = false)
{
    return CVarnexImage(CVarnexStoreBuilder()
                            .Img("1.0", device, vendor, subsystem, subsystemVendor, waived)
                            .BuildRaw());
}

// The device IDs every check compares the image against, unless a test passes its own.
const VarnexPciIds kDevice{0x2204, 0x10DE, 0x1454, 0x10DF};

TEST(ImgCheckTest, MatchingWaivedAndMismatchedIds)
{
    const CVarnexImage matching = ImageFor(0x2204, 0x10DE, 0x1454, 0x10DF);
    // The subsystem vendor ID is compared by neither check.
    const CVarnexImage otherSubsystemVendor = ImageFor(0x2204, 0x10DE, 0x1454, 0x1234);
    const CVarnexImage waived = ImageFor(1, 2, 3, 4, true);
    // Both checks run through the same cases, which the shared Check signature allows; a pass must
    // stay silent on every output.
    for (const Check& check : {Check(CheckImgAgainstRomImageIds), Check(CheckImgAgainstAdapterIds)})
    {
        for (const CVarnexImage* image : {&matching, &otherSubsystemVendor, &waived})
        {
            const Outcome outcome = RunCheck(check, image, kDevice);
            EXPECT_TRUE(outcome.passed);
            EXPECT_EQ(outcome.log + outcome.processLog + outcome.standardOutput, "");
        }
        // Each of the three compared IDs alone makes a mismatch.
        for (const VarnexPciIds& ids : {VarnexPciIds{0x2205, 0x10DE, 0x1454, 0x10DF},
                                        VarnexPciIds{0x2204, 0x10DF, 0x1454, 0x10DF},
                                        VarnexPciIds{0x2204, 0x10DE, 0x1455, 0x10DF}})
        {
            // Each of these differs from kDevice by one in the device, vendor or subsystem ID, and
            // the matching image must then fail.
            EXPECT_FALSE(RunCheck(check, &matching, ids).passed);
        }
    }
}

TEST(ImgCheckTest, RomImageMismatchIsReportedAtLevel4)
{
    const CVarnexImage image = ImageFor(0x1B80, 0x10DE, 0x0A, 0x10DE);
    const Outcome outcome = RunCheck(CheckImgAgainstRomImageIds, &image, kDevice);
    EXPECT_FALSE(outcome.passed);
    // The ROM-image check reports only three ID pairs, with no subsystem vendor and with a blank
    // line before the error, and only to the process logger: the given log stays empty.
    EXPECT_EQ(outcome.processLog, "Varnex image/device mismatch detected:\n"
                                  "    IMG Device ID = 0x1B80\n"
                                  "    ROM Image Device ID = 0x2204\n"
                                  "    IMG Vendor ID = 0x10DE\n"
                                  "    ROM Image Vendor ID = 0x10DE\n"
                                  "    IMG Subsystem ID = 0x000A\n"
                                  "    ROM Image Subsystem ID = 0x1454\n"
                                  "\n"
                                  "Error: Varnex image does not match VBIOS ROM Image.\n");
    EXPECT_EQ(outcome.log, "");
}

TEST(ImgCheckTest, AdapterMismatchShowsTheSubsystemVendorToo)
{
    const CVarnexImage image = ImageFor(0x1B80, 0x10DE, 0x1454, 0x1043);
    const Outcome outcome = RunCheck(CheckImgAgainstAdapterIds, &image, kDevice);
    EXPECT_FALSE(outcome.passed);
    const std::string expected = "Varnex image/device mismatch detected:\n"
                                 "    IMG Device ID = 0x1B80\n"
                                 "    Display Adapter Device ID = 0x2204\n"
                                 "    IMG Vendor ID = 0x10DE\n"
                                 "    Display Adapter Vendor ID = 0x10DE\n"
                                 "    IMG Subsystem ID = 0x1454\n"
                                 "    Display Adapter Subsystem ID = 0x1454\n"
                                 "    IMG Subsystem Vendor ID = 0x1043\n"
                                 "    Display Adapter Subsystem Vendor ID = 0x10DF\n"
                                 "Error: Varnex image does not match display adapter.\n";
    // The adapter check prints the same report to the console and to the given log, subsystem
    // vendor pair included, although here the device ID decides the mismatch.
    EXPECT_EQ(outcome.standardOutput, expected);
    EXPECT_EQ(outcome.log, expected);
}

TEST(ImgCheckTest, NoImgObjectFailsBothChecks)
{
    const CVarnexImage noImg(CVarnexStoreBuilder().Oem({1}).BuildRaw());
    for (const Check& check : {Check(CheckImgAgainstRomImageIds), Check(CheckImgAgainstAdapterIds)})
    {
        // A null image pointer and an image without an IMG object must fail the same way, with the
        // same messages.
        for (const CVarnexImage* image : {&noImg, static_cast<const CVarnexImage*>(nullptr)})
        {
            const Outcome outcome = RunCheck(check, image, kDevice);
            EXPECT_FALSE(outcome.passed);
            EXPECT_EQ(outcome.log, "Error: no IMG object detected in the Varnex image.\n"
                                   "       No image version available.\n"
                                   "Error: IMG object is not present.\n");
            // Only the final line reaches the console; the given log also gets the two lines about
            // the missing IMG object and version.
            EXPECT_EQ(outcome.standardOutput, "Error: IMG object is not present.\n");
        }
    }
}

} // namespace
