// Fuzzes a firmware file given to a flash by its path: the whole load as the
// flash makes it (the file type by its extension, a single image read from
// the file with the file reader's checks, or a ROM pack read with its
// selection and deltas, then the image picked), the checksum check a flash
// makes of the images before it touches an adapter, and what the run then
// reads of each image. Any input must end in images or a refusal a user may
// meet (fuzz/FuzzRefusals.h), never in a read outside the file or an image
// buffer, nor in any other exception (which a run would report as a
// programming error).
//
// The first byte picks the file's extension (by its value modulo 3): 0
// ".rom", 1 ".krr", 2 ".efirom"; the rest is the file. The fuzzer writes it
// into a folder of its own, removed when the fuzzer ends.
//
// fuzz-link: romvise_testkit_image
// fuzz-max-len: 98304
// fuzz-seconds: 4

#include "app/RomviseBaseApp.h"
#include "core/Log.h"
#include "fuzz/FuzzRefusals.h"
#include "fuzz/FuzzSeeds.h"
#include "hw/catalogue/BoardCatalogue.h"
#include "image/IROMImage.h"
#include "testkit/image/GpuImageBuilder.h"
#include "testkit/image/KrromWriter.h"
#include "testkit/image/SeedImages.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
const char* const kExtensions[] = {".rom", ".krr", ".efirom"};

// The load needs no option table: the frame without one.
CRomviseBaseApp& App()
{
    static CRomviseBaseApp app;
    return app;
}

// The folder the inputs are written to, removed at exit.
struct FuzzFolder
{
    FuzzFolder()
        : path(std::filesystem::temp_directory_path() /
               ("romvise-fuzz-firmware-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(path);
    }
    ~FuzzFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

std::vector<uint8_t> Tagged(uint8_t kind, const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> input = {kind};
    input.insert(input.end(), bytes.begin(), bytes.end());
    return input;
}
} // namespace

std::vector<FuzzSeed> FuzzSeeds()
{
    const std::vector<uint8_t> small =
        testkit::CGpuImageBuilder().Block(testkit::CGpuImageBuilder::kX86, 0x400).Build();
    const std::vector<uint8_t> pack = testkit::SmallTwoBoardPack();
    return {
        {"rom-every-table", Tagged(0, testkit::ImageWithEveryTable(false))},
        {"rom-init-from-rom", Tagged(0, testkit::ImageWithEveryTable(true))},
        {"krr-pack", Tagged(1, pack)},
        {"efirom-image", Tagged(2, small)},
        {"rom-bad-checksum",
         Tagged(0, testkit::CGpuImageBuilder()
                       .Block(testkit::CGpuImageBuilder::kX86, 0x400)
                       .BadChecksum()
                       .Block(testkit::CGpuImageBuilder::kEfi, 0x200)
                       .Build())},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const FuzzFolder folder;
    if (size == 0)
    {
        return 0;
    }
    const std::string extension = kExtensions[data[0] % 3];
    const std::string name = (folder.path / ("firmware" + extension)).string();
    {
        std::ofstream file(name, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
        if (!file)
        {
            return 0;
        }
    }
    const FileTypeList types = {CRomviseBaseApp::MakeFileType(0, ".rom"),
                                CRomviseBaseApp::MakeFileType(1, ".krr"),
                                CRomviseBaseApp::MakeFileType(2, ".efirom")};
    CLog log; // no sinks
    SelectionCriteria selection;
    ROMImageList images;
    if (!Refusable(
            [&]
            {
                images = App().LoadFirmwareFile(nullptr, GetBoardDatabase(), name, types, true, -1,
                                                selection, &log);
                CRomviseBaseApp::RefuseImagesWithBadChecksums(images, name);
            }))
    {
        return 0;
    }
    for (CRefPtr<IROMImage>& image : images)
    {
        if (!Refusable([&] { image->Parse(); }))
        {
            continue;
        }
        Refusable([&] { return image->GetVersionString(1) + image->GetProductName(); });
        Refusable([&] { image->GetBoardID(); });
        Refusable([&] { image->GetROMSize(); });
    }
    return 0;
}
