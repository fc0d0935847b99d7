// The image verification command VV: its arguments, the push and devinit
// requests the microcode raises while it works, the certificate-information
// block that lands in the image, and its failures.

#include "KestrixRig.h"

#include "image/ROMImageGPUImpl.h"
#include "testkit/crypto/SignedImageBuilder.h"
#include "testkit/image/GpuImageBuilder.h"

#include <gtest/gtest.h>

namespace
{
// The VV command id, which the tests use to find the command in the model's history and to set its
// error code.
constexpr uint32_t kVV = KR_UCODE_CMD_COMMAND_VV;

// A GPU image with fixed verification offsets that records the certificate-
// information block written into it.
class CRecordingImage : public CROMImageGPUImpl
{
public:
    explicit CRecordingImage(const std::vector<uint8_t>& bytes)
        : CROMImageGPUImpl(bytes.data(), static_cast<uint32_t>(bytes.size()))
    {
    }
    // Returns fixed values so the expected VV arguments can be worked out by hand: with devinit
    // set, 0x2000 from here becomes 0x2010 through MapExtendedOffset.
    uint32_t GetInfoDword88() override { return 0x2000; }
    // Returns -1 when devinit is cleared, so the test can send VV with no mapped offset.
    int32_t MapExtendedOffset(int32_t offset) override { return devinit ? offset + 0x10 : -1; }
    int32_t GetInfoPointer7Offset() override { return initPointer ? 0x3456 : -1; }
    // tables stays -1, which reaches the microcode as 0xFFFFFFFF in the devinit answer.
    void GetDevinitOffsets(int32_t& scriptTable, int32_t& tables) override
    {
        scriptTable = 0x1234;
        tables = -1;
    }
    // Keeps a copy of the block, so the tests can see exactly what the loader wrote into the
    // image.
    bool WriteCertInfoBlock(const uint8_t* bytes, uint32_t count) override
    {
        certInfo.assign(bytes, bytes + count);
        return true;
    }

    bool devinit = true;
    bool initPointer = true;
    std::vector<uint8_t> certInfo;
};

// An image signed under the test chain, which the rig's machine trusts.
const std::vector<uint8_t>& ImageBytes()
{
    // Built once and shared by every test and case in this file, because building a signed image
    // is costly.
    static const std::vector<uint8_t> bytes = testkit::BuildSignedImage().bytes;
    return bytes;
}

// A Dolvik1 rig whose machine trusts the test root.
struct TrustingRig : KestrixRig
{
    // The root is set on the machine before any Load, so the microcode checks signatures against
    // the test chain.
    explicit TrustingRig(SimKestrixConfig config = {}) : KestrixRig(std::move(config))
    {
        scope.Machine().SetTrustedRoot(
            {testkit::TestRootContainer(), testkit::TestRootPassPhrase()});
    }
};

// Makes the model raise one push request for count bytes at offset, taken from the init-from-ROM
// segment when fromIfr is set.
SimKestrixConfig WithProbe(uint32_t offset, uint32_t count, bool fromIfr = false)
{
    SimKestrixConfig config;
    config.vvProbe = SimKestrixConfig::Probe{offset, count, fromIfr};
    return config;
}

uint32_t ImageWord(size_t offset)
{
    return KestrixWordAt(ImageBytes(), offset);
}

// Fourteen bytes: not a whole number of 4-byte words, and each byte differs from the others.
const std::vector<uint8_t> kCertInfo = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                                        0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE};

