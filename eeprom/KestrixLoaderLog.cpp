// CKestrixLoader: the microcode's printf log, the BSI secure scratch dump and
// the load report of the console mode.

#include "eeprom/KestrixLoader.h"

#include "core/Console.h"
#include "core/Range.h"
#include "core/TextHelpers.h"

#include <ostream>
#include <sstream>

namespace
{
constexpr uint32_t kPrintfFlagMask = 0x1FFFF;
constexpr uint32_t kPrintfWrapped = 1u << 0;
constexpr uint32_t kPrintfHasText = 1u << 1;
constexpr uint32_t kScratchBytes = 64;
} // namespace

// Reads whole 32-bit words covering the count bytes, unpacks each into four bytes with
// KestrixPutWord, then trims the vector to count. For example, count 6 reads 2 words, unpacks 8
// bytes and keeps 6. When the loader is not ready, it returns count zero bytes, so callers that
// index the result still find count bytes.
std::vector<uint8_t> CKestrixLoader::ReadDmemBytes(uint32_t offset, uint32_t count)
{
    // Rounds up to whole words, so a trailing partial word is still read.
    std::vector<uint32_t> words((count + 3) / 4);
    if (!IsReady())
    {
        return std::vector<uint8_t>(count, 0);
    }
    ReadMemory(kKestrixDmem, offset, words, *m_adapter);
    std::vector<uint8_t> bytes(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i)
    {
        KestrixPutWord(bytes, i * 4, words[i]);
    }
    // Drops the unused tail bytes of the last word.
    bytes.resize(count);
    return bytes;
}

// Does nothing without an adapter or a mapper. It can dump the secure scratch first. Then it reads
// the printf header and copies the ring's text in order. It clears the header and the pending bit
// so the same output is not read twice, and shows the text.
void CKestrixLoader::GetLog(bool secureScratch)
{
    if (!m_adapter || !image.mapper)
    {
        return;
    }
    if (secureScratch)
    {
        ShowSecureScratch();
    }
    // A zero offset means the mapper has no printf header, so there is nothing to read.
    const uint32_t headerOffset = image.mapper->printfHeaderOffset;
    if (headerOffset == 0)
    {
        return;
    }
    std::vector<uint32_t> header(kPrintfHeaderWords);
    ReadMemory(kKestrixDmem, headerOffset, header, *m_adapter);
    // Header layout: word 0 is the write offset, word 1 the ring's place, word 2 the ring's size
    // and word 3 the flags, of which only the low 17 bits count.
    const uint32_t flags = header[3] & kPrintfFlagMask;
    const uint32_t writeOffset = header[0];
    const uint32_t ring = header[1];
    const uint32_t ringSize = header[2];
    // A wrapped ring is full, so all ringSize bytes are text. Otherwise only the bytes before the
    // write offset are text; for example, write offset 40 gives 40 bytes.
    const uint32_t length = (flags & kPrintfWrapped) ? ringSize : writeOffset;
    // With no text flag or an empty log, the header is left as it is.
    if (!(flags & kPrintfHasText) || length == 0)
    {
        return;
    }
    // The ring and the write offset come from the microcode: they must lie
    // inside its data memory before a byte of the ring is read.
    const uint32_t memory = m_engineDmemSize != 0 ? m_engineDmemSize : image.dmemSize;
    // A write offset past the ring's size would put the iterators below past the end of bytes.
    if (!RangeFits(ring, ringSize, memory) || writeOffset > ringSize)
    {
        Show(" uCode printf header is out of range");
        return;
    }
    // The whole ring is read even when it has not wrapped, because the wrapped case needs bytes on
    // both sides of the write offset.
    const std::vector<uint8_t> bytes = ReadDmemBytes(ring, ringSize);
    std::string text;
    if (flags & kPrintfWrapped)
    {
        // The oldest byte sits at the write offset. For example, with ringSize 8 and writeOffset
        // 3, the text is bytes 3 to 7 followed by bytes 0 to 2.
        text.assign(bytes.begin() + writeOffset, bytes.end());
        text.append(bytes.begin(), bytes.begin() + writeOffset);
    }
    else
    {
        text.assign(bytes.begin(), bytes.begin() + writeOffset);
    }
    text.resize(length);

    // Zeroing the write offset and flags before writing the header back makes the microcode's next
    // output start a fresh log, and makes the next call find no text.
    header[0] = 0;
    header[3] = 0;
    WriteMemory(kKestrixDmem, headerOffset, 16, header, *m_adapter);
    // A read-modify-write clears only the printf-pending bit in mailbox1. This keeps SendCommand
    // and TakeVVResult from calling GetLog again for output already shown.
    m_adapter->Write32(m_registers.mailbox1,
                       m_adapter->Read32(m_registers.mailbox1) & ~kKestrixPrintfPending);
    const std::string message =
        "**** uCode printf log: ****\n" + text + "\n **** uCode printf log End ****\n";
    // The message goes to the user interface when one is attached, and otherwise to the program
    // log at the Detail tier.
    if (m_userInterface)
    {
        m_userInterface->ShowMessage(MessageKind::Line, message);
    }
    else
    {
        *::GetLog() << LogLevel(LogTier::Detail) << message << LogEndl;
    }
}

