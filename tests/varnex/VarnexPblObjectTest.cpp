/*
 * Checks CVarnexImagePblObject against PBL objects that CVarnexStoreBuilder builds: the sizes and
 * capacities of versions 2.0, 2.1 and 3.0, wiping with Clear, turning dynamic page types into
 * static ones, and copying pages between two objects with TransferPages. Each case builds the
 * object bytes, wraps them at offset 0, calls one method, and compares the returned values, the
 * stored bytes and the text captured from the log and the console. Refused operations must leave
 * both objects' bytes unchanged. An unknown version must refuse every page operation.
 */
#include "varnex/VarnexPblObject.h"
#include "testkit/CapturedOutput.h"
#include "testkit/varnex/CapturedLog.h"
#include "testkit/varnex/VarnexStoreBuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace
{

using testkit::CapturedLog;
using testkit::CVarnexStoreBuilder;

// A page with retirement type t in bits 29-31.
constexpr uint64_t Page(uint64_t id, uint64_t type)
{
    // The id fills both halves, so it must stay below 1 << 29 to keep the type bits clear. For
    // example, Page(7, 1) is (7 << 32) | (1 << 29) | 7 = 0x0000000720000007.
    return (id << 32) | (type << 29) | id;
}

// Builds one PBL object with the given ECC-ON and ECC-OFF page lists and wraps its bytes from
// offset 0.
CVarnexImagePblObject MakePbl(uint8_t version, uint8_t subversion, std::vector<uint64_t> on,
                              std::vector<uint64_t> off)
{
    const auto bytes = CVarnexStoreBuilder().Pbl(version, subversion, on, off).ObjectBytes(0);
    return CVarnexImagePblObject(bytes, 0);
}

TEST(PblObjectTest, KnowsItsThreeVersions)
{
    struct
    {
        uint8_t version;
        uint8_t subversion;
        size_t capacity;
        size_t size;
    } const table[] = {{2, 0, 64, 1040}, {2, 1, 20, 336}, {3, 0, 64, 1292}};
    for (const auto& row : table)
    {
        const auto pbl =
            MakePbl(row.version, row.subversion, {Page(1, 1)}, {Page(2, 1), Page(3, 2)});
        ASSERT_TRUE(pbl.IsKnownVersion());
        EXPECT_EQ(pbl.GetSize(), row.size);
        // An argument of 1 selects the ECC-ON array and 0 the ECC-OFF array.
        const auto on = pbl.GetPageArray(1);
        const auto off = pbl.GetPageArray(0);
        ASSERT_TRUE(on && off);
        EXPECT_EQ(on->size(), row.capacity);
        EXPECT_EQ((*on)[0], Page(1, 1));
        EXPECT_EQ((*off)[1], Page(3, 2));
        EXPECT_EQ(pbl.GetCounts(), 2);
        // With no maximum ever set, each known version reports 8.
        EXPECT_EQ(pbl.GetTransferMaximum(), 8u);
    }

    // Byte 3, right after the three tag bytes, is the major version, and byte 4 is the minor.
    // Setting byte 3 alone gives a major version that no known layout has.
    auto bytes = CVarnexStoreBuilder().Generic("PBL", std::vector<uint8_t>(40, 1)).ObjectBytes(0);
    bytes[3] = 4; // version 4.0
    const CVarnexImagePblObject unknown(bytes, 0);
    // The bytes are still held, but no page array or count is given out for them.
    EXPECT_TRUE(unknown.HasData());
    EXPECT_FALSE(unknown.IsKnownVersion());
    EXPECT_FALSE(unknown.GetPageArray(1));
    EXPECT_FALSE(unknown.GetCounts());
}

TEST(PblObjectTest, ClearWipesBothArraysAndTheCount)
{
    CLog* log = GetLog();
    std::ostringstream text;
    // Clear writes to the process log, so its lines go into text for as long as sink lives.
    CScopedLogSink sink(log, &text, 0, 10);
    auto pbl =
        MakePbl(2, 0, {Page(1, 1), Page(2, 1), Page(3, 1)}, {Page(4, 1), Page(5, 1), Page(6, 1)});
    // Clear prints the version and count, then empties the ECC-ON array before the ECC-OFF one;
    // each message names the 64-slot capacity and the three records wiped.
    pbl.Clear();
    EXPECT_EQ(text.str(), "PBL Version: 02.00\nblacklisted-page counts = 03\n"
                          "Clear all blacklisted-pages (64) of ECC-ON.\n"
                          "Wiped out 03 of blacklisted-page records of ECC-ON.\n"
                          "Clear all blacklisted-pages (64) of ECC-OFF.\n"
                          "Wiped out 03 of blacklisted-page records of ECC-OFF.\n");
    // Every body byte ends as zero, including the count, which GetCounts confirms.
    EXPECT_EQ(pbl.GetData(), std::vector<uint8_t>(1032, 0));
    EXPECT_EQ(pbl.GetCounts(), 0);
}

TEST(PblObjectTest, ConvertsDynamicPagesKeepingTheOtherBits)
{
    // Type 2 with every upper id bit set, and type 4 with every bit below the type field set, show
    // that only bits 29-31 change.
    const uint64_t dynamic2 = 0xFFFFFFFF00000000ull | (2ull << 29) | 0x1234;
    const uint64_t dynamic4 = (4ull << 29) | 0x1FFFFFFF;
    auto pbl =
        MakePbl(2, 1, {dynamic2, dynamic4, Page(9, 3)}, {Page(1, 2), Page(2, 4), Page(3, 1)});
    CapturedLog captured;
    testkit::CapturedConsole shown;
    // The console gets a single warning line. The checks below show that type 2 becomes 1 and type
    // 4 becomes 3, while type 3 and all other bits stay.
    ASSERT_TRUE(pbl.ConvertDynamicPages(shown.console, &captured.log));
    EXPECT_EQ(shown.out.str(),
              "PBL: WARNING: The backup image contains 2 dynamic pages that have been converted "
              "into statically retired pages\n");
    const auto on = *pbl.GetPageArray(1);
    EXPECT_EQ(on[0], 0xFFFFFFFF00000000ull | (1ull << 29) | 0x1234);
    EXPECT_EQ(on[1], (3ull << 29) | 0x1FFFFFFF);
    EXPECT_EQ(on[2], Page(9, 3));
}

TEST(PblObjectTest, TransfersPagesAndCountsTheOnesWithoutRoom)
{
    // The destination (backup) is full in both arrays except one slot; the
    // source holds one dynamic and one static page absent from the
    // destination, and one page the destination already has.
    std::vector<uint64_t> held;
    // Nineteen static pages, ids 100 to 118, leave one of the 20 slots that a 2.1 array has.
    for (uint64_t i = 0; i < 19; ++i)
    {
        held.push_back(Page(100 + i, 1));
    }
    // The same list fills both arrays, so each has exactly one free slot.
    auto backup = MakePbl(2, 1, held, held);
    // In each array, page 100 is already held by the destination, page 7 is type 2 and page 8 is
    // type 3.
    const auto primary = MakePbl(2, 1, {Page(100, 1), Page(7, 2), Page(8, 3)},
                                 {Page(100, 1), Page(7, 2), Page(8, 3)});
    // Kept so the source bytes can be compared after the transfer.
    const auto primaryBytes = primary.GetBytes();

    CapturedLog captured;
    uint32_t notTransferred = 0;
    testkit::CapturedConsole shown;
    ASSERT_TRUE(backup.TransferPages(primary, 0, notTransferred, shown.console, &captured.log));
    // Per array: the dynamic page takes the last slot, the static page finds
    // none and is counted as not transferred.
    EXPECT_EQ(notTransferred, 2u);
    // The dynamic page lands in slot 19 converted to type 1: Page(7, 2) arrives as Page(7, 1).
    EXPECT_EQ((*backup.GetPageArray(1))[19], Page(7, 1));
    EXPECT_EQ((*backup.GetPageArray(0))[19], Page(7, 1));
    // The count rises from 19 to 20 once, not once per array.
    EXPECT_EQ(backup.GetCounts(), 20);
    // The logged page 0x0000006420000064 is Page(100, 1), since 100 is 0x64.
    EXPECT_NE(captured.text.str().find("page 0x0000006420000064 already present in IB, skip to "
                                       "transfer this page to IB.\n"),
              std::string::npos);
    // Of the two pages absent from the destination, only the dynamic one found a slot, hence 1 out
    // of 2.
    EXPECT_NE(captured.text.str().find("PBL: 1 out of 2 pages transferred\n"), std::string::npos);
    // The source never changes.
    EXPECT_EQ(primary.GetBytes(), primaryBytes);
}

TEST(PblObjectTest, RefusedTransfersLeaveTheDestinationUnchanged)
{
    // Nine dynamic pages, one more than the default maximum of 8.
    std::vector<uint64_t> nine;
    for (uint64_t i = 0; i < 9; ++i)
    {
        nine.push_back(Page(i + 1, 2));
    }
    // Each row pairs a destination and a source that the transfer must refuse, with the log line
    // it must write. The cases are: the major versions differ; nine pages arrive against the
    // maximum of 8; one page in ECC-ON meets none in ECC-OFF.
    struct
    {
        const char* name;
        CVarnexImagePblObject destination;
        CVarnexImagePblObject source;
        uint32_t maximum;
        const char* message;
    } table[] = {
        {"major versions differ", MakePbl(2, 0, {}, {}), MakePbl(3, 0, {Page(1, 2)}, {Page(1, 2)}),
         0, "PBL: Version mismatch. Unable to transfer pages\n"},
        {"more than the maximum", MakePbl(2, 0, {}, {}), MakePbl(2, 0, nine, nine), 0,
         "PBL: Transferred pages greater than max allowed transferred pages.\n"},
        {"arrays disagree", MakePbl(2, 0, {Page(5, 2)}, {}), MakePbl(2, 0, {}, {}), 0,
         "PBL: Number of transferred pages differs between of EccOn arrays and EccOff arrays "
         "(1 != 0).\n"},
    };
    for (auto& row : table)
    {
        CapturedLog captured;
        // Taken before the call to show that a refusal writes nothing into the destination.
        const auto before = row.destination.GetBytes();
        uint32_t notTransferred = 0;
        testkit::CapturedConsole shown;
        EXPECT_FALSE(row.destination.TransferPages(row.source, row.maximum, notTransferred,
                                                   shown.console, &captured.log))
            << row.name;
        EXPECT_NE(captured.text.str().find(row.message), std::string::npos)
            << row.name << ": " << captured.text.str();
        EXPECT_EQ(row.destination.GetBytes(), before) << row.name;
    }

    // A higher maximum lets the nine through, and 0 later keeps it.
    auto destination = MakePbl(2, 0, {}, {});
    const auto source = MakePbl(2, 0, nine, nine);
    CapturedLog captured;
    uint32_t notTransferred = 0;
    testkit::CapturedConsole shown;
    // Passing 9 raises the maximum, and GetTransferMaximum reports 9 afterwards.
    EXPECT_TRUE(destination.TransferPages(source, 9, notTransferred, shown.console, &captured.log));
    EXPECT_EQ(destination.GetCounts(), 9);
    EXPECT_EQ(destination.GetTransferMaximum(), 9u);

    // 2.0 and 2.1 share a major version: the transfer proceeds.
    auto narrow = MakePbl(2, 1, {}, {});
    // A 2.0 source goes into a 2.1 destination, and the dynamic page arrives converted to type 1.
    EXPECT_TRUE(narrow.TransferPages(MakePbl(2, 0, {Page(1, 2)}, {Page(1, 2)}), 0, notTransferred,
                                     shown.console, &captured.log));
    EXPECT_EQ((*narrow.GetPageArray(1))[0], Page(1, 1));
}

TEST(PblObjectTest, ADynamicPageAlreadyPresentStillCountsAsNotTransferred)
{
    // The destination holds page 7 as static in both arrays; the source holds the same page 7 as
    // dynamic in both.
    const auto destinationBytes =
        CVarnexStoreBuilder().Pbl(2, 0, {Page(7, 1)}, {Page(7, 1)}).ObjectBytes(0);
    CVarnexImagePblObject destination(destinationBytes, 0);
    const auto sourceBytes =
        CVarnexStoreBuilder().Pbl(2, 0, {Page(7, 2)}, {Page(7, 2)}).ObjectBytes(0);
    const CVarnexImagePblObject source(sourceBytes, 0);

    CapturedLog captured;
    testkit::CapturedConsole shown;
    uint32_t notTransferred = 0;
    ASSERT_TRUE(destination.TransferPages(source, 0, notTransferred, shown.console, &captured.log));
    // Converted, the source page equals the destination's Page(7, 1). It is skipped in each array,
    // which gives 2.
    EXPECT_EQ(notTransferred, 2u);
    const std::string text = captured.text.str();
    EXPECT_NE(text.find("page 0x0000000720000007 already present in IB, skip to transfer this "
                        "page to IB.\n"),
              std::string::npos)
        << text;
    // In each array one page was a candidate and none was written.
    EXPECT_NE(text.find("PBL: 0 out of 1 pages transferred\n"), std::string::npos) << text;
    // Slot 1 stays empty and the count stays 1, so no duplicate is added.
    EXPECT_EQ((*destination.GetPageArray(1))[1], 0u);
    EXPECT_EQ(destination.GetCounts(), 1);
}

TEST(PblObjectTest, AnUnknownVersionRefusesEveryPageOperation)
{
    // A known-version object beside this one serves as the other side of MovePages and
    // TransferPages.
    auto bytes = CVarnexStoreBuilder().Generic("PBL", std::vector<uint8_t>(40, 1)).ObjectBytes(0);
    bytes[3] = 4; // version 4.0
    CVarnexImagePblObject unknown(bytes, 0);
    const auto known = CVarnexStoreBuilder().Pbl(2, 0, {Page(1, 2)}, {}).ObjectBytes(0);
    CVarnexImagePblObject other(known, 0);
    uint32_t notTransferred = 0;
    uint32_t transferred = 0;
    testkit::CapturedConsole shown;

    // Each row is one page operation on the unknown-version object, paired with the exact text its
    // log must get. In MovePages and TransferPages the unknown object is the source, so the
    // refusal must come before anything is written into other.
    struct
    {
        const char* name;
        std::function<bool(CLog*)> operation;
        const char* message;
    } const table[] = {
        {"ClearPages", [&](CLog* log) { return unknown.ClearPages(1, log); },
         "PBL:  Page array null\n"},
        {"ConvertDynamicPages",
         [&](CLog* log) { return unknown.ConvertDynamicPages(shown.console, log); },
         "PBL:  Page array null\n"},
        {"MovePages",
         [&](CLog* log)
         { return other.MovePages(unknown, 1, notTransferred, transferred, shown.console, log); },
         "PBL:  Page array null\n"},
        {"TransferPages",
         [&](CLog* log)
         { return other.TransferPages(unknown, 0, notTransferred, shown.console, log); },
         "PBL: Version mismatch. Unable to transfer pages\n"},
    };
    for (const auto& row : table)
    {
        CapturedLog captured;
        EXPECT_FALSE(row.operation(&captured.log)) << row.name;
        EXPECT_EQ(captured.text.str(), row.message) << row.name;
    }
    // Neither object changed through any of the four refusals.
    EXPECT_EQ(unknown.GetBytes(), bytes);
    EXPECT_EQ(other.GetBytes(), known);

    // A same-major version that is not one of the three known layouts.
    auto bytes22 = bytes;
    // Version 2.2 shares major version 2 with the destination. It passes the mismatch check but
    // fails as a layout that is not supported.
    bytes22[3] = 2, bytes22[4] = 2;
    const CVarnexImagePblObject unknown22(bytes22, 0);
    CapturedLog captured;
    EXPECT_FALSE(other.TransferPages(unknown22, 0, notTransferred, shown.console, &captured.log));
    EXPECT_EQ(captured.text.str(), "PBL: Version not supported.  Unable to transfer pages\n");

    // Clear reports on the process logger at level 4 and changes nothing.
    std::ostringstream processLog;
    {
        CScopedLogSink sink(GetLog(), &processLog, LogTier::Console, LogTier::Console);
        unknown.Clear();
    }
    // Clear returns nothing, so this message and the unchanged bytes are the only signs that it
    // refused.
    EXPECT_EQ(processLog.str(), "PBL: Unknown version or subversion\n");
    EXPECT_EQ(unknown.GetBytes(), bytes);
}

} // namespace