TEST(KestrixVerify, ServesRequestsAndLandsTheCertificateInformationInTheImage)
{
    SimKestrixConfig config = WithProbe(0x10, 12);
    config.vvCertInfo = kCertInfo;
    TrustingRig rig(config);
    CRefPtr<CKestrixLoader> loader = rig.Load();
    // The Writes below give all ten transfer registers (0x10A450 to 0x10A474) and 0x10A47C the
    // values that are checked after the command.
    rig.gpu->SetRegister(0x10A454, 0x5555);
    rig.gpu->SetRegister(0x10A47C, 0x1234);
    for (uint32_t k = 0; k < 10; ++k)
    {
        rig.kestrix->Write(0x10A450 + 4 * k, 0xAA00 + k);
    }
    // 0x10A47C lies beyond the ten transfer registers, yet it too must read back as 0x77 after the
    // command.
    rig.kestrix->Write(0x10A47C, 0x77);
    // held owns the image; the raw pointer is kept only so certInfo can be read afterwards.
    auto* image = new CRecordingImage(ImageBytes());
    CRefPtr<IROMImage> held(image);
    const std::vector<uint8_t> certificate = {1, 2, 3, 4, 5};

    EXPECT_EQ(loader->SendVVCommand(rig.adapter, held, &certificate, &rig.log), 0u);

    const CSimKestrix::Command& vv = rig.kestrix->Commands().back();
    EXPECT_EQ(vv.id, kVV);
    // Only the first four arguments are compared: 5 matches the certificate's five bytes, 0x2010
    // is 0x2000 moved by MapExtendedOffset's 0x10, and 0x3456 is GetInfoPointer7Offset.
    EXPECT_EQ(std::vector<uint32_t>(vv.arguments.begin(), vv.arguments.begin() + 4),
              (std::vector<uint32_t>{0xB, 5, 0x2010, 0x3456}));
    EXPECT_EQ(rig.kestrix->ReadDmem(CSimKestrix::kPmuBase, 0x1000, 5), certificate);
    // Three image words at 0x10 answered the push request, the devinit
    // offsets the devinit request.
    const std::vector<uint32_t>& pushed = rig.kestrix->VVPushedWords();
    // The probe asks for 12 bytes at 0x10, which is three words from 0x10, 0x14 and 0x18, so the
    // fourth register must be 0.
    EXPECT_EQ(pushed[0], ImageWord(0x10));
    EXPECT_EQ(pushed[2], ImageWord(0x18));
    EXPECT_EQ(pushed[3], 0u);
    // 0x1234 is scriptTable, and 0xFFFFFFFF is tables' -1 read as an unsigned 32-bit word.
    EXPECT_EQ(rig.kestrix->VVDevinitWords(), (std::vector<uint32_t>{0x1234, 0xFFFFFFFF}));
    // The block reached the image and the loader keeps it.
    EXPECT_EQ(image->certInfo, kCertInfo);
    EXPECT_EQ(loader->GetCertificateInformation().byteCount, kCertInfo.size());
    EXPECT_EQ(loader->GetCertificateInformation().flags, 1u);
    // The borrowed registers are given back.
    for (uint32_t k = 0; k < 10; ++k)
    {
        EXPECT_EQ(rig.kestrix->Read(0x10A450 + 4 * k), 0xAA00 + k);
    }
    EXPECT_EQ(rig.kestrix->Read(0x10A47C), 0x77u);
    // The log must name the command and report how many loops the wait took.
    EXPECT_NE(rig.logText.str().find("Send PMU VV Command... \n"), std::string::npos);
    EXPECT_NE(rig.logText.str().find(" waiting loops\n"), std::string::npos);
}

// The bytes with one of them changed.
std::vector<uint8_t> Changed(std::vector<uint8_t> bytes, size_t offset)
{
    // XOR with 0x5A always changes the byte; at() throws if offset lies past the image.
    bytes.at(offset) ^= 0x5A;
    return bytes;
}