// Sends BSI_INFO. If the command fails, it decodes the error and stops. Otherwise it reads the
// 64-byte result the microcode leaves at the mapper's image data buffer. It prints the structure's
// fields from the highest byte offset down, then a raw dump in ascending address order.
void CKestrixLoader::ShowSecureScratch()
{
    const uint32_t result = SendCommand(KR_UCODE_CMD_COMMAND_BSI_INFO);
    if (result != 0)
    {
        DecodeErrorCode(KR_UCODE_CMD_COMMAND_BSI_INFO, result);
        return;
    }
    const std::vector<uint8_t> area =
        ReadDmemBytes(image.mapper->rmv_img_data_buffer_offset, kScratchBytes);
    std::ostringstream out;
    out << " BSI_RAM_SECURE_SCRATCH  Struct: \n";
    // Fields are taken at fixed byte positions in the 64-byte area: the identifier is the word at
    // 60, the version is byte 59 and the size is byte 58.
    out << "        identifier: " << ToHex(KestrixWordAt(area, 60), 8) << "\n";
    out << "           version: " << ToHex(area[59], 2) << "\n";
    out << "              size: " << ToHex(area[58], 2) << "\n";
    out << "             rsvd2: ";
    // rsvd2 covers bytes 40 to 57, printed in ascending order with a space after each.
    for (size_t i = 40; i <= 57; ++i)
    {
        out << ToHex(area[i], 2) << " ";
    }
    // These 16-bit fields are printed high byte first, for example byte 39 and then byte 38.
    out << "\n      gfwSecStatus: " << ToHex(area[39], 2) << ToHex(area[38], 2) << "\n";
    out << "     gfwSecScratch: " << ToHex(area[37], 2) << ToHex(area[36], 2) << "\n";
    out << "     vprMaxEndAddr: " << ToHex(KestrixWordAt(area, 28), 8) << "\n";
    out << "   vprMinStartAddr: " << ToHex(KestrixWordAt(area, 24), 8) << "\n";
    out << "  varnexEndOffset: " << ToHex(KestrixWordAt(area, 20), 8) << "\n";
    out << "varnexStartOffset: " << ToHex(KestrixWordAt(area, 16), 8) << "\n";
    out << "             rsvd1: ";
    // rsvd1 is bytes 15 down to 1 with no separators. The loop ends after index 1, so byte 0 is
    // left for the checksum.
    for (size_t i = 15; i >= 1; --i)
    {
        out << ToHex(area[i], 2);
    }
    out << "\n          checksum: " << ToHex(area[0], 2) << "\n\n";
    out << " BRSS Area RAW Dump ( low to high address in BSI ): \n";
    // Sixteen bytes per line, so the 64-byte area fills four lines.
    for (size_t i = 0; i < area.size(); ++i)
    {
        out << ToHex(area[i], 2) << " " << ((i % 16 == 15) ? "\n" : "");
    }
    m_userConsole.Print(out.str());
}

// Collects a NUL-terminated string from the loaded image file's data, not from the engine's
// memory. It stops at a NUL or at the end of the data, so an offset past the end gives an empty
// string.
std::string CKestrixLoader::DmemText(uint32_t offset)
{
    std::string text;
    for (uint32_t at = offset; at < image.data.size() && image.data[at] != 0; ++at)
    {
        text.push_back(static_cast<char>(image.data[at]));
    }
    // The microcode file's text, shown as texts read from a file are.
    return ShownText(text);
}

// The image's memory sizes and secure section, and how it was loaded.
void CKestrixLoader::ComposeImageLayout(std::ostream& out, bool alternate)
{
    out << "Image  IMEM size = " << ToHexString(image.imemSize, 8)
        << "  DMEM Size = " << ToHexString(image.dmemSize, 8) << "\n\n";
    out << "Sec start = " << ToHexString(image.secureStart, 8)
        << "  Sec end = " << ToHexString(image.secureEnd, 8);
    if (alternate)
    {
        out << " Alt Sec Size = " << ToHexString(image.alternateSecureSize, 8)
            << " Entire Sec Size = " << ToHexString(image.entireSecureSize, 8)
            << " Alt DMEM Size = " << ToHexString(image.alternateDmemSize, 8);
    }
    out << "\nuCode Load Type: " << KestrixEngineName(m_engineType) << " ";
    // Mode 1 is reported as Alternate, and any other value as Normal.
    out << "\nuCode load style: " << (m_userImageMode == 1 ? " Alternate " : " Normal");
    if (image.secure)
    {
        out << " - signed uCode section";
    }
}

