// The image object: factories and kind detection, byte access and its bounds,
// files and streams, sums, CRC, comparison and block editing.

#include "tests/image/ImageBytes.h"
#include "core/Exceptions.h"
#include "image/IROMImage.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/image/BridgeImageBuilder.h"
#include "testkit/image/GpuImageBuilder.h"
#include "testkit/image/UefiBuilder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using testkit::CGpuImageBuilder;

namespace
{
// Capacity of the image buffer that the tests below treat as the limit: 3 MiB is 0x300000 bytes,
// so offset kMiB3 - 1 is the last byte that can be written and kMiB3 is the largest loaded size.
constexpr uint32_t kMiB3 = 0x300000;

// Runs the action and turns its outcome into one string: the what() text of an E, that of any
// other std::exception with a prefix, or "no exception". A test can then compare a single value,
// and a wrong exception type shows up in the failure message instead of escaping the test.
template <class E, class F> std::string ErrorText(F&& action)
{
    try
    {
        action();
    }
    catch (const E& error)
    {
        return error.what();
    }
    catch (const std::exception& other)
    {
        return std::string("wrong exception type: ") + other.what();
    }
    return "no exception";
}

// Pairs a scratch directory with one file path inside it; m_folder is declared before m_path, so
// it is built first and the constructor can join the name onto it.
class TempFile
{
public:
    explicit TempFile(const std::string& name) : m_path(m_folder / name) {}
    std::string Path() const { return m_path.string(); }
    void Write(const std::vector<uint8_t>& bytes) const
    {
        // Only the file name is passed, so the bytes land in the same directory that Path() names.
        m_folder.WriteBytes(m_path.filename(), bytes);
    }
    std::vector<uint8_t> Read() const
    {
        // Reads the whole file as raw bytes; if the file cannot be opened, both iterators are at
        // end at once and the vector comes back empty.
        std::ifstream in(m_path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    testkit::CScratchDirectory m_folder;
    std::filesystem::path m_path;
};

// One detection row: bufferKind is the kind FromBytes must report and fileKind the kind
// CreateFromFile must report, with -1 meaning the file check is skipped.
struct DetectionCase
{
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t bufferKind;
    int32_t fileKind;
};

TEST(ROMImageTest, KindFollowsTheFirstBytesInEveryFactory)
{
    // The buffer and file factories agree on every row except the single 0x5A byte, which is a GPU
    // image from a buffer but a bridge image from a file; a second byte after 0x5A makes both
    // report the bridge kind, and "22X" without its fourth byte falls back to GPU.
    const std::vector<DetectionCase> cases = {
        {"empty", {}, kROMImageGPU, -1},
        {"one 0x5A byte", {0x5A}, kROMImageGPU, kROMImageBridgePLX8747},
        {"0x5A and a byte", {0x5A, 0x00}, kROMImageBridgePLX8747, kROMImageBridgePLX8747},
        {"22XZ", {'2', '2', 'X', 'Z', 1, 2}, kROMImageBridgeZX22, kROMImageBridgeZX22},
        {"22X only", {'2', '2', 'X'}, kROMImageGPU, kROMImageGPU},
        // A UEFI driver file must carry its GPU support list to load.
        {"PE mark", testkit::Join({{0x4D, 0x5A, 0x90, 0x00}, testkit::GpuSupportList(1, 1, {})}),
         kROMImageGPUEFI, kROMImageGPUEFI},
        {"public block mark", {0x55, 0xAA, 0x01, 0x00}, kROMImageGPU, kROMImageGPU},
        {"init-from-ROM", {'K', 'R', 'G', 'I'}, kROMImageGPU, kROMImageGPU},
    };
    for (const DetectionCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRefPtr<IROMImage> image = FromBytes(c.bytes);
        EXPECT_EQ(image->GetImageType(), c.bufferKind);
        // The loaded size must equal the input length, so detection neither pads nor trims what it
        // was given.
        EXPECT_EQ(image->GetLoadedSize(), c.bytes.size());
        // The empty row stops here because loading an empty file raises io_error (see
        // FileErrorsCarryTheirTexts) instead of yielding a kind.
        if (c.fileKind == -1)
        {
            continue;
        }
        TempFile file("romvise-detect");
        file.Write(c.bytes);
        EXPECT_EQ(IROMImage::CreateFromFile(file.Path())->GetImageType(), c.fileKind);
    }
}

TEST(ROMImageTest, CreateMakesEmptyImagesOfEachKindAndRefusesOthers)
{
    // Kinds 1 through 4 are accepted; each new image has nothing loaded and counts as blank.
    for (int32_t type = 1; type <= 4; ++type)
    {
        CRefPtr<IROMImage> image = IROMImage::Create(type);
        EXPECT_EQ(image->GetImageType(), type);
        EXPECT_EQ(image->GetLoadedSize(), 0u);
        EXPECT_TRUE(image->IsBlank());
    }
    // 0 and 5 sit just outside the accepted range on either side, and -1 checks a negative value.
    for (int32_t type : {0, 5, -1})
    {
        EXPECT_EQ(ErrorText<std::runtime_error>([&] { IROMImage::Create(type); }),
                  "IROMImage::Create: Unknown/unsupported ROM image type");
    }
}

TEST(ROMImageTest, KindsWithoutAGpuChainGiveTheNeutralAnswers)
{
    // For these two kinds the GPU-only queries return fixed values and the IFR edits report
    // failure, and the last check shows that none of those calls wrote into the buffer.
    for (int32_t type : {1, 2})
    {
        CRefPtr<IROMImage> image = IROMImage::Create(type);
        EXPECT_EQ(image->GetVarnexVersion(), "Not Supported") << type;
        EXPECT_TRUE(image->GetHeaderFlag49()) << type;
        EXPECT_FALSE(image->StripIFR()) << type;
        EXPECT_FALSE(image->CreateBexorIFR(1)) << type;
        EXPECT_FALSE(image->UpdateBexorIFR(true)) << type;
        EXPECT_TRUE(image->IsBlank()) << type;
    }
}

TEST(ROMImageTest, ByteAccessAtTheLastValidOffsetsAndOnePast)
{
    CRefPtr<IROMImage> image = IROMImage::Create(kROMImageGPU);
    // Writing past the loaded end grows the loaded size to the end of the write: 0x1000 + 2 =
    // 0x1002.
    image->SetWord(0x1000, 0xBEEF);
    EXPECT_EQ(image->GetLoadedSize(), 0x1002u);
    EXPECT_EQ(image->GetByte(0x1000), 0xEF); // low byte first
    EXPECT_EQ(image->GetByte(0x1001), 0xBE);

    image->SetByte(kMiB3 - 1, 0x12);
    // The dword at kMiB3 - 8 covers 0x2FFFF8..0x2FFFFB and leaves the byte at 0x2FFFFF alone; the
    // loaded size follows the highest byte written so far, which is kMiB3.
    image->SetDword(kMiB3 - 4 - 4, 0x01020304);
    EXPECT_EQ(image->GetByte(kMiB3 - 1), 0x12);
    EXPECT_EQ(image->GetDword(kMiB3 - 8), 0x01020304u);
    EXPECT_EQ(image->GetLoadedSize(), kMiB3);

    const auto invalid = [&](auto action) { return ErrorText<std::out_of_range>(action); };
    // Each refused access is one whose last byte would reach kMiB3 or beyond: a word at kMiB3 - 1
    // ends at kMiB3, and a dword at kMiB3 - 2 ends at kMiB3 + 1.
    EXPECT_EQ(invalid([&] { image->SetByte(kMiB3, 1); }), "Invalid offset");
    EXPECT_EQ(invalid([&] { image->SetWord(kMiB3 - 1, 1); }), "Invalid offset");
    EXPECT_EQ(invalid([&] { image->SetDword(kMiB3 - 2, 1); }), "Invalid offset");
    EXPECT_EQ(invalid([&] { image->GetDword(kMiB3 - 2); }), "Invalid offset");
    EXPECT_EQ(invalid([&] { image->GetWord(kMiB3 - 1); }), "Invalid offset");
    // A refused write changes nothing, not even its first bytes.
    EXPECT_EQ(image->GetByte(kMiB3 - 1), 0x12);
    // 0x2FFFFE was never written, so the 0xFF here shows both the buffer's fill value and that the
    // refused dword at kMiB3 - 2 wrote none of its bytes.
    EXPECT_EQ(image->GetByte(kMiB3 - 2), 0xFF);

    // Offset -1 (a missing table) reads blank and never reaches the buffer.
    EXPECT_EQ(image->GetByte(-1), 0xFF);
    EXPECT_EQ(image->GetDword(-1), 0xFFFFFFFFu);
    EXPECT_EQ(invalid([&] { image->SetByte(-1, 0); }), "Invalid offset");
}

TEST(ROMImageTest, BuffersAndFilesLargerThanTheImageAreRefusedNotCut)
{
    // One byte over the capacity, so the refusal is tested at its exact edge.
    std::vector<uint8_t> big(kMiB3 + 1, 0x11);
    EXPECT_EQ(ErrorText<std::domain_error>([&] { FromBytes(big); }),
              "Image is larger than the image buffer");

    TempFile file("romvise-big");
    file.Write(big);
    CRefPtr<IROMImage> image = IROMImage::Create(kROMImageGPU);
    image->SetByte(0, 0x00);
    // The image held one byte before this load, yet after the refused load it has nothing loaded
    // and is blank, so a failed load leaves an empty image and not the old contents.
    EXPECT_EQ(ErrorText<io_error>([&] { image->LoadFromFile(file.Path()); }),
              "File is larger than the image buffer: " + file.Path());
    EXPECT_EQ(image->GetLoadedSize(), 0u);
    EXPECT_TRUE(image->IsBlank());

    // At exactly kMiB3 the same file loads, and the returned value is the number of bytes read.
    big.pop_back(); // exactly 3 MiB fits
    file.Write(big);
    EXPECT_EQ(image->LoadFromFile(file.Path()), kMiB3);
}

// A copy of an image whose header claims more than any image holds (here a
// bridge image's size record; a damaged file, or a chip a stopped write left)
// is as damaged as its source, not a programming error: it holds what the
// buffer reaches.
TEST(ROMImageTest, ACloneOfAnImageThatClaimsMoreThanTheBufferHoldsWhatTheBufferReaches)
{
    // A size record of 0xFFFF units makes GetROMSize report more than kMiB3, which the assertion
    // below checks before relying on it.
    const std::vector<uint8_t> bytes =
        testkit::CZx22ImageBuilder().Record({.romSizeUnits = 0xFFFF}).Build();
    CRefPtr<IROMImage> image = FromBytes(bytes);
    ASSERT_GT(image->GetROMSize(), kMiB3) << "the header claims more than the buffer";

    CRefPtr<IROMImage> copy;
    // Clone must not throw at all; any logic_error, or any other exception, would replace "no
    // exception" with its text.
    EXPECT_EQ(ErrorText<std::logic_error>([&] { copy = IROMImage::Clone(image.get()); }),
              "no exception");
    ASSERT_NE(copy, nullptr);
    // The copy's loaded size stops at the buffer capacity, and its first bytes match the source
    // exactly.
    EXPECT_EQ(copy->GetLoadedSize(), kMiB3);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), IROMImage::ReadOnlyBuffer(copy.get())));
}

