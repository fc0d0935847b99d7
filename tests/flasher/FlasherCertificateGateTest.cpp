// The certificate gate: which answers of the chain check and of the
// microcode let an image through, and what a refusal shows and logs.

#include "FakeEEPROM.h"
#include "FirmwareImages.h"
#include "FlasherMachine.h"
#include "testkit/CapturedOutput.h"

#include <gtest/gtest.h>

#include <iostream>

namespace
{
// kShortShown is the same line followed by an empty line, as the console shows it in the microcode
// cases.
const char* const kShort = "\nUpdate Aborted - Invalid firmware image detected.\n";
const char* const kShortShown = "\nUpdate Aborted - Invalid firmware image detected.\n\n";

// One answer of the chain check, whether the gate lets the image through, and the line it logs on
// refusal.
struct LevelCase
{
    int32_t level;
    bool accepted;
    const char* logLine;
};

// Only 2, 5 and 7 pass; 1 has its own message, and every other answer gets the generic one.
const LevelCase kLevelCases[] = {
    {2, true, ""},
    {5, true, ""},
    {7, true, ""},
    {1, false, "BCRT Error: VBIOS uncertified"},
    {8, false, "BCRT Error: Certificate verification failed"},
    // Answers the check is not known to give are refused too.
    {0, false, "BCRT Error: Certificate verification failed"},
    {9, false, "BCRT Error: Certificate verification failed"},
    {-1, false, "BCRT Error: Certificate verification failed"},
};
} // namespace

TEST(FlasherCertificateGate, OlderKindsPassOnlyTheVendorLevels)
{
    // An adapter of kind 9, with an EEPROM marked secure, so the chain check is run.
    CFlasherMachine rig({{0x0900, 9, MakeFirmware()}});
    CRefPtr<IROMImage> image = FirmwareBuilder().BuildImage();
    CRefPtr<CFakeEEPROM> secure(new CFakeEEPROM(256, 4, true));
    secure->secure = true;
    for (const LevelCase& c : kLevelCases)
    {
        SCOPED_TRACE(c.level);
        int checks = 0;
        // Only the first service, the chain check, is installed; the comma operator counts the
        // call and answers the case's level.
        rig.flasher->SetCertificateGateServices(
            {[&](CRefPtr<IROMImage>, CLog*) { return ++checks, c.level; }, {}, {}, {}});
        rig.logText.str("");
        // Preset to the opposite answer, so the check at the end proves that the gate wrote its
        // own verdict.
        secure->softwareVerdict = !c.accepted;
        testkit::CCapturedOutput console(rig.uiConsole.Out());
        EXPECT_EQ(rig.flasher->VerifyImageCertificate(rig.Adapter(0), image, secure.get(), nullptr,
                                                      &rig.log, false),
                  c.accepted ? 0 : -1);
        EXPECT_EQ(checks, 1);
        EXPECT_EQ(rig.Logged(), c.accepted ? "" : "\n" + std::string(c.logLine) + "\n");
        // The console gets the short refusal plus one more line break; an accepted image shows
        // nothing.
        EXPECT_EQ(console.Text(), c.accepted ? "" : std::string(kShort) + "\n");
        // The EEPROM behind the microcontroller writes what the gate let
        // through, and only that.
        EXPECT_EQ(secure->softwareVerdict, std::optional<bool>(c.accepted));
    }
    // A check that throws leaves an earlier acceptance withdrawn.
    rig.flasher->SetCertificateGateServices(
        {[](CRefPtr<IROMImage>, CLog*) -> int32_t { throw std::runtime_error("broken chain"); },
         {},
         {},
         {}});
    // Preset to an acceptance, so the assertion below shows that the throw replaced it with false.
    secure->softwareVerdict = true;
    EXPECT_THROW(rig.flasher->VerifyImageCertificate(rig.Adapter(0), image, secure.get(), nullptr,
                                                     &rig.log, false),
                 std::runtime_error);
    EXPECT_EQ(secure->softwareVerdict, std::optional<bool>(false));
}