// An extended mapper's build stamp and signatures, the alternate ones too
// when the image carries them.
void CKestrixLoader::ComposeBuildAndSignatures(std::ostream& out, const KestrixDmemMapper& mapper,
                                               bool alternate)
{
    // Each of the two words at the build stamp offset is itself an offset into the image data,
    // pointing to a NUL-terminated string printed through DmemText.
    out << "  uCode Build Date and Time: "
        << DmemText(KestrixWordAt(image.data, mapper.buildStampOffset)) << ",  "
        << DmemText(KestrixWordAt(image.data, mapper.buildStampOffset + 4)) << "\n";
    // The signature table holds one word per area: area 0 for normal signatures, area 1 for
    // alternate ones. Each word gives where that area's signatures start. Half 0 is the production
    // signature and half 1 is the debug one, kSignatureSize bytes further on. For example, area 1
    // with half 1 reads the table's second word and adds kSignatureSize. Four words are printed.
    const auto signature = [&](const char* label, uint32_t area, uint32_t half)
    {
        const uint32_t at = KestrixWordAt(image.data, mapper.signatureTableOffset + 4 * area) +
                            half * kSignatureSize;
        out << label;
        for (uint32_t word = 0; word < 4; ++word)
        {
            // The label already ends in "0x", so only words after the first get their own " 0x"
            // prefix.
            out << (word ? " 0x" : "") << ToHex(KestrixWordAt(image.data, at + 4 * word), 8);
        }
        out << "\n";
    };
    signature("  uCode Prod Signature     : 0x", 0, 0);
    signature("  uCode Debug Signature    : 0x", 0, 1);
    if (alternate)
    {
        signature("  uCode Alt Prod Sig       : 0x", 1, 0);
        signature("  uCode Alt Debug Sig      : 0x", 1, 1);
    }
}

// The mapper's buffers, its printf header and, for version 3, its masks.
void CKestrixLoader::ComposeMapperBuffers(std::ostream& out, const KestrixDmemMapper& mapper)
{
    const auto line = [&](const char* name, uint32_t value)
    { out << "  " << name << " = " << ToHexString(value, 8) << "\n"; };
    line("cmd_in_buffer_offset", mapper.cmd_in_buffer_offset);
    line("cmd_in_buffer_size", mapper.cmd_in_buffer_size);
    line("cmd_out_buffer_offset", mapper.cmd_out_buffer_offset);
    line("cmd_out_buffer_size", mapper.cmd_out_buffer_size);
    line("rmv_img_data_buffer_offset", mapper.rmv_img_data_buffer_offset);
    line("rmv_img_data_buffer_size", mapper.rmv_img_data_buffer_size);
    // These are the printf header's values as stored in the image file, not the live values GetLog
    // reads from the engine. They use the same layout: write offset at +0, buffer at +4, size at
    // +8 and flags at +12.
    if (mapper.printfHeaderOffset != 0)
    {
        const uint32_t at = mapper.printfHeaderOffset;
        out << "  uCode printf pBuffer_offset = "
            << ToHexString(KestrixWordAt(image.data, at + 4), 8)
            << "  pBuffer_size = " << ToHexString(KestrixWordAt(image.data, at + 8), 8)
            << "  uCode printf offset = " << ToHexString(KestrixWordAt(image.data, at), 8)
            << "  Flag = " << ToHexString(KestrixWordAt(image.data, at + 12), 8) << "\n";
    }
    // The command masks, feature word and target table offset are printed only for mapper version
    // 3.
    if (mapper.version == 3)
    {
        out << "  command mask0 = " << ToHexString(mapper.commandMask0, 8)
            << "   command mask1 = " << ToHexString(mapper.commandMask1, 8)
            << "  ucode_feature = " << ToHexString(mapper.ucodeFeature, 8)
            << "  MultiTgtTbl offset = " << ToHexString(mapper.targetRecordOffset, 8) << "\n";
    }
}

// Starts with the engine's memory sizes. An attach-mode load that did not succeed reports only the
// missing mapper. Otherwise the report adds the image layout and, when a mapper exists, its
// version, its build stamp and signatures when extended, and its buffers.
std::string CKestrixLoader::ComposeLoadReport()
{
    std::ostringstream out;
    out << "Kestrix IMEM size = " << ToHexString(m_engineImemSize, 8)
        << "  DMEM Size = " << ToHexString(m_engineDmemSize, 8) << "\n";
    if (m_engineType == KESTRIX_PMU_ATTACH && m_loadStatus != KESTRIX_IMAGE_OK)
    {
        out << "Error Code: KESTRIX_IMAGE_FILE_DMEM_MAPPER_NOT_FOUND.  Attach mode, DMAPPER not "
               "found.\n\n";
        return out.str();
    }
    const std::optional<KestrixDmemMapper>& mapper = image.mapper;
    // Alternate signatures are reported only for a version 3 mapper whose feature word has the
    // alternate signatures bit set.
    const bool alternate =
        mapper && mapper->version == 3 && (mapper->ucodeFeature & kUcodeFeatureAlternateSignatures);
    ComposeImageLayout(out, alternate);
    if (!mapper)
    {
        // Without a mapper, the report ends after the image layout.
        return out.str() + "\n";
    }
    out << "\nKestrix DMEM Map: \n  dmapper structure version: " << mapper->version << "\n";
    if (mapper->IsExtended())
    {
        ComposeBuildAndSignatures(out, *mapper, alternate);
    }
    ComposeMapperBuffers(out, *mapper);
    return out.str();
}
