/*
 * Checks the typed Varnex objects other than PBL: the IMG identity fields, the OBD board product
 * number, the PPO power policy table, the EEN words and the BBO value. Each case builds object
 * bytes with CVarnexStoreBuilder, wraps them at offset 0 and calls the typed getters or editors.
 * It then reads the result back through the getters and through Serialize, so a change must show
 * in the stored bytes as well as in the typed view. Refused edits are checked for their console
 * message and for leaving the serialized bytes as they were.
 */
#include "varnex/VarnexTypedObjects.h"
#include "testkit/CapturedOutput.h"
#include "testkit/varnex/CapturedLog.h"
#include "testkit/varnex/VarnexStoreBuilder.h"
#include "varnex/VarnexImage.h"
#include "varnex/VarnexParity.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{

using testkit::CapturedLog;
using testkit::CVarnexStoreBuilder;

// Wraps the builder's first object, read from offset 0, in the typed class T.
template <class T> T Make(const CVarnexStoreBuilder& builder)
{
    const auto bytes = builder.ObjectBytes(0);
    return T(bytes, 0);
}

// Serializes into an empty vector from offset 0, giving the whole stored form: an 8-byte header,
// then the body.
std::vector<uint8_t> Serialized(const CVarnexImageObject& object)
{
    std::vector<uint8_t> out;
    object.Serialize(out, 0);
    return out;
}

TEST(ImgObjectTest, ReadsVersionTextIdsAndWaiver)
{
    // The arguments are the version text, then the device, vendor, subsystem and subsystem vendor
    // IDs, in that order.
    const auto img = Make<CVarnexImageImgObject>(
        CVarnexStoreBuilder().Img("1.2", 0x2204, 0x10DE, 0x1454, 0x10DF));
    EXPECT_EQ(img.GetVersionText(), "1.2");
    EXPECT_EQ(img.GetDeviceId(), 0x2204);
    EXPECT_EQ(img.GetVendorId(), 0x10DE);
    EXPECT_EQ(img.GetSubsystemId(), 0x1454);
    EXPECT_EQ(img.GetSubsystemVendorId(), 0x10DF);
    EXPECT_FALSE(img.IsIdCheckWaived());

    // All 16 characters when no zero ends the text.
    EXPECT_EQ(
        Make<CVarnexImageImgObject>(CVarnexStoreBuilder().Img("0123456789ABCDEFGH", 0, 0, 0, 0))
            .GetVersionText(),
        "0123456789ABCDEF");

    // Byte 32 of the stored object holds the waiver. Only 1 waives the ID check; 2 and 0xFF do
    // not.
    for (const auto& [waiver, waived] :
         std::vector<std::pair<uint8_t, bool>>{{1, true}, {2, false}, {0xFF, false}})
    {
        auto bytes = CVarnexStoreBuilder().Img("1", 0, 0, 0, 0).ObjectBytes(0);
        bytes[32] = waiver;
        EXPECT_EQ(CVarnexImageImgObject(bytes, 0).IsIdCheckWaived(), waived) << int{waiver};
    }

    const std::vector<uint8_t> nothing;
    // An object made from no bytes gives empty text, zero IDs and no waiver.
    const CVarnexImageImgObject empty(nothing, 0);
    EXPECT_EQ(empty.GetVersionText(), "");
    EXPECT_EQ(empty.GetDeviceId(), 0);
    EXPECT_FALSE(empty.IsIdCheckWaived());
}