TEST(FlasherCertificateGate, DirectEEPROMsAreNotCheckedAndMissingChecksRefuse)
{
    // Two adapters, of kinds 8 and 12, for the two refusals without services.
    CFlasherMachine rig({{0x0800, 8, MakeFirmware()}, {0x0C00, 12, MakeFirmware()}});
    CRefPtr<IROMImage> image = FirmwareBuilder().BuildImage();
    int checks = 0;
    rig.flasher->SetCertificateGateServices(
        {[&](CRefPtr<IROMImage>, CLog*) { return ++checks, 8; }, {}, {}, {}});
    CRefPtr<CFakeEEPROM> direct(new CFakeEEPROM(256, 4, true));
    // An EEPROM not marked secure passes with 0, and the chain check is never called.
    EXPECT_EQ(rig.flasher->VerifyImageCertificate(rig.Adapter(0), image, direct.get(), nullptr,
                                                  &rig.log, true),
              0);
    EXPECT_EQ(checks, 0);

    // With every service empty, kind 8 and kind 12 are both refused, each with its own message, in
    // that order.
    rig.flasher->SetCertificateGateServices({});
    CRefPtr<CFakeEEPROM> secure(new CFakeEEPROM(256, 4, true));
    secure->secure = true;
    testkit::CCapturedOutput console(rig.uiConsole.Out());
    EXPECT_EQ(rig.flasher->VerifyImageCertificate(rig.Adapter(0), image, secure.get(), nullptr,
                                                  &rig.log, true),
              -1);
    EXPECT_EQ(rig.flasher->VerifyImageCertificate(rig.Adapter(1), image, secure.get(), nullptr,
                                                  &rig.log, true),
              -1);
    EXPECT_EQ(console.Text(), "\nERROR:BIOS Cert Verification Error, Update aborted\n\n"
                              "\nERROR: VBIOS uncertified, Update aborted\n\n");

    // A newer kind whose microcode would accept, with nothing installed to
    // find the code the signature leaves out, is refused too.
    int asked = 0;
    // The package locator and the microcode verifier are given, but the fourth service, which
    // finds code the signature leaves out, is empty.
    rig.flasher->SetCertificateGateServices(
        {{},
         [](CRefPtr<IROMImage>) { return 0x800; },
         [&](CRefPtr<IDisplayAdapter>, CRefPtr<IEEPROM>, CRefPtr<IROMImage>, CRefPtr<IBCRTCert>,
             CLog*, bool) { return ++asked, 0; },
         {}});
    // Format 2 at the package's offset, the format the microcode cases accept.
    image->SetDword(0x800, 2);
    EXPECT_EQ(rig.flasher->VerifyImageCertificate(rig.Adapter(1), image, secure.get(), nullptr,
                                                  &rig.log, true),
              -1);
    // The refusal comes before the microcode would be asked.
    EXPECT_EQ(asked, 0);
}