// A device that fails under a stream: reads and writes end in the bad state.
class CBrokenStreamBuffer : public std::streambuf
{
protected:
    // Both hooks throw; the iostream layer catches exceptions thrown from the buffer and sets
    // badbit on the stream, which is the failed state the image code has to detect.
    int_type underflow() override { throw std::runtime_error("device gone"); }
    int_type overflow(int_type) override { throw std::runtime_error("device gone"); }
};

TEST(ROMImageTest, FileErrorsCarryTheirTexts)
{
    TempFile empty("romvise-empty");
    empty.Write({});
    CRefPtr<IROMImage> image = IROMImage::Create(kROMImageGPU);
    EXPECT_EQ(ErrorText<io_error>([&] { image->LoadFromFile(empty.Path()); }),
              "Error reading file into buffer");
    EXPECT_EQ(ErrorText<io_error>([&] { IROMImage::CreateFromFile("/nonexistent/x.rom"); }),
              "Cannot open file: /nonexistent/x.rom");
    // The create error carries the system's error text after the path.
    EXPECT_EQ(ErrorText<io_error>([&] { image->SaveToFile("/nonexistent/x.rom", 0, 1); }),
              "Cannot create file: /nonexistent/x.rom (No such file or directory)");
    // A save that starts at kMiB3 begins outside the buffer, so it is refused before any file is
    // touched.
    EXPECT_EQ(ErrorText<std::domain_error>([&] { image->SaveToFile(empty.Path(), kMiB3, 1); }),
              "Save range is outside the image buffer");

    CBrokenStreamBuffer broken;
    std::istream input(&broken);
    // Creating from a stream reads a signature first, so that is the read that fails and names the
    // error.
    EXPECT_EQ(ErrorText<io_error>([&] { IROMImage::CreateFromStream(input, 16); }),
              "Error reading signature from input stream");
    std::ostream output(&broken);
    EXPECT_EQ(ErrorText<io_error>([&] { image->WriteToStream(output, 0, 16); }),
              "Error writing image to file");
}