TEST(TypedObjectTest, SetDataReachesWhatIsSerializedForEveryKind)
{
    // One representation: a new body written through SetData is what the
    // object reads and writes afterwards, typed fields included.
    CVarnexStoreBuilder builder;
    // One object of each kind in a fixed order, so index 1 is the OBD and index 4 the BBO used
    // further down.
    builder.Img("1.0", 1, 2, 3, 4).Obd("OLD").Ppo({}).Een({}).Bbo(1, 1, 1).Pbl(2, 1, {}, {});
    const auto raw = builder.BuildRaw();
    for (size_t i = 0; i < builder.ObjectCount(); ++i)
    {
        const auto bytes = builder.ObjectBytes(i);
        // The first three bytes are the tag, from which CreateObject picks the typed class.
        const VarnexTag tag = VarnexTag::FromBytes(bytes[0], bytes[1], bytes[2]);
        auto object = CVarnexImage::CreateObject(tag, bytes, 0);
        ASSERT_TRUE(object->HasData()) << TagToString(tag);
        // The body is the stored bytes after the 8-byte header. The value k * 7 + 3 wraps in
        // uint8_t, so k = 40 gives 283 - 256 = 27.
        std::vector<uint8_t> body(bytes.size() - 8);
        for (size_t k = 0; k < body.size(); ++k)
        {
            body[k] = static_cast<uint8_t>(k * 7 + 3);
        }
        // A body of another length could not be read back: refused.
        EXPECT_FALSE(object->SetData(std::vector<uint8_t>(body.size() - 1, 0))) << TagToString(tag);
        ASSERT_TRUE(object->SetData(body));
        const auto out = Serialized(*object);
        ASSERT_EQ(out.size(), bytes.size()) << TagToString(tag);
        // The serialized body equals what was set, byte for byte, so no typed field keeps a stale
        // copy.
        EXPECT_TRUE(std::equal(body.begin(), body.end(), out.begin() + 8)) << TagToString(tag);
    }

    auto obdBytes = builder.ObjectBytes(1);
    CVarnexImageObdObject obd(obdBytes, 0);
    auto body = obd.GetData();
    // Offset 79 of the stored object is offset 71 in the body, the first byte of the product
    // number field.
    body[79 - 8] = 'N';
    obd.SetData(body);
    EXPECT_EQ(obd.GetProductNumberField()[0], 'N');

    auto bboBytes = builder.ObjectBytes(4);
    CVarnexImageBboObject bbo(bboBytes, 0);
    auto bboBody = bbo.GetData();
    // Body byte 0 is the BBO id, which is stored at offset 8, as the last case shows.
    bboBody[0] = 0x42;
    bbo.SetData(bboBody);
    uint32_t id = 0, revision = 0, value = 0;
    bbo.GetValue(id, revision, value);
    EXPECT_EQ(id, 0x42u);
}

TEST(ObdObjectTest, SetsTheBoardProductNumber)
{
    auto obd = Make<CVarnexImageObdObject>(CVarnexStoreBuilder().Obd("699-12345-0000-A01"));
    testkit::CapturedConsole consoleOut;
    const std::string five = "ABCDE";
    // Five bytes go in, and the rest of the field is cleared to zero rather than keeping the old
    // text.
    ASSERT_TRUE(obd.SetBoardProductNumber(std::vector<uint8_t>(five.begin(), five.end()),
                                          consoleOut.console));
    const auto field = obd.GetProductNumberField();
    EXPECT_EQ(std::string(field.begin(), field.begin() + 5), "ABCDE");
    for (size_t i = 5; i < field.size(); ++i)
    {
        EXPECT_EQ(field[i], 0) << i;
    }
    // The change reaches the stored bytes at offset 79.
    const auto out = Serialized(obd);
    ASSERT_EQ(out.size(), 128u);
    EXPECT_EQ(std::string(out.begin() + 79, out.begin() + 84), "ABCDE");
    EXPECT_EQ(out[84], 0);

    // A 21-byte number is refused with an error on the console, and the serialized bytes stay as
    // they were.
    EXPECT_FALSE(obd.SetBoardProductNumber(std::vector<uint8_t>(21, 'X'), consoleOut.console));
    EXPECT_EQ(consoleOut.Take(), "Error: Invalid board product number (too big)\n");
    EXPECT_EQ(Serialized(obd), out);
}

TEST(PpoObjectTest, AddsToAFreshTableAfterAddingItsHeader)
{
    CapturedLog captured;
    // The log below shows that AddPolicy first adds a header: version 16, size 4, entry size 6, no
    // entries.
    auto ppo = Make<CVarnexImagePpoObject>(CVarnexStoreBuilder().Ppo({}, 0));
    testkit::CapturedConsole consoleOut;
    ASSERT_TRUE(ppo.AddPolicy("TGP", "limitRated", "250", consoleOut.console, &captured.log));
    consoleOut.Take();
    EXPECT_EQ(captured.text.str(), "\nAdding header.\nHeader: \n    Version: 16\n    Size: 4\n"
                                   "    Entry size: 6\n    Entry count: 0\n");
    EXPECT_EQ(ppo.GetTableVersion(), 16);
    ASSERT_EQ(ppo.GetEntries().size(), 1u);
    EXPECT_EQ(ppo.GetEntries()[0].valueMilliwatts, 250u);

    // The same pair again updates the entry.
    captured.text.str("");
    // Values are read like C integer literals, so 0x10 is 16 and 010 is 8. The same policy and
    // attribute pair overwrites its entry instead of adding one.
    ASSERT_TRUE(ppo.AddPolicy("TGP", "limitRated", "0x10", consoleOut.console, &captured.log));
    EXPECT_EQ(captured.text.str(), "Policy 'TGP' with override attribute 'limitRated' already "
                                   "exist. Updating existing entry. \n");
    ASSERT_EQ(ppo.GetEntries().size(), 1u);
    EXPECT_EQ(ppo.GetEntries()[0].valueMilliwatts, 16u);
    ASSERT_TRUE(ppo.AddPolicy("TGP", "limitRated", "010", consoleOut.console, &captured.log));
    EXPECT_EQ(ppo.GetEntries()[0].valueMilliwatts, 8u);

    // The stored bytes follow: entry 0 at offset 12.
    const auto out = Serialized(ppo);
    // Offset 11 holds the entry count. Entry 0 starts at 12 with policy code 1 (TGP), attribute
    // code 2 (limitRated) and the value's low byte, 8.
    EXPECT_EQ(out[11], 1);
    EXPECT_EQ(out[12], 1);
    EXPECT_EQ(out[13], 2);
    EXPECT_EQ(out[14], 8);

    consoleOut.Take();
    ppo.PrintPolicies(consoleOut.console, &captured.log);
    EXPECT_EQ(consoleOut.Take(),
              "\nPolicy Name: TGP    Override Attribute: limitRated    Override Value: 8mW\n");
}

