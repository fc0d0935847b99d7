// An adapter opened for Varnex work (its EEPROM, its firmware and its store),
// an image whose Varnex block is rebuilt from two payloads and programmed, and
// the board data of the adapter's store shown, on the simulated machine; with
// romout the image goes to the file instead of the adapter.

#include "AdapterAndPackageStores.h"
#include "FakeEEPROM.h"
#include "FakeLoader.h"
#include "FirmwareImages.h"
#include "FlasherMachine.h"
#include "WatchingRecords.h"
#include "core/CrossPlatform.h"
#include "core/Log.h"
#include "hw/catalogue/AdapterCatalogue.h"
#include "image/ROMMeldVarnexFlashImpl.h"
#include "testkit/CapturedOutput.h"
#include "testkit/ErrorOf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using testkit::ErrorOf;

namespace
{
// Object types under which the rebuilt image holds the main Varnex payload and its backup copy.
// ObjectBytes reads each one back by its value.
constexpr uint16_t kVarnexImageObject = 0x4952;  // "IR"
constexpr uint16_t kVarnexBackupObject = 0x4942; // "IB"
// The standard SPI flash read opcode. Counting it on the simulated chip tells whether the part was
// read.
constexpr uint8_t kReadCommand = 0x03;

// What the process log and the engine's console receive while it lives: the
// Varnex operations log to the process log, not to the rig's own, and print
// on the console of the user interface the engine was given.
// The log's lines of levels 4 and 5 are the ones that reach the console.
struct ProcessOutput
{
    // Console capture starts here and, like both log sinks, lasts as long as the object. A test
    // that creates the object after some steps sees only the output that follows them.
    explicit ProcessOutput(CFlasherMachine& rig) : console(rig.uiConsole.Out()) {}
    std::string Logged() const { return logged.str(); }
    std::string LoggedForConsole() const { return loggedForConsole.str(); }
    std::string Shown() const { return console.Text(); }