TEST(ROMImageTest, SaveLoadAndStreamsRoundTripTheBytes)
{
    const std::vector<uint8_t> bytes =
        CGpuImageBuilder().Block(CGpuImageBuilder::kX86, 0x1000).Build();
    CRefPtr<IROMImage> image = FromBytes(bytes);
    TempFile file("romvise-save");
    // SaveToFile returns the number of bytes written; Compare returning -1 means no difference was
    // found.
    EXPECT_EQ(image->SaveToFile(file.Path(), 0, 0x1000), 0x1000u);
    EXPECT_EQ(file.Read(), bytes);
    EXPECT_EQ(IROMImage::CreateFromFile(file.Path())->Compare(image.get()), -1);

    std::stringstream stream;
    image->WriteToStream(stream, 0, 0x1000);
    CRefPtr<IROMImage> fromStream = IROMImage::CreateFromStream(stream, 0x1000);
    EXPECT_EQ(fromStream->GetLoadedSize(), 0x1000u);
    EXPECT_EQ(fromStream->Compare(image.get()), -1);

    // A stream that ends before the length it was given is a cut image, not
    // a shorter one.
    std::stringstream cut;
    // Only 0x800 bytes are written, while 0x1000 are requested below.
    image->WriteToStream(cut, 0, 0x800);
    EXPECT_EQ(ErrorText<io_error>([&] { IROMImage::CreateFromStream(cut, 0x1000); }),
              "Stream ended before the image did");

    std::stringstream tooLong;
    // The empty stream still gives a range error and not a read error, so the length is checked
    // before any read.
    EXPECT_EQ(
        ErrorText<std::domain_error>([&] { IROMImage::CreateFromStream(tooLong, kMiB3 + 1); }),
        "Image length in stream is out of range");
    std::stringstream drained;
    // A stream with nothing in it cannot fill even 16 bytes, so the read fails.
    EXPECT_EQ(ErrorText<io_error>([&] { image->ReadFromStream(drained, 0, 16); }),
              "Error reading stream into buffer");
}