// The microcode pulls the image through push requests of at most 40 bytes at
// 20-bit offsets (of the image, or of its init-from-ROM segment) and accepts
// only an image whose signing certificate's chain ends in the machine's root
// and whose hashes and signatures over the signed ranges hold.
TEST(KestrixVerify, TheMicrocodeAcceptsOnlyImagesSignedUnderTheMachinesRoot)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> image;
        bool machineNamesTestRoot;
        uint32_t result;
    };
    // Each spec changes one thing from the default signed image, so each case fails for a single
    // reason.
    testkit::SignedImageSpec throwaway;
    throwaway.masterSigner = testkit::kStrangerKey;
    testkit::SignedImageSpec x509;
    x509.packageKind = 1;
    testkit::SignedImageSpec withInitFromRom;
    withInitFromRom.initFromRom = 0x800;
    const testkit::SignedImage segmented = testkit::BuildSignedImage(withInitFromRom);
    testkit::SignedImageSpec shortSegmentRange = withInitFromRom;
    // One byte short of the 0x800-byte segment, so the segment's last byte is covered by no range.
    shortSegmentRange.ifrRangeSize = 0x7FF;
    testkit::SignedImageSpec preserveSigned;
    preserveSigned.preserveSignature = true;
    const testkit::SignedImage withPreserveSignature = testkit::BuildSignedImage(preserveSigned);
    // Byte offsets of the default image's parts, used to pick which byte to change.
    const testkit::SignedImageLayout layout = testkit::BuildSignedImage().layout;
    const std::vector<Case> cases = {
        {"signed under the machine's root", ImageBytes(), true, 0},
        {"behind an init-from-ROM segment", testkit::BuildSignedImage(withInitFromRom).bytes, true,
         0},
        // CMD_VBIOS_VERIFY_CERT_VERIFY_FAIL.
        {"master signed by a throwaway key", testkit::BuildSignedImage(throwaway).bytes, true, 15},
        {"machine trusting the built-in root", ImageBytes(), false, 15},
        // CMD_VBIOS_VERIFY_CERT_PARSE_FAIL.
        {"X.509 package", testkit::BuildSignedImage(x509).bytes, true, 14},
        // CMD_VBIOS_VERIFY_CERT_NOT_FOUND.
        {"unsigned image", testkit::CGpuImageBuilder().Block(0, 0x1000).Build(), true, 13},
        // CMD_VBIOS_VERIFY_BIOS_SIG_FAIL: a byte of each kind of signed range.
        {"a byte of the x86 block changed", Changed(ImageBytes(), layout.bodyByte), true, 17},
        {"a byte of the preserved data changed",
         Changed(ImageBytes(), layout.x86Block + layout.preservedData), true, 17},
        {"a word of the signature block's header changed",
         Changed(ImageBytes(), layout.signatureBlock + 12), true, 17},
        {"a byte of the init-from-ROM segment changed", Changed(segmented.bytes, 0x100), true, 17},
        {"the stored body hash changed", Changed(ImageBytes(), layout.signatureBlock + 36 + 128),
         true, 17},
        {"the preserve signature changed",
         Changed(withPreserveSignature.bytes, layout.x86Block + layout.preserveSignature + 5), true,
         17},
        {"preserve signature in place", withPreserveSignature.bytes, true, 0},
        // CMD_VBIOS_VERIFY_HAT_FAIL: the segment's range misses its last byte.
        {"init-from-ROM range shorter than the segment",
         testkit::BuildSignedImage(shortSegmentRange).bytes, true, 16},
        // No signed range covers the certificate information.
        {"a byte of the certificate information changed",
         Changed(ImageBytes(), layout.certInfo + 0x30), true, 0},
    };
    // Each case gets a fresh rig, so trust, command history and push requests never carry over
    // from one case to the next.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SimKestrixConfig config;
        config.vvCertInfo = kCertInfo;
        KestrixRig rig(config);
        if (c.machineNamesTestRoot)
        {
            rig.scope.Machine().SetTrustedRoot(
                {testkit::TestRootContainer(), testkit::TestRootPassPhrase()});
        }
        CRefPtr<CKestrixLoader> loader = rig.Load();
        auto* image = new CRecordingImage(c.image);
        CRefPtr<IROMImage> held(image);

        EXPECT_EQ(loader->SendVVCommand(rig.adapter, held, nullptr, &rig.log), c.result);

        // The block must reach the image exactly when verification returns 0, and never after a
        // failure.
        EXPECT_EQ(image->certInfo.empty(), c.result != 0);
        const std::vector<uint32_t>& requests = rig.kestrix->VVPushRequests();
        // More than one request shows the image was pulled in pieces, not in one transfer.
        EXPECT_GT(requests.size(), 1u);
        for (const uint32_t request : requests)
        {
            // A push request on the image or on its init-from-ROM segment.
            EXPECT_EQ(request >> 29, 1u) << std::hex << request;
            // Bits 20 to 27 hold the byte count; 40 bytes is the most the ten 4-byte transfer
            // registers can carry.
            EXPECT_LE((request >> 20) & 0xFF, 40u) << std::hex << request;
        }
    }
}