TEST(PpoObjectTest, NamesItsCodesAndPrintsUnknownOnesAsInvalid)
{
    const char* const attributes[] = {"limitMin", "limitMax", "limitRated", "limitCurrent",
                                      "limitBattery"};
    // Codes 0 to 4 map to the five attribute names in both directions.
    for (uint8_t code = 0; code < 5; ++code)
    {
        EXPECT_EQ(CVarnexImagePpoObject::GetAttributeName(code), attributes[code]);
        EXPECT_EQ(CVarnexImagePpoObject::ParseAttributeName(attributes[code]), code);
    }
    // Matching is case-sensitive. A name that is not found parses to 5 for attributes and 2 for
    // policies, codes that print as INVALID below.
    EXPECT_EQ(CVarnexImagePpoObject::ParseAttributeName("LimitMin"), 5);
    EXPECT_EQ(CVarnexImagePpoObject::ParsePolicyName("TGP"), 1);
    EXPECT_EQ(CVarnexImagePpoObject::ParsePolicyName("tgp"), 2);

    // A table read from a store may hold codes the system has no name for.
    const auto ppo = Make<CVarnexImagePpoObject>(
        CVarnexStoreBuilder().Ppo({{1, 1, 100}, {2, 5, 7}, {0, 4, 3000000000u}}));
    CapturedLog captured;
    testkit::CapturedConsole consoleOut;
    ppo.PrintPolicies(consoleOut.console, &captured.log);
    const std::string lines =
        "\nPolicy Name: TGP    Override Attribute: limitMax    Override Value: 100mW\n"
        "Policy Name: INVALID    Override Attribute: INVALID    Override Value: 7mW\n"
        "Policy Name: INVALID    Override Attribute: limitBattery    Override Value: "
        "3000000000mW\n";
    EXPECT_EQ(consoleOut.Take(), lines);
    EXPECT_EQ(captured.text.str(), "Header: \n    Version: 16\n    Size: 4\n    Entry size: 6\n"
                                   "    Entry count: 3\n" +
                                       lines);
}

TEST(PpoObjectTest, RefusesBadRequestsWithTheirMessages)
{
    // Each row is one refused request with its exact console message: an unknown policy, a wrongly
    // cased attribute, limitMin, which cannot be set, trailing text after the number, and
    // 0x100000000, one past the 32-bit range.
    struct
    {
        const char* policy;
        const char* attribute;
        const char* value;
        const char* message;
    } const table[] = {
        {"PWR", "limitRated", "1", "\nError: Invalid policy name 'PWR'\n"},
        {"TGP", "limitrated", "1", "\nError: Invalid override attribute 'limitrated'\n"},
        {"TGP", "limitMin", "1", "\nError: Override attribute 'limitMin' can't be set\n"},
        {"TGP", "limitRated", "12abc", "\nError: Invalid override value '12abc'\n"},
        {"TGP", "limitRated", "0x100000000", "\nError: Invalid override value '0x100000000'\n"},
    };
    for (const auto& row : table)
    {
        CapturedLog captured;
        auto ppo = Make<CVarnexImagePpoObject>(CVarnexStoreBuilder().Ppo({}));
        // Captured before the call; a refusal must leave the serialized bytes equal to this.
        const auto before = Serialized(ppo);
        testkit::CapturedConsole consoleOut;
        EXPECT_FALSE(
            ppo.AddPolicy(row.policy, row.attribute, row.value, consoleOut.console, &captured.log));
        EXPECT_EQ(consoleOut.Take(), row.message);
        EXPECT_EQ(Serialized(ppo), before);
    }

    // A table read with 16 entries is full.
    std::vector<VarnexPolicyEntry> sixteen(16, VarnexPolicyEntry{1, 0, 5});
    // All sixteen entries use attribute 0, so TGP with limitRated is absent, and the refusal comes
    // from the full table rather than from an update.
    auto full = Make<CVarnexImagePpoObject>(CVarnexStoreBuilder().Ppo(sixteen));
    CapturedLog captured;
    testkit::CapturedConsole consoleOut;
    EXPECT_FALSE(full.AddPolicy("TGP", "limitRated", "1", consoleOut.console, &captured.log));
    EXPECT_EQ(consoleOut.Take(), "\nError: Power Policy Table is full.\n");
}