    std::ostringstream logged;
    std::ostringstream loggedForConsole;
    CScopedLogSink sink{GetLog(), &logged, LogTier::Lowest, LogTier::Highest};
    CScopedLogSink consoleSink{GetLog(), &loggedForConsole, LogTier::Console, LogTier::Highest};
    testkit::CCapturedOutput console;
};

// What GetAdapterImages hands back: its status, left at -1 until the call, and the three
// references it fills, any of which may be empty.
struct AdapterImages
{
    int32_t status = -1;
    CRefPtr<IEEPROM> eeprom;
    CRefPtr<IROMImage> image;
    CRefPtr<CVarnexImage> store;
};

// The images are taken by value so that a caller can preset all three outputs and check which ones
// the call replaces, clears or keeps. Each call gets a fresh adapter database.
AdapterImages OpenImages(CFlasherMachine& rig, AdapterImages images = {})
{
    CRefPtr<IDisplayAdapter> adapter = rig.Adapter(0);
    images.status = rig.flasher->GetAdapterImages(CreateDisplayAdapterDatabase(), adapter, nullptr,
                                                  images.eeprom, images.image, images.store, true);
    return images;
}

std::vector<uint8_t> ImageBytes(IROMImage& image)
{
    // With offset mode off, the buffer and loaded size cover the whole image, so the bytes compare
    // one to one with the chip's.
    COffsetModeScope off(&image, false);
    const uint8_t* bytes = IROMImage::ReadOnlyBuffer(&image);
    return {bytes, bytes + image.GetLoadedSize()};
}

std::vector<uint8_t> FileBytes(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> ObjectBytes(IROMImage& image, uint16_t type)
{
    // With offset mode on, the object's start and length are both looked up by type, and exactly
    // that many bytes are read from its start.
    COffsetModeScope on(&image, true);
    std::vector<uint8_t> bytes(image.GetNBSIObjectLength(type));
    image.ReadBlock(bytes.data(), image.FindNBSIObject(type), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

std::string Serial(CVarnexImage& store)
{
    // The board serial is the 16-byte field at bytes 28 to 43 of the OBD object's data, cut at its
    // first zero byte. With no zero byte, all 16 bytes are kept.
    const std::vector<uint8_t> body = store.FindObject(VarnexTag("OBD"))->GetData();
    const std::string field(body.begin() + 28, body.begin() + 44);
    return field.substr(0, field.find('\0'));
}

std::vector<uint8_t> SerialChanged(CFlasherMachine& rig, CVarnexImage& store,
                                   const std::string& serial)
{
    CsvSettings settings;
    // The serial goes in as one CSV line, name then value, and UpdateOBDFields applies it to the
    // store. The store is then serialized in file-system form, which is the payload the build
    // calls take as the main store.
    EXPECT_TRUE(settings.ParseCsvLine(("BoardSerialNumber," + serial).c_str(), &rig.log));
    EXPECT_EQ(rig.flasher->UpdateOBDFields(&store, settings, &rig.log), 0);
    return store.Serialize(CVarnexImage::kSerializeFileSystem, rig.uiConsole, &rig.log);
}
} // namespace

TEST(FlasherAdapterImages, ReadsTheFirmwareAndItsStoreFromTheEEPROM)
{
    const std::vector<uint8_t> firmware = AdapterFirmware();
    CFlasherMachine rig({{0x0800, 8, firmware}});
    ProcessOutput process(rig);
    // Opening reads the whole part into the image and finds the store in it. The log must show the
    // read starting before its completion, and the console must show its progress line.
    AdapterImages opened = OpenImages(rig);
    ASSERT_EQ(opened.status, 0);
    ASSERT_TRUE(opened.eeprom);
    EXPECT_EQ(ImageBytes(*opened.image), rig.ChipBytes(0)) << "the whole part is read";
    ASSERT_TRUE(opened.store);
    EXPECT_EQ(Serial(*opened.store), "SN-ADAPTER-42");
    const std::string logged = process.Logged();
    EXPECT_NE(logged.find("Action: Get the specific images from display adapter.\n"),
              std::string::npos);
    EXPECT_LT(logged.find("Reading VBIOS image from EEPROM\n"),
              logged.find("Read VBIOS completed.\n"));
    EXPECT_NE(process.Shown().find("Reading VBIOS image from EEPROM..."), std::string::npos);

    // Firmware without a Varnex block opens as well, with no store.
    CFlasherMachine plain({{0x0800, 8, MakeFirmware()}});
    // Firmware without a Varnex block still opens with status 0, giving an image and no store.
    AdapterImages bare = OpenImages(plain);
    EXPECT_EQ(bare.status, 0);
    EXPECT_TRUE(bare.image);
    EXPECT_FALSE(bare.store);
}

TEST(FlasherAdapterImages, AnUnfinishedUpdatesSavedContentStandsInForTheHalfWrittenPart)
{
    // The stopped update erased the part; the record holds what it was.
    CFlasherMachine rig({{0x0800, 8, {}}});
    ProcessOutput process(rig);
    CRefPtr<CWatchingRecords> records(new CWatchingRecords);
    const std::vector<uint8_t> saved = AdapterFirmware();
    // The record's pending content must be used in place of the part's own bytes. The rig starts
    // with an empty firmware.
    records->pending = saved;
    // A write whose target differs from the firmware in every block.
    records->target = std::vector<uint8_t>(saved.size(), 0x00);
    // The records are installed only around the open and removed straight after it.
    rig.flasher->SetUpdateRecords(records.get());
    AdapterImages opened = OpenImages(rig);
    rig.flasher->SetUpdateRecords(nullptr);

    ASSERT_EQ(opened.status, 0);
    std::vector<uint8_t> expected = saved;
    // If the saved firmware is shorter than the part, the image must be that firmware followed by
    // 0xFF up to the part's size.
    expected.resize(rig.Chip(0).SizeInBytes(), 0xFF);
    EXPECT_EQ(ImageBytes(*opened.image), expected) << "the saved content, in the part's size";
    ASSERT_TRUE(opened.store);
    EXPECT_EQ(Serial(*opened.store), "SN-ADAPTER-42");
    EXPECT_NE(process.Logged().find("Taking the board's data from the content saved by an "
                                    "unfinished update.\n"),
              std::string::npos);
    EXPECT_TRUE(records->begun.empty()) << "reading writes no record";
}

TEST(FlasherAdapterImages, RomInReplacesTheEEPROMReadButStillOpensThePart)
{
    // This rig only lends its folder for the input file. The file's store is PackageStore, whose
    // serial is empty, rather than the part's own store.
    CFlasherMachine probe({{0x0800, 8, AdapterFirmware()}});
    const std::vector<uint8_t> file =
        WithVarnexBlock(MakeFirmware({.version = 0x86041C00}), PackageStore());
    const std::string path = probe.folder.WriteBytes("in.rom", file);
    {
        CFlasherMachine rig({{0x0800, 8, AdapterFirmware()}}, {"romin=" + path});
        ProcessOutput process(rig);
        // Clearing the history first makes the read-command count cover only the open.
        rig.Chip(0).ClearHistory();
        AdapterImages opened = OpenImages(rig);
        ASSERT_EQ(opened.status, 0);
        EXPECT_TRUE(opened.eeprom);
        EXPECT_EQ(ImageBytes(*opened.image), file);
        EXPECT_EQ(rig.Chip(0).CommandCount(kReadCommand), 0u) << "nothing read from the part";
        ASSERT_TRUE(opened.store);
        EXPECT_EQ(Serial(*opened.store), "");
        EXPECT_NE(process.Logged().find("Reading VBIOS image from input image\n"),
                  std::string::npos);
    }
    {
        // A part reached through the microcontroller gets its microcode loader
        // all the same.
        CFlasherMachine rig({{0x0900, 9, AdapterFirmware()}}, {"romin=" + path});
        EngineSettings secure = MachineSettings();
        secure.noKestrix = false;
        // The flasher is rebuilt with noKestrix false, and the open on this adapter is then
        // expected to give a secure EEPROM.
        rig.flasher = new CFlasherImpl(secure);
        CRefPtr<CFakeLoader> loader(new CFakeLoader);
        std::vector<MicrocodeLoaderRequest> requests;
        // The factory records each request and hands out the fake loader. One detailed request is
        // expected, for the driver behind the EEPROM's session.
        rig.flasher->SetMicrocodeLoaderFactory(RecordingLoaderFactory(*loader, requests));
        rig.Chip(0).ClearHistory();
        AdapterImages opened = OpenImages(rig);
        ASSERT_EQ(opened.status, 0);
        ASSERT_TRUE(opened.eeprom && opened.eeprom->IsSecure());
        ASSERT_EQ(requests.size(), 1u);
        // The loader serves the driver the adapter's session guards.
        IAdapterSession* session = SessionGuarding(opened.eeprom.get());
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(requests[0].eeprom.get(), session->Driver().get());
        EXPECT_TRUE(requests[0].detailed);
        // The loader and that driver are installed as the platform's flash loader and flash
        // EEPROM, even though the image came from the file and the part was never read.
        EXPECT_EQ(GetCrossPlatform()->GetFlashLoader(),
                  static_cast<IReferenceCount*>(loader.get()));
        EXPECT_EQ(GetCrossPlatform()->GetFlashEEPROM().get(),
                  static_cast<IReferenceCount*>(session->Driver().get()));
        EXPECT_EQ(ImageBytes(*opened.image), file);
        EXPECT_EQ(rig.Chip(0).CommandCount(kReadCommand), 0u);
    }
    {
        const std::string missing = (probe.folder / "missing.rom").string();
        // A romin path that does not exist makes the open throw, with the path in the message.
        CFlasherMachine rig({{0x0800, 8, AdapterFirmware()}}, {"romin=" + missing});
        EXPECT_EQ(ErrorOf([&] { OpenImages(rig); }), "Cannot open file: " + missing);
    }
}

TEST(FlasherAdapterImages, AnUnsupportedPartFailsWithTheDriverBackAndTheOutputsKept)
{
    CFlasherMachine rig({{0x0800, 8, AdapterFirmware(), "EF/3013", 0}});
    ProcessOutput process(rig);
    AdapterImages before;
    // Outputs are preset before the failing open, which must clear the EEPROM but keep the very
    // image and store objects it was given. The display driver must also be bound and enabled
    // again afterwards.
    before.eeprom = new CFakeEEPROM(256, 4, true);
    before.image = ImageOf(MakeFirmware());
    before.store = new CVarnexImage(BoardStore());
    const AdapterImages after = OpenImages(rig, before);
    EXPECT_EQ(after.status, 16);
    EXPECT_FALSE(after.eeprom);
    EXPECT_EQ(after.image.get(), before.image.get());
    EXPECT_EQ(after.store.get(), before.store.get());
    EXPECT_NE(process.Logged().find("Unsupported EEPROM Type. Can't proceed.\n"),
              std::string::npos);
    EXPECT_TRUE(rig.DriverBound(0));
    EXPECT_FALSE(GetCrossPlatform()->IsDisplayDriverDisabled());

    // Showing the board data stops at the same place.
    EXPECT_EQ(
        rig.flasher->DisplayVarnexOBD(rig.Adapter(0), CreateDisplayAdapterDatabase(), &rig.log),
        16);
    // DisplayVarnexOBD returns the same 16, and its completion message is never shown.
    EXPECT_EQ(process.Shown().find("Display Varnex OBD information completed."), std::string::npos);
}

TEST(FlasherSuperImage, ProgramsTheRebuiltBlockAndKeepsItsSizeAndBackupAfterwards)
{
    CFlasherMachine rig({{0x0800, 8, AdapterFirmware()}});
    ProcessOutput process(rig);
    AdapterImages opened = OpenImages(rig);
    ASSERT_EQ(opened.status, 0);
    // The version string is taken before the build so the rebuilt image can be checked to keep it.
    const std::string version = opened.image->GetVersionString(1);
    std::vector<uint8_t> main = SerialChanged(rig, *opened.store, "SN-REBUILT");
    std::vector<uint8_t> backup = BoardStore();
    // A copy is kept because the build can change the vectors it is given, as the second build
    // does when it pads its main payload.
    const std::vector<uint8_t> backupGiven = backup;
    ASSERT_TRUE(rig.flasher->BuildAndFlashSuperImage(rig.Adapter(0), opened.eeprom, opened.image,
                                                     main, backup, true, &rig.log, nullptr));
    // The chip is read back as an image. The main object must equal the payload and the backup
    // object the given backup. The store read from each gives the new serial and the original one,
    // respectively.
    CRefPtr<IROMImage> written = ImageOf(rig.ChipBytes(0));
    EXPECT_EQ(written->GetVersionString(1), version);
    const std::vector<uint8_t> store = ObjectBytes(*written, kVarnexImageObject);
    EXPECT_EQ(store, main);
    EXPECT_EQ(ObjectBytes(*written, kVarnexBackupObject), backupGiven);
    EXPECT_EQ(Serial(*ReadVarnexStore(written.get(), false)), "SN-REBUILT");
    EXPECT_EQ(Serial(*ReadVarnexStore(written.get(), true)), "SN-ADAPTER-42");
    EXPECT_NE(process.Shown().find("Update successful."), std::string::npos);

    // A smaller store without a backup payload: padded with 0xFF to the
    // block's object, whose backup copy stays as it was.
    AdapterImages again = OpenImages(rig);
    ASSERT_EQ(again.status, 0);
    // A store with a single image entry, smaller than the first main payload. Built with no backup
    // payload, it is padded with 0xFF in place to the existing object's size, and the backup
    // object keeps what the first build wrote.
    std::vector<uint8_t> small = testkit::CVarnexStoreBuilder()
                                     .Img("G001.0003", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
                                     .BuildRaw();
    const size_t smallSize = small.size();
    ASSERT_LT(smallSize, store.size());
    std::vector<uint8_t> none;
    ASSERT_TRUE(rig.flasher->BuildAndFlashSuperImage(rig.Adapter(0), again.eeprom, again.image,
                                                     small, none, false, &rig.log, nullptr));
    ASSERT_EQ(small.size(), store.size()) << "the caller's payload is padded in place";
    EXPECT_TRUE(std::all_of(small.begin() + static_cast<std::ptrdiff_t>(smallSize), small.end(),
                            [](uint8_t b) { return b == 0xFF; }));
    CRefPtr<IROMImage> rewritten = ImageOf(rig.ChipBytes(0));
    EXPECT_EQ(ObjectBytes(*rewritten, kVarnexImageObject), small);
    EXPECT_EQ(ObjectBytes(*rewritten, kVarnexBackupObject), backupGiven);
}

TEST(FlasherSuperImage, AnImageWithoutAChainFailsBeforeAnythingIsWritten)
{
    CFlasherMachine rig({{0x0800, 8, AdapterFirmware()}});
    rig.Chip(0).ClearHistory();
    // Zero bytes carry no chain, so the build throws before it touches anything. The image bytes
    // are unchanged, and no program or erase reached the chip.
    const std::vector<uint8_t> noChain(0x1000, 0x00);
    CRefPtr<IROMImage> image = ImageOf(noChain);
    std::vector<uint8_t> main = BoardStore();
    std::vector<uint8_t> backup;
    EXPECT_EQ(ErrorOf(
                  [&]
                  {
                      rig.flasher->BuildAndFlashSuperImage(rig.Adapter(0), rig.OpenEEPROM(0), image,
                                                           main, backup, false, &rig.log, nullptr);
                  }),
              "PCI Block corrupted 1.OffsetMode is true");
    EXPECT_EQ(ImageBytes(*image), noChain);
    EXPECT_TRUE(rig.Chip(0).Programs().empty());
    EXPECT_TRUE(rig.Chip(0).Erases().empty());
}

TEST(FlasherSuperImage, RomOutTakesTheRebuiltImageInsteadOfTheAdapter)
{
    CFlasherMachine probe({{0x0800, 8, AdapterFirmware()}});
    // The probe rig only supplies a folder path; the second rig writes the file.
    const std::filesystem::path path = probe.folder / "out.rom";
    CFlasherMachine rig({{0x0800, 8, AdapterFirmware()}}, {"romout=" + path.string()});
    AdapterImages opened = OpenImages(rig);
    ASSERT_EQ(opened.status, 0);
    const std::vector<uint8_t> chip = rig.ChipBytes(0);
    std::vector<uint8_t> main = SerialChanged(rig, *opened.store, "SN-TO-FILE");
    std::vector<uint8_t> backup;
    // Cleared so that Programs() covers only the build.
    rig.Chip(0).ClearHistory();
    ASSERT_TRUE(rig.flasher->BuildAndFlashSuperImage(rig.Adapter(0), opened.eeprom, opened.image,
                                                     main, backup, false, &rig.log, nullptr));
    // The file holds the rebuilt image with the new serial, while the chip's bytes and program
    // history are untouched.
    EXPECT_EQ(FileBytes(path), ImageBytes(*opened.image));
    EXPECT_EQ(Serial(*ReadVarnexStore(ImageOf(FileBytes(path)).get(), false)), "SN-TO-FILE");
    EXPECT_EQ(rig.ChipBytes(0), chip);
    EXPECT_TRUE(rig.Chip(0).Programs().empty());
}

TEST(FlasherVarnexObd, ShowsTheAdapterBoardDataOnTheConsoleAndInTheLog)
{
    CFlasherMachine rig({{0x0800, 8, AdapterFirmware()}});
    ProcessOutput process(rig);
    EXPECT_EQ(
        rig.flasher->DisplayVarnexOBD(rig.Adapter(0), CreateDisplayAdapterDatabase(), &rig.log), 0);
    // The fields go to the log at the level that reaches the console, each
    // as its text without the zero bytes that fill the field, a byte that is
    // not printable text (the memory maker's number) written as \xHH.
    EXPECT_EQ(process.LoggedForConsole(), "BoardBuildDate : 0134D7B1\n"
                                          "MarketingName : Board Of The Adapter\n"
                                          "BoardSerialNumber : SN-ADAPTER-42\n"
                                          "MemoryManufacturer : \\x03\n"
                                          "MemoryPartID : \n"
                                          "MemoryDateCode : \n"
                                          "BoardProductPartNumber : 900-10800-0000-A01\n"
                                          "BoardRevision : A01\n"
                                          "BoardType : \n"
                                          "Board699PartNumber : \n");
    const std::string shown = process.Shown();
    EXPECT_NE(shown.find("Reading VBIOS image for displaying OBD information...."),
              std::string::npos);
    EXPECT_NE(shown.find("Display Varnex OBD information completed."), std::string::npos);
    // The progress and completion lines go to the engine's console, while the action line is found
    // in the rig's own log.
    EXPECT_NE(rig.Logged().find("Action: Display Varnex OBD information \n"), std::string::npos);

    // Firmware without a store, or with a damaged one, says so and still
    // completes.
    struct Case
    {
        const char* name;
        std::vector<uint8_t> firmware;
        const char* shown;
    };
    // A missing store, and a store whose size field is overwritten with 0x7FFF, each print their
    // message and still return 0 with the completion line.
    const Case cases[] = {
        {"no store", MakeFirmware(), "Varnex image is not present\n"},
        {"damaged store",
         WithVarnexBlock(MakeFirmware(), testkit::CVarnexStoreBuilder()
                                             .Img("G001.0001", 0x0800, 0x7E2B, 0x0001, 0x7E2B, true)
                                             .WithSizeField(0x7FFF)
                                             .BuildRaw()),
         "Invalid Varnex image\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFlasherMachine other({{0x0800, 8, c.firmware}});
        ProcessOutput otherProcess(other);
        EXPECT_EQ(other.flasher->DisplayVarnexOBD(other.Adapter(0), CreateDisplayAdapterDatabase(),
                                                  &other.log),
                  0);
        EXPECT_NE(otherProcess.Shown().find(c.shown), std::string::npos) << otherProcess.Shown();
        EXPECT_NE(otherProcess.Shown().find("Display Varnex OBD information completed."),
                  std::string::npos);
    }
}

TEST(FlasherWriteVarnexImage, ProgramsTheBuiltImageWithProgressOnlyWhenVerbose)
{
    struct Case
    {
        const char* name;
        int32_t modeFlags;
        bool progressShown;
    };
    // Mode flag 1 shows the verify progress and 0 hides it. In both cases the chip ends up with
    // the new serial.
    const Case cases[] = {{"verbose", 1, true}, {"quiet", 0, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFlasherMachine rig({{0x0800, 8, AdapterFirmware()}});
        rig.flasher->SetModeFlags(c.modeFlags);
        AdapterImages opened = OpenImages(rig);
        ASSERT_EQ(opened.status, 0);
        std::vector<uint8_t> main = SerialChanged(rig, *opened.store, "SN-WRITTEN");
        std::vector<uint8_t> backup;
        ASSERT_EQ(rig.flasher->BuildVarnexBlocks(opened.image, main, backup, false, &rig.log), 0);
        // The capture starts only after the blocks are rebuilt into the image, so it holds only
        // what WriteVarnexImage printed.
        ProcessOutput process(rig);
        EXPECT_TRUE(rig.flasher->WriteVarnexImage(rig.Adapter(0), opened.eeprom, opened.image,
                                                  nullptr, &rig.log));
        EXPECT_EQ(Serial(*ReadVarnexStore(ImageOf(rig.ChipBytes(0)).get(), false)), "SN-WRITTEN");
        EXPECT_EQ(process.Shown().find("Verifying update...") != std::string::npos, c.progressShown)
            << process.Shown();
    }
}

TEST(FlasherVarnexObjects, RomOutTakesTheImageInsteadOfTheAdapter)
{
    CFlasherMachine probe({{0x0800, 8, AdapterFirmware()}});
    const std::string path = (probe.folder / "out.rom").string();
    CFlasherMachine rig({{0x0800, 8, AdapterFirmware()}}, {"romout=" + path});
    const std::vector<uint8_t> chip = rig.ChipBytes(0);
    // The image comes from an in-memory buffer, not from the adapter. With romout, the file
    // receives exactly its bytes and the chip stays as it was.
    std::vector<uint8_t> bytes = WithVarnexBlock(MakeFirmware(), PackageStore());
    CRefPtr<IROMImage> image =
        IROMImage::CreateFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_TRUE(
        rig.flasher->WriteVarnexImage(rig.Adapter(0), rig.OpenEEPROM(0), image, nullptr, &rig.log));
    std::ifstream file(path, std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {}), bytes);
    EXPECT_EQ(rig.ChipBytes(0), chip);
    // With no image the call returns false.
    EXPECT_FALSE(rig.flasher->WriteVarnexImage(rig.Adapter(0), rig.OpenEEPROM(0), nullptr, nullptr,
                                               &rig.log));
}