namespace
{
// One setup of the image and the microcode, with the log and both console texts the gate must give
// for it.
struct MicrocodeCase
{
    const char* name;
    int32_t package; // -1: none; else the package's format version is 1 at 0x800
    uint32_t format;
    int32_t verified; // the microcode's answer
    uint32_t sku;     // register 0x2128C
    int32_t result;
    const char* logged;
    const char* shown;
    // Shown without the progress (the packaged updater): the short line,
    // which names the microcode's answer when the microcode refused.
    const char* shownShort;
    // Where a code block the signature does not cover lies, -1 for none.
    int32_t unsignedCode = -1;
};

// When the microcode refuses, the result is its own answer (for example 0x48); earlier refusals
// and the SKU refusal give -1. An answer with no known name is shown as eight hex digits, so 0x30
// becomes 00000030.
const MicrocodeCase kMicrocodeCases[] = {
    {"accepted", 0x800, 2, 0, 0, 0, "\nBCRT: Start Certificate 2.0 verification by PMU\n", "",
     ""},
    {"no package", -1, 2, 0, 0, -1, "\nBCRT Error: VBIOS uncertified\n",
     "\nERROR: VBIOS uncertified, Update aborted\n\n", kShortShown},
    {"old package", 0x800, 1, 0, 0, -1, "\nBCRT Error: Invalid Certificate Version found\n",
     "\nERROR:BIOS Cert Verification Error, Update aborted\n\n", kShortShown},
    {"scripts", 0x800, 2, 0x48, 0, 0x48,
     "\nBCRT: Start Certificate 2.0 verification by PMU\n\nGPU Initialization scripts signature "
     "check failed. Update aborted.\n",
     "\nGPU Initialization scripts signature check failed. Update aborted.\n\n",
     "\nUpdate Aborted - Invalid firmware image detected "
     "(KR_UCODE_ERR_CODE_GPU_INITIALIZATION_SCRIPTS_SIG_CHECK_FAILED).\n\n"},
    {"tables", 0x800, 2, 0x47, 0, 0x47,
     "\nBCRT: Start Certificate 2.0 verification by PMU\n\nGPU Initialization tables signature "
     "check failed. Update aborted.\n",
     "\nGPU Initialization tables signature check failed. Update aborted.\n\n",
     "\nUpdate Aborted - Invalid firmware image detected "
     "(KR_UCODE_ERR_CODE_GPU_INITIALIZATION_TABLES_SIG_CHECK_FAILED).\n\n"},
    {"other failure", 0x800, 2, 5, 0, 5,
     "\nBCRT: Start Certificate 2.0 verification by PMU\n\nBCRT Error: Certificate 2.0 "
     "verification failed\n",
     "\nBIOS Cert 2.0 Verification Error, Update aborted.\n\n",
     "\nUpdate Aborted - Invalid firmware image detected "
     "(KR_UCODE_ERR_CODE_CMD_EWR_BUF_RD_ERROR).\n\n"},
    {"a failure the microcode is not known to give", 0x800, 2, 0x30, 0, 0x30,
     "\nBCRT: Start Certificate 2.0 verification by PMU\n\nBCRT Error: Certificate 2.0 "
     "verification failed\n",
     "\nBIOS Cert 2.0 Verification Error, Update aborted.\n\n",
     "\nUpdate Aborted - Invalid firmware image detected (Error Code: 00000030).\n\n"},
    // The microcode vouches for the signed ranges only: an image with code
    // beside them is refused before the microcode is asked.
    {"a code block the signature does not cover", 0x800, 2, 0, 0, -1,
     "\nCode block at 0x00010600 is not signed.\n\nBCRT Error: Certificate verification failed\n",
     "\nERROR:BIOS Cert Verification Error, Update aborted\n\n", kShortShown, 0x10600},
    {"SKU without signature type 3", 0x800, 2, 0, 2, -1,
     "\nBCRT: Start Certificate 2.0 verification by PMU\n\nCompatibility Error: Invalid ROMVISE "
     "Version found\n",
     "\nThis version of Romvise is not compatible with this version of HW SKU, Update "
     "aborted.\n\n",
     "\nThis version of Romvise is not compatible with this version of HW SKU, Update "
     "aborted.\n\n"},
};
} // namespace