TEST(PpoObjectTest, DeletesEntriesAndReportsMissingOnes)
{
    auto ppo = Make<CVarnexImagePpoObject>(
        CVarnexStoreBuilder().Ppo({{1, 0, 100}, {1, 2, 250}, {1, 1, 300}}));
    CapturedLog captured;
    testkit::CapturedConsole consoleOut;
    // Deleting the middle entry moves the last entry down into its place.
    ASSERT_TRUE(ppo.DeletePolicy("TGP", "limitRated", consoleOut.console, &captured.log));
    const auto entries = ppo.GetEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].valueMilliwatts, 300u);
    const auto out = Serialized(ppo);
    // Bytes 24 to 29, where the third entry sat (12 + 2 * 6), are cleared after the move.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 24, out.begin() + 30), std::vector<uint8_t>(6, 0));

    consoleOut.Take();
    // The same pair is now absent and is reported as not found.
    EXPECT_FALSE(ppo.DeletePolicy("TGP", "limitRated", consoleOut.console, &captured.log));
    EXPECT_EQ(consoleOut.Take(),
              "\nError: Policy 'TGP' with override attribute 'limitRated' not found.\n");

    auto empty = Make<CVarnexImagePpoObject>(CVarnexStoreBuilder().Ppo({}));
    consoleOut.Take();
    EXPECT_FALSE(empty.DeletePolicy("TGP", "limitRated", consoleOut.console, &captured.log));
    EXPECT_EQ(consoleOut.Take(), "Error: Empty power policy override table \n");
    consoleOut.Take();
    // On an empty table, limitMax is refused as not deletable rather than as empty, so the
    // attribute is checked before the table is.
    EXPECT_FALSE(empty.DeletePolicy("TGP", "limitMax", consoleOut.console, &captured.log));
    EXPECT_EQ(consoleOut.Take(), "Error: Override attribute 'limitMax' can't be deleted\n");
}

TEST(PpoObjectTest, ACountAboveSixteenNeverWalksPastTheTable)
{
    auto bytes = CVarnexStoreBuilder().Ppo({}).ObjectBytes(0);
    // Offset 11 is the entry count; 200 is read as at most 16 entries.
    bytes[11] = 200;
    CVarnexImagePpoObject ppo(bytes, 0);
    EXPECT_EQ(ppo.GetEntries().size(), 16u);
    CapturedLog captured;
    testkit::CapturedConsole consoleOut;
    // The capped count still counts as full, so nothing is written past the table.
    EXPECT_FALSE(ppo.AddPolicy("TGP", "limitRated", "1", consoleOut.console, &captured.log));
    EXPECT_EQ(consoleOut.Take(), "\nError: Power Policy Table is full.\n");
}

TEST(EenAndBboObjectTest, KeepTheirFieldsInTheStoredBytes)
{
    auto een = Make<CVarnexImageEenObject>(CVarnexStoreBuilder().Een({}));
    auto words = een.GetWords();
    // Sets parity over all the words, passing 1 as the last argument and expecting 0 back; the
    // changed words are then stored as a whole.
    ASSERT_EQ(SetArrayParity(words.data(), static_cast<uint32_t>(words.size()), 1), 0);
    ASSERT_TRUE(een.SetWords(words));
    const auto out = Serialized(een);
    // The stored EEN is 112 bytes: an 8-byte header and a 104-byte body, whose first and last
    // bytes are checked.
    ASSERT_EQ(out.size(), 112u);
    EXPECT_EQ(out[8], 0xFE);
    EXPECT_EQ(out[111], 0xFF);

    auto bbo = Make<CVarnexImageBboObject>(CVarnexStoreBuilder().Bbo(1, 2, 3));
    // Each part is cut to its stored width: the id to one byte (0x1FF to 0xFF), the revision to
    // one byte (0x102 to 0x02) and the value to two bytes (0x12345 to 0x2345).
    ASSERT_TRUE(bbo.SetValue(0x1FF, 0x102, 0x12345));
    uint32_t id = 0, revision = 0, value = 0;
    bbo.GetValue(id, revision, value);
    EXPECT_EQ(id, 0xFFu);
    EXPECT_EQ(revision, 0x02u);
    EXPECT_EQ(value, 0x2345u);
    const auto bboOut = Serialized(bbo);
    // Stored from offset 8 as id, revision, then the value low byte first: FF 02 45 23.
    EXPECT_EQ(std::vector<uint8_t>(bboOut.begin() + 8, bboOut.begin() + 12),
              (std::vector<uint8_t>{0xFF, 0x02, 0x45, 0x23}));
}

} // namespace