TEST(ROMImageTest, SumsChecksumsAndCrc)
{
    CRefPtr<IROMImage> image = IROMImage::Create(kROMImageGPU);
    const uint8_t bytes[] = {0x10, 0x20, 0x00};
    image->WriteBytes(0, bytes, 3, false);
    // 0x10 + 0x20 + 0x00 = 0x30, and the checksum byte is the value that brings the sum to zero
    // mod 256: 0x100 - 0x30 = 0xD0.
    EXPECT_EQ(image->Sum8(0, 3), 0x30);
    EXPECT_EQ(image->GetChecksumByte(0, 3), 0xD0);
    // These results fit a start and an end that is not included: 0x10..0x10 is empty and sums to
    // 0, the span 2..3 holds only the zero byte so its checksum is 0, and a start of 5 past an end
    // of 4 is refused.
    EXPECT_EQ(image->Sum8(0x10, 0x10), 0);
    EXPECT_EQ(image->GetChecksumByte(2, 3), 0x00);
    EXPECT_EQ(ErrorText<std::out_of_range>([&] { image->Sum8(0, kMiB3); }), "Invalid offset");
    EXPECT_EQ(ErrorText<std::out_of_range>([&] { image->Sum8(5, 4); }), "Invalid offset");

    // The standard check value of CRC-32 over "123456789".
    CRefPtr<IROMImage> text = FromBytes({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    // Zero length gives 0, and a length past the nine loaded bytes is refused instead of running
    // into the 0xFF fill.
    EXPECT_EQ(text->GetCRC32(9), 0xCBF43926u);
    EXPECT_EQ(text->GetCRC32(0), 0u);
    EXPECT_EQ(ErrorText<std::domain_error>([&] { text->GetCRC32(10); }),
              "Improper size used for CRC calculation");
}

TEST(ROMImageTest, InsertAndRemoveMoveTheLoadedBytes)
{
    std::vector<uint8_t> bytes(0x1000);
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        // i * 7 repeats every 256 bytes, and adding i / 256 makes each 256-byte page differ (byte
        // 0 is 0, byte 0x100 is 1), so a shift of 0x100 or 0x200 would show as a mismatch.
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    CRefPtr<IROMImage> image = IROMImage::Create(kROMImageGPU);
    image->WriteBytes(0, bytes.data(), 0x1000, false);

    const std::vector<uint8_t> insert(0x200, 0xAB);
    // Inserting at 0 shifts every loaded byte up by 0x200 and returns the new loaded size, 0x1000
    // + 0x200 = 0x1200.
    EXPECT_EQ(image->InsertBlock(0, insert.data(), 0x200), 0x1200u);
    EXPECT_EQ(image->GetByte(0x200), bytes[0]);
    EXPECT_EQ(image->GetByte(0x1FF), 0xAB);

    // A source inside the part that moves is copied as it was.
    const uint8_t* source = image->GetBuffer() + 0x800;
    const uint8_t expected = image->GetByte(0x800);
    image->InsertBlock(0x400, source, 0x10);
    EXPECT_EQ(image->GetByte(0x400), expected);
    // The insert point 0x404 falls inside the source span 0x400..0x40F, so this case is refused.
    EXPECT_EQ(ErrorText<std::domain_error>(
                  [&] { image->InsertBlock(0x404, image->GetBuffer() + 0x400, 0x10); }),
              "InsertBlock: insert point within source block");
    // The loaded size is now 0x1210, so a source at 0x2000 lies outside the loaded bytes.
    EXPECT_EQ(ErrorText<std::domain_error>(
                  [&] { image->InsertBlock(0, image->GetBuffer() + 0x2000, 4); }),
              "InsertBlock: invalid source block");

    // Removing the two inserts in reverse order brings back the original 0x1000 bytes, which
    // CompareRange confirms by returning -1.
    image->RemoveBlock(0x400, 0x10);
    image->RemoveBlock(0, 0x200);
    EXPECT_EQ(image->GetLoadedSize(), 0x1000u);
    EXPECT_EQ(image->CompareRange(FromBytes(bytes).get(), 0, 0x1000), -1);

    // Removing shrinks the loaded size, and the freed tail 0xF00..0xFFF is filled with 0xFF again.
    image->RemoveBlock(0, 0x100);
    EXPECT_EQ(image->GetLoadedSize(), 0xF00u);
    for (int32_t offset : {0xF00, 0xF80, 0xFFF})
    {
        EXPECT_EQ(image->GetByte(offset), 0xFF);
    }
    // 0xE00 + 0x101 = 0xF01, one past the loaded size of 0xF00.
    EXPECT_EQ(ErrorText<std::domain_error>([&] { image->RemoveBlock(0xE00, 0x101); }),
              "RemoveBlock: block is out of range");
}

TEST(ROMImageTest, InsertThatDoesNotFitLeavesTheImageAlone)
{
    CRefPtr<IROMImage> image = IROMImage::Create(kROMImageGPU);
    // Setting the byte at kMiB3 - 0x11 makes the loaded size kMiB3 - 0x10, so exactly 0x10 bytes
    // of room are left.
    image->SetByte(kMiB3 - 0x10 - 1, 0x42);
    const std::vector<uint8_t> insert(0x11, 0);
    // 0x11 bytes would need kMiB3 + 1, so the insert is refused and byte 0 stays unshifted at
    // 0xFF.
    EXPECT_EQ(ErrorText<std::domain_error>([&] { image->InsertBlock(0, insert.data(), 0x11); }),
              "InsertBlock: insufficient space");
    EXPECT_EQ(image->GetLoadedSize(), kMiB3 - 0x10);
    EXPECT_EQ(image->GetByte(0), 0xFF);
    // 0x10 bytes fill the buffer to kMiB3 exactly.
    EXPECT_EQ(image->InsertBlock(0, insert.data(), 0x10), kMiB3);
}

TEST(ROMImageTest, CompareReportsTheFirstDifferenceOrTheShorterSize)
{
    // The display configuration block of the longer image lies behind the
    // first block and raises its ROM size to 0xC00; the shorter image holds
    // the same first 0x800 bytes but not the block, so its size stays 0x800.
    CGpuImageBuilder builder;
    builder.Block(CGpuImageBuilder::kX86, 0x800).DisplayConfigurationPointer(0x900);
    CRefPtr<IROMImage> shorter = builder.BuildImage();
    std::vector<uint8_t> trailer(0x400, 0);
    trailer[0x101] = 2; // two units of 128 bytes
    CRefPtr<IROMImage> longer = builder.Trailer(trailer).BuildImage();
    ASSERT_EQ(shorter->GetROMSize(), 0x800u);
    ASSERT_EQ(longer->GetROMSize(), 0xC00u);

    // When one image is a prefix of the other, Compare returns the shorter image's ROM size in
    // either direction, and -1 when the two match.
    EXPECT_EQ(shorter->Compare(longer.get()), 0x800);
    EXPECT_EQ(longer->Compare(shorter.get()), 0x800);
    EXPECT_EQ(shorter->Compare(builder.Trailer({}).BuildImage().get()), -1);

    // Once the byte at 0x123 differs, Compare reports that offset, which lies before the size
    // difference.
    shorter->SetByte(0x123, static_cast<uint8_t>(shorter->GetByte(0x123) + 1));
    EXPECT_EQ(shorter->Compare(longer.get()), 0x123);
}

TEST(ROMImageTest, CopyBlockChecksBothRangesBeforeCopying)
{
    CRefPtr<IROMImage> source = FromBytes(std::vector<uint8_t>(0x100, 0x33));
    CRefPtr<IROMImage> target = IROMImage::Create(kROMImageGPU);
    // The copy to 0x10 grows the target's loaded size to 0x10 + 0x100 = 0x110.
    target->CopyBlock(0x10, source.get(), 0, 0x100);
    EXPECT_EQ(target->GetLoadedSize(), 0x110u);
    EXPECT_EQ(target->GetByte(0x10F), 0x33);

    // A negative source offset is a domain_error, while a target span that runs past kMiB3 is an
    // out_of_range error; both are checked before copying, so the target's first byte at kMiB3 -
    // 0x10 still reads 0xFF.
    EXPECT_EQ(ErrorText<std::domain_error>([&] { target->CopyBlock(0, source.get(), -1, 2); }),
              "Source block is out of range");
    EXPECT_EQ(ErrorText<std::out_of_range>(
                  [&] { target->CopyBlock(kMiB3 - 0x10, source.get(), 0, 0x20); }),
              "Invalid offset");
    EXPECT_EQ(target->GetByte(kMiB3 - 0x10), 0xFF);
}

TEST(ROMImageTest, BlankTestSeesTheWholeBuffer)
{
    CRefPtr<IROMImage> image = IROMImage::Create(kROMImageGPU);
    EXPECT_TRUE(image->IsBlank());
    // IsBlank scans the whole buffer and not only the loaded part: after SetLoadedSize(0) the zero
    // byte at 0x2000 still makes the image non-blank.
    image->SetByte(0x2000, 0);
    image->SetLoadedSize(0);
    EXPECT_FALSE(image->IsBlank());
}

TEST(ROMImageTest, StringsSelectionsAndNames)
{
    CRefPtr<IROMImage> image = FromBytes({'a', 'b', 0, 'c'});
    // The text stops at the first zero byte; from offset 3 the 'c' runs into the 0xFF fill, so
    // 0xFF does not end a string.
    EXPECT_EQ(image->GetStringAt(0), "ab");
    // Without a zero byte the text runs to the buffer end, never past it.
    EXPECT_EQ(image->GetStringAt(3).size(), kMiB3 - 3);
    image->SetFileName("flash.rom");
    image->SetBoardName("Board");
    EXPECT_STREQ(image->GetFileNameCStr(), "flash.rom");
    EXPECT_EQ(image->GetBoardName(), "Board");

    // With one selection {7, 10, 20}, offsets 10 and 20 count as inside and 21 does not, so both
    // ends of the span are included.
    image->AddSelection({7, 10, 20});
    EXPECT_EQ(image->GetSelectionCount(), 1u);
    EXPECT_TRUE(image->IsInSelectionRange(0, 10));
    EXPECT_TRUE(image->IsInSelectionRange(0, 20));
    EXPECT_FALSE(image->IsInSelectionRange(0, 21));
    // Index 1 is past the single selection, so GetSelection throws.
    EXPECT_THROW(image->GetSelection(1), std::out_of_range);
}
} // namespace

namespace
{
// Minimal attachment that reports the fixed kind it was built with; reference counting comes from
// CReferenceCountImpl through the forwarding macro.
class CAttachmentImpl : public CReferenceCountImpl, public IImageAttachment
{
public:
    explicit CAttachmentImpl(int32_t kind) : m_kind(kind) {}
    ROMVISE_REFCOUNT_FORWARD
    int32_t GetAttachmentKind() override { return m_kind; }

private:
    int32_t m_kind;
};

// Kind 0 goes to the first slot and kind 1 to the second; detaching one attachment removes it from
// the list and leaves the other in place.
TEST(ROMImageTest, AttachedObjectsGoToTheSlotOfTheirKind)
{
    CRefPtr<IImageAttachment> first(new CAttachmentImpl(0));
    CRefPtr<IImageAttachment> second(new CAttachmentImpl(1));
    CRefPtr<IROMImage> image = IROMImage::Create(kROMImageGPU);
    image->AttachObject(first.get());
    image->AttachObject(second.get());
    EXPECT_EQ(image->GetAttachedObject1(), first.get());
    EXPECT_EQ(image->GetAttachedObject2(), second.get());
    EXPECT_EQ(image->CopyAttachedList().size(), 2u);
    image->DetachObject(first.get());
    EXPECT_EQ(image->GetAttachedList(), std::vector<IImageAttachment*>{second.get()});
}
} // namespace