TEST(FlasherCertificateGate, NewerKindsAskTheMicrocodeThenTheHardwareSku)
{
    // A kind-12 adapter, mapped on the bus, whose SKU register each case sets.
    CFlasherMachine rig({{0x0C00, 12, MakeFirmware()}});
    rig.bus->MapAdapter(rig.Adapter(0));
    CRefPtr<CFakeEEPROM> secure(new CFakeEEPROM(256, 4, true));
    secure->secure = true;
    for (const MicrocodeCase& c : kMicrocodeCases)
    {
        SCOPED_TRACE(c.name);
        // A fresh image per case, so one case's format word cannot carry over into the next.
        CRefPtr<IROMImage> image = FirmwareBuilder().BuildImage();
        image->SetDword(0x800, c.format);
        rig.Gpu(0).SetRegister(0x2128C, c.sku);
        int asked = 0;
        // Every service but the chain check is given, and each answers from the case.
        rig.flasher->SetCertificateGateServices(
            {{},
             [&](CRefPtr<IROMImage>) { return c.package; },
             [&](CRefPtr<IDisplayAdapter>, CRefPtr<IEEPROM>, CRefPtr<IROMImage>, CRefPtr<IBCRTCert>,
                 CLog*, bool) { return ++asked, c.verified; },
             [&](CRefPtr<IROMImage>) { return c.unsignedCode; }});
        // Each case runs with and without progress; only the expected console text differs between
        // the two runs.
        for (const bool showProgress : {true, false})
        {
            SCOPED_TRACE(showProgress ? "progress shown" : "progress not shown");
            asked = 0;
            rig.logText.str("");
            testkit::CCapturedOutput console(rig.uiConsole.Out());
            EXPECT_EQ(rig.flasher->VerifyImageCertificate(rig.Adapter(0), image, secure.get(),
                                                          nullptr, &rig.log, showProgress),
                      c.result);
            // The microcode is asked once, unless a missing package, format 1 or an unsigned code
            // block refuses first.
            EXPECT_EQ(asked, c.package == -1 || c.format == 1 || c.unsignedCode != -1 ? 0 : 1);
            EXPECT_EQ(rig.Logged(), c.logged);
            EXPECT_EQ(console.Text(), showProgress ? c.shown : c.shownShort);
            // The microcode's own verification governs these writes; an image
            // the SKU refuses loses the acceptance the microcode gave it.
            const bool skuRefused = std::string(c.shown).find("HW SKU") != std::string::npos;
            // The gate writes a verdict only when the SKU refuses, and then it writes false;
            // otherwise the field stays unset.
            EXPECT_EQ(secure->softwareVerdict,
                      skuRefused ? std::optional<bool>(false) : std::optional<bool>());
            // Cleared so that the second run also starts unset.
            secure->softwareVerdict.reset();
        }
    }
}

// Cendra2 keeps its hardware SKU in three one-bit registers, not in the SKU
// register the later kinds read.
TEST(FlasherCertificateGate, Cendra2ReadsItsSkuFromThreeBitRegisters)
{
    struct SkuCase
    {
        const char* name;
        uint32_t skuRegister; // 0x2128C
        uint32_t bit0, bit1, bit2;
        int32_t result;
    };
    // The SKU comes from bit 0 of the three registers, lowest first: 0, 1, 0 gives SKU 2, which is
    // refused; 0x2, 0, 0x6 all have bit 0 clear, so the SKU is 0.
    const SkuCase cases[] = {
        {"the SKU register means nothing here", 2, 0, 0, 0, 0},
        {"SKU 2 needs signature type 3", 0, 0, 1, 0, -1},
        {"only bit 0 of each register counts", 0, 0x2, 0, 0x6, 0},
    };
    // A kind-10 adapter, the kind that reads the three bit registers.
    CFlasherMachine rig({{0x0A00, 10, MakeFirmware()}});
    rig.bus->MapAdapter(rig.Adapter(0));
    CRefPtr<CFakeEEPROM> secure(new CFakeEEPROM(256, 4, true));
    secure->secure = true;
    // Package at 0x800, a microcode that always accepts and no unsigned code, so only the SKU
    // decides.
    rig.flasher->SetCertificateGateServices(
        {{},
         [](CRefPtr<IROMImage>) { return 0x800; },
         [](CRefPtr<IDisplayAdapter>, CRefPtr<IEEPROM>, CRefPtr<IROMImage>, CRefPtr<IBCRTCert>,
            CLog*, bool) { return 0; },
         [](CRefPtr<IROMImage>) { return -1; }});
    for (const SkuCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        rig.Gpu(0).SetRegister(0x2128C, c.skuRegister);
        rig.Gpu(0).SetRegister(0x216AC, c.bit0);
        rig.Gpu(0).SetRegister(0x216B0, c.bit1);
        rig.Gpu(0).SetRegister(0x216B4, c.bit2);
        CRefPtr<IROMImage> image = FirmwareBuilder().BuildImage();
        // Format 2, so the package passes the version check.
        image->SetDword(0x800, 2);
        // Captures the console, so refusals do not reach the test output.
        testkit::CCapturedOutput console(rig.uiConsole.Out());
        EXPECT_EQ(rig.flasher->VerifyImageCertificate(rig.Adapter(0), image, secure.get(), nullptr,
                                                      &rig.log, true),
                  c.result);
    }
}