TEST(KestrixVerify, PushRequests)
{
    struct Case
    {
        const char* name;
        uint32_t offset;
        uint32_t count;
        bool fromIfr;
        std::vector<uint32_t> pushed; // the ten transfer registers
    };
    // Forty bytes from 0x100 fill all ten registers, one image word each from 0x100 to 0x124.
    std::vector<uint32_t> all(10);
    for (uint32_t k = 0; k < 10; ++k)
    {
        all[k] = ImageWord(0x100 + 4 * k);
    }
    const std::vector<Case> cases = {
        {"ten registers", 0x100, 40, false, all},
        {"a part word is sent whole",
         0x20,
         6,
         false,
         {ImageWord(0x20), ImageWord(0x24), 0, 0, 0, 0, 0, 0, 0, 0}},
        {"no IFR segment", 0x20, 8, true, std::vector<uint32_t>(10, 0)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The probe comes from the case, and the rig trusts the test root, so every case's
        // verification succeeds.
        TrustingRig rig(WithProbe(c.offset, c.count, c.fromIfr));
        CRefPtr<CKestrixLoader> loader = rig.Load();
        // Each register is preset to 0xEEEE, so a 0 in an unused one shows the loader cleared it
        // instead of leaving old data.
        for (uint32_t k = 0; k < 10; ++k)
        {
            rig.kestrix->Write(0x10A450 + 4 * k, 0xEEEE);
        }
        CRefPtr<IROMImage> image(new CRecordingImage(ImageBytes()));
        EXPECT_EQ(loader->SendVVCommand(rig.adapter, image, nullptr, &rig.log), 0u);
        // With 6 bytes the second word is sent whole, not cut to two bytes; the default image has
        // no init-from-ROM segment, so that case answers ten zeros.
        EXPECT_EQ(rig.kestrix->VVPushedWords(), c.pushed);
    }
}

TEST(KestrixVerify, ArgumentsWithoutCertificateOrOffsets)
{
    TrustingRig rig;
    CRefPtr<CKestrixLoader> loader = rig.Load();
    auto* image = new CRecordingImage(ImageBytes());
    // Both hooks now return -1, and with no certificate all four compared arguments come out 0.
    image->devinit = false;
    image->initPointer = false;
    CRefPtr<IROMImage> held(image);
    EXPECT_EQ(loader->SendVVCommand(rig.adapter, held, nullptr, &rig.log), 0u);
    const CSimKestrix::Command& vv = rig.kestrix->Commands().back();
    EXPECT_EQ(std::vector<uint32_t>(vv.arguments.begin(), vv.arguments.begin() + 4),
              (std::vector<uint32_t>{0, 0, 0, 0}));
    // No block offered: nothing written into the image.
    EXPECT_TRUE(image->certInfo.empty());
}

TEST(KestrixVerify, AFailedVerificationIsReportedAndKeepsNoOldBlock)
{
    SimKestrixConfig config;
    config.vvCertInfo = kCertInfo;
    TrustingRig rig(config);
    CRefPtr<CKestrixLoader> loader = rig.Load();
    CRefPtr<IROMImage> image(new CRecordingImage(ImageBytes()));
    ASSERT_EQ(loader->SendVVCommand(rig.adapter, image, nullptr, &rig.log), 0u);
    // A first, successful run proves a block is held before the failing run is expected to drop
    // it.
    ASSERT_EQ(loader->GetCertificateInformation().bytes.size(), 16u);

    // The model now finishes VV with error 72, which the message shows in hex as 00000048.
    rig.kestrix->Config().errorCodes[kVV] = 72;
    EXPECT_EQ(loader->SendVVCommand(rig.adapter, image, nullptr, &rig.log), 72u);
    // The failed run drops the earlier block instead of keeping it.
    EXPECT_TRUE(loader->GetCertificateInformation().bytes.empty());
    EXPECT_EQ(rig.ui->messages.back(),
              "1:Command id:3000000E Command: KR_UCODE_CMD_COMMAND_VV failed\n"
              "Command Status:KR_UCODE_CMD_STS_COMPLETE  Error Code: 00000048\n"
              "Error: KR_UCODE_ERR_CODE_GPU_INITIALIZATION_SCRIPTS_SIG_CHECK_FAILED \n");
}

TEST(KestrixVerify, CertificateInformationOutsideDataMemoryIsRefused)
{
    SimKestrixConfig config;
    config.vvCertInfo = kCertInfo;
    // 0xFFF8 plus the 14-byte block reaches 0x10006; the verification still returns 0, and only
    // the block is refused.
    config.vvCertInfoOffset = 0xFFF8;
    TrustingRig rig(config);
    CRefPtr<CKestrixLoader> loader = rig.Load();
    auto* image = new CRecordingImage(ImageBytes());
    CRefPtr<IROMImage> held(image);
    EXPECT_EQ(loader->SendVVCommand(rig.adapter, held, nullptr, &rig.log), 0u);
    EXPECT_TRUE(image->certInfo.empty());
    EXPECT_EQ(rig.ui->messages.back(), "1: VV certificate information is out of range");
}

TEST(KestrixVerify, WithoutLoadedMicrocodeTouchesNothing)
{
    KestrixRig rig;
    // Built straight from a path that does not exist, so no microcode is loaded.
    CRefPtr<CKestrixLoader> loader(new CKestrixLoader(
        GetConsole(), rig.adapter, "/nonexistent/ucode.bin", KESTRIX_PMU, false));
    // From here on the GPU records every register access, so the empty list at the end shows
    // nothing was touched.
    rig.gpu->RecordAccesses(true);
    CRefPtr<IROMImage> image(new CRecordingImage(ImageBytes()));
    // VV reports 10 here, while the other commands below report 1.
    EXPECT_EQ(loader->SendVVCommand(rig.adapter, image, nullptr, &rig.log), 10u);
    // Other commands of a loader that never loaded do not complete.
    EXPECT_EQ(loader->IdentifyEEPROM(), 1u);
    std::array<uint8_t, 32> ecid{};
    EXPECT_EQ(loader->ReadECID(ecid, 1), 1u);
    EXPECT_TRUE(rig.gpu->Accesses().empty());
}

TEST(KestrixVerify, APushRequestTooLargeToAnswerDoesNotHoldTheWaitForEver)
{
    // 41 to 44 bytes need eleven words, one more than the transfer registers
    // hold: the request stays unanswered, the register behind the last one is
    // not written, and the request's passes, which the wait does not count,
    // run out.
    constexpr uint32_t kPastTheTransferRegisters = 0x10A478;
    // Each count from 41 to 44 rounds up to eleven words.
    for (const uint32_t count : {41u, 42u, 43u, 44u})
    {
        SCOPED_TRACE(count);
        TrustingRig rig(WithProbe(0x10, count));
        CRefPtr<CKestrixLoader> loader = rig.Load();
        // A marker value that shows whether the loader wrote past the last transfer register.
        rig.gpu->SetRegister(kPastTheTransferRegisters, 0x5EA1ED);
        CRefPtr<IROMImage> image(new CRecordingImage(ImageBytes()));
        // The request goes unanswered, the wait runs out and VV reports 1 with the mailbox value.
        EXPECT_EQ(loader->SendVVCommand(rig.adapter, image, nullptr, &rig.log), 1u);
        EXPECT_EQ(rig.ui->messages.back(), "1: VV Command failed to complete mailbox0 = 2000000E");
        EXPECT_TRUE(rig.kestrix->VVPushedWords().empty());
        EXPECT_EQ(rig.gpu->Register(kPastTheTransferRegisters), 0x5EA1EDu);
    }
}

// After a command that timed out, the verification's or another's, nothing
// reaches the mailbox, verifications included, until the engine is reset.
TEST(KestrixVerify, NothingIsSentAfterATimeoutUntilTheEngineIsReset)
{
    CRefPtr<IROMImage> image(new CRecordingImage(ImageBytes()));
    struct Case
    {
        const char* name;
        uint32_t stuck;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"a verification", kVV, "1: VV Command failed to complete mailbox0 = 2000000E"},
        {"another command", KR_UCODE_CMD_COMMAND_CLOSE,
         "1: Command failed to complete mailbox0 = 2000000B"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SimKestrixConfig config;
        config.neverComplete = {c.stuck};
        KestrixRig rig(config);
        CRefPtr<CKestrixLoader> loader = rig.Load();
        // The stuck command is sent as VV or as a plain command, and either way it reports 1.
        const uint32_t stuckResult = c.stuck == kVV
                                         ? loader->SendVVCommand(rig.adapter, image, nullptr, &rig.log)
                                         : loader->SendCommand(c.stuck);
        EXPECT_EQ(stuckResult, 1u);
        EXPECT_EQ(rig.ui->messages.back(), c.failure);
        // Counted now so the attempts that follow can be shown to add no mailbox write.
        const uint32_t writes = rig.kestrix->MailboxWrites();

        // A plain command and a verification are both refused, and neither reaches the mailbox.
        EXPECT_EQ(loader->SendCommand(KR_UCODE_CMD_COMMAND_EID), 1u);
        EXPECT_EQ(loader->SendVVCommand(rig.adapter, image, nullptr, &rig.log), 1u);
        EXPECT_EQ(rig.ui->messages.back(),
                  "1: Command not sent: the microcode did not complete an earlier command");
        EXPECT_EQ(rig.kestrix->MailboxWrites(), writes);

        // The reset comes first and then the model completes commands again, so CLOSE must add
        // exactly one mailbox write.
        loader->ResetEngine(*rig.adapter);
        rig.kestrix->Config().neverComplete.clear();
        loader->SendCommand(KR_UCODE_CMD_COMMAND_CLOSE);
        EXPECT_EQ(rig.kestrix->MailboxWrites(), writes + 1);
    }
}
} // namespace
