// The one registry of the parts a device model section may hold (EEPROM
// chips and I2C slaves), and the readers that look a section's kind up in it.

#include "sim/SimPartReaders.h"

#include "core/TextHelpers.h"
#include "sim/ChipStore.h"
#include "sim/SimFiles.h"

#include <map>
#include <stdexcept>
#include <variant>

namespace
{
using SimPartReader = std::variant<SimEepromChipReader, SimI2CSlaveReader>;

// A function-local static is built on first call, so a registration works whenever it runs, before
// or after any lookup.
std::map<std::string, SimPartReader>& PartReaders()
{
    static std::map<std::string, SimPartReader> readers;
    return readers;
}

std::string PartKindOf(const nlohmann::json& section, const std::string& what)
{
    // The what text names the section in the error; a section that is not an object, or whose kind
    // is missing or not a string, throws.
    if (!section.is_object() || !section.contains("kind") || !section["kind"].is_string())
    {
        throw std::runtime_error(what + " needs a \"kind\"");
    }
    return section["kind"].get<std::string>();
}

// The reader of a section's kind when the kind is a part of the sort asked
// for; a kind of the other sort is as unknown as a kind no one registered.
template <class Reader> const Reader* FindPartReader(const std::string& kind)
{
    const auto found = PartReaders().find(kind);
    // std::get_if yields null when the entry holds the other reader sort, so a slave kind asked
    // for as an EEPROM reports "unknown EEPROM kind".
    return found == PartReaders().end() ? nullptr : std::get_if<Reader>(&found->second);
}
} // namespace

void RegisterSimPartKind(const std::string& kind, SimEepromChipReader reader)
{
    // Assigning through operator[] replaces an existing entry, even one of the other sort, so a
    // kind name belongs to at most one part sort.
    PartReaders()[kind] = std::move(reader);
}

void RegisterSimPartKind(const std::string& kind, SimI2CSlaveReader reader)
{
    PartReaders()[kind] = std::move(reader);
}

std::shared_ptr<ISimEepromChip> ReadSimEepromChip(const nlohmann::json& section,
                                                  SimLoadContext& context,
                                                  const std::string& defaultName)
{
    const std::string kind = PartKindOf(section, "an \"eeprom\" section");
    // The reader is called with the same section, so it reads its own fields beyond "kind".
    const SimEepromChipReader* reader = FindPartReader<SimEepromChipReader>(kind);
    if (!reader)
    {
        throw std::runtime_error("unknown EEPROM kind \"" + kind + "\"");
    }
    return (*reader)(section, context, defaultName);
}

std::shared_ptr<ISimI2CSlave> ReadSimI2CSlave(const nlohmann::json& section,
                                              SimLoadContext& context)
{
    const std::string kind = PartKindOf(section, "an I2C slave");
    const SimI2CSlaveReader* reader = FindPartReader<SimI2CSlaveReader>(kind);
    if (!reader)
    {
        throw std::runtime_error("unknown I2C slave kind \"" + kind + "\"");
    }
    return (*reader)(section, context);
}

std::shared_ptr<CSimChipStore> ReadSimChipContents(const nlohmann::json& section,
                                                   SimLoadContext& context)
{
    const uint64_t size = SimJsonRequiredNumber(section, "size");
    // Size is checked before any store is made, so a zero or oversized chip throws without
    // creating a backing file.
    if (size == 0 || size > 0x10000000)
    {
        throw std::runtime_error("\"size\" must be 1 byte to 256 MiB");
    }
    const uint64_t fill = SimJsonNumber(section, "fill", 0xFF);
    // Fill must fit one byte; e.g. "0x100" throws.
    if (fill > 0xFF)
    {
        throw std::runtime_error("\"fill\" is out of range");
    }
    const auto fillByte = static_cast<uint8_t>(fill);
    // With "file" the store is backed by that path; without it the contents live only in memory.
    std::shared_ptr<CSimChipStore> contents =
        section.contains("file")
            ? std::make_shared<CSimChipStore>(
                  context.ResolvePath(section["file"].get<std::string>()), size, fillByte)
            : std::make_shared<CSimChipStore>(size, fillByte);
    // The image is written after the store is built, so at load its bytes overwrite, from offset
    // 0, whatever the backing file held.
    if (section.contains("image"))
    {
        const std::string path = context.ResolvePath(section["image"].get<std::string>());
        const std::optional<std::vector<uint8_t>> bytes =
            ReadSimFile("\"image\"", path, size, SimFileUse::kReadOnly, "the EEPROM");
        if (!bytes)
        {
            throw std::runtime_error("cannot open \"image\" " + ShownName(path));
        }
        // Writing through the store means a file-backed chip keeps the image's bytes in its file
        // as well.
        contents->Write(0, *bytes);
    }
    return contents;
}
