// The certificate gate before an image is programmed into an EEPROM reached
// through the Kestrix microcontroller.

#include "core/TextHelpers.h"
#include "core/UserInterface.h"
#include "eeprom/KestrixLoader.h"
#include "flasher/FlasherImpl.h"
#include "hw/catalogue/AdapterCatalogue.h"

namespace
{
constexpr uint32_t kSkuRegister = 0x2128C;
constexpr uint32_t kSkuBit0Register = 0x216AC;
constexpr uint32_t kSkuBit1Register = 0x216B0;
constexpr uint32_t kSkuBit2Register = 0x216B4;
constexpr uint8_t kSkuSignatureType = 3;
constexpr uint32_t kOldPackageFormat = 1;

const char* const kShortRefusal = "\nUpdate Aborted - Invalid firmware image detected.\n";

struct Refusal
{
    const char* logLine;
    const char* detailed;
};

const Refusal kUncertified{"BCRT Error: VBIOS uncertified",
                           "\nERROR: VBIOS uncertified, Update aborted\n"};
const Refusal kOldCertificate{"BCRT Error: Invalid Certificate Version found",
                              "\nERROR:BIOS Cert Verification Error, Update aborted\n"};
const Refusal kScripts{"GPU Initialization scripts signature check failed. Update aborted.",
                       "\nGPU Initialization scripts signature check failed. Update aborted.\n"};
const Refusal kTables{"GPU Initialization tables signature check failed. Update aborted.",
                      "\nGPU Initialization tables signature check failed. Update aborted.\n"};
const Refusal kCertificate20{"BCRT Error: Certificate 2.0 verification failed",
                             "\nBIOS Cert 2.0 Verification Error, Update aborted.\n"};
const Refusal kChainFailed{"BCRT Error: Certificate verification failed",
                           "\nERROR:BIOS Cert Verification Error, Update aborted\n"};

// Logs the refusal and shows it (unless there is no one to show it to): in
// detail with the progress shown, else only the short line, the detail
// staying in the log file.
int32_t Refuse(IUserInterface* ui, const Refusal& refusal, bool showProgress, CLog* log,
               int32_t result = kCertificateRefused,
               const std::string& shortRefusal = kShortRefusal)
{
    LogLine(log, showProgress ? LogTier::Console : LogTier::Detail, std::string("\n") + refusal.logLine);
    if (ui)
    {
        ui->ShowMessage(MessageKind::Line, showProgress ? refusal.detailed : shortRefusal);
    }
    return result;
}

// The short line of an image the microcode refused names the microcode's
// answer as the report of the failed command does, which only the
// engineering program shows.
std::string MicrocodeShortRefusal(int32_t code)
{
    const std::string name = KestrixErrorName(static_cast<uint32_t>(code));
    return "\nUpdate Aborted - Invalid firmware image detected (" +
           (name.empty() ? "Error Code: " + ToHex(static_cast<uint32_t>(code), 8) : name) + ").\n";
}

uint32_t HardwareSku(IDisplayAdapter& adapter, int32_t deviceKind)
{
    if (TraitsOfDeviceKind(deviceKind).skuInBitRegisters)
    {
        return (adapter.Read32(kSkuBit2Register) & 1) << 2 |
               (adapter.Read32(kSkuBit1Register) & 1) << 1 | (adapter.Read32(kSkuBit0Register) & 1);
    }
    return adapter.Read32(kSkuRegister) & 7;
}
} // namespace

bool IsAcceptedCertificateLevel(int32_t level)
{
    return level >= kCertificationFirstVendor && level <= kCertificationLastVendor;
}

int32_t CCertificateGate::CheckInSoftware(CRefPtr<IROMImage> image, CLog* log, bool showProgress,
                                          IUserInterface* shown)
{
    if (!m_services.verifyCertificateChain)
    {
        return Refuse(shown, kChainFailed, showProgress, log);
    }
    const int32_t level = m_services.verifyCertificateChain(image, log);
    if (level == kCertificationNoPackage)
    {
        return Refuse(shown, kUncertified, showProgress, log);
    }
    // Only the vendor levels pass; a failed chain and any answer the check
    // is not known to give are refused.
    return IsAcceptedCertificateLevel(level) ? kCertificateAccepted
                                             : Refuse(shown, kChainFailed, showProgress, log);
}

void CFlasherImpl::SetCertificateGateServices(CertificateGateServices services)
{
    m_certificateGate->SetServices(std::move(services));
}

int32_t CFlasherImpl::VerifyImageCertificate(CRefPtr<IDisplayAdapter> adapter,
                                             CRefPtr<IROMImage> image, CRefPtr<IEEPROM> eeprom,
                                             CRefPtr<IBCRTCert> certificate, CLog* log,
                                             bool showProgress)
{
    return m_certificateGate->Check(std::move(adapter), std::move(image), std::move(eeprom),
                                    std::move(certificate), log, showProgress,
                                    m_services.userInterface());
}

bool CCertificateGate::PassesQuietly(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IROMImage> image,
                                     CRefPtr<IEEPROM> eeprom)
{
    try
    {
        CLog unused;
        return Check(std::move(adapter), std::move(image), std::move(eeprom), nullptr, &unused,
                     false, nullptr) == kCertificateAccepted;
    }
    catch (const std::exception&)
    {
        return false; // a check that cannot run passes nothing
    }
}

int32_t CCertificateGate::Check(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IROMImage> image,
                                CRefPtr<IEEPROM> eeprom, CRefPtr<IBCRTCert> certificate, CLog* log,
                                bool showProgress, IUserInterface* shown)
{
    if (!eeprom->IsSecure())
    {
        return kCertificateAccepted;
    }
    const int32_t kind = adapter->GetDevice()->GetDeviceKind();
    if (TraitsOfDeviceKind(kind).softwareGate)
    {
        // The EEPROM behind the microcontroller writes only the image the
        // gate let through: it learns the verdict with the image, and a
        // check that throws leaves it refused.
        eeprom->SetSoftwareVerdict(nullptr);
        const int32_t verdict = CheckInSoftware(image, log, showProgress, shown);
        eeprom->SetSoftwareVerdict(verdict == kCertificateAccepted ? image.get() : nullptr);
        return verdict;
    }

    const int32_t package = m_services.findCertificatePackage
                                ? m_services.findCertificatePackage(image)
                                : -1;
    if (package == -1)
    {
        return Refuse(shown, kUncertified, showProgress, log);
    }
    if (image->GetDword(package) == kOldPackageFormat)
    {
        return Refuse(shown, kOldCertificate, showProgress, log);
    }
    // The microcode vouches for the signed ranges only: a code block beside
    // them (a driver put in front of, between or after the signed blocks)
    // would be written and run unchecked. The software check of the older
    // kinds refuses such an image as a failed chain; so does this one.
    if (!m_services.findUnsignedCode)
    {
        return Refuse(shown, kChainFailed, showProgress, log);
    }
    if (const int32_t unsignedCode = m_services.findUnsignedCode(image); unsignedCode != -1)
    {
        LogLine(log, LogTier::Detail,
                "\nCode block at 0x" + ToHex(static_cast<uint32_t>(unsignedCode), 8) +
                    " is not signed.");
        return Refuse(shown, kChainFailed, showProgress, log);
    }
    LogLine(log, LogTier::Detail, "\nBCRT: Start Certificate 2.0 verification by PMU");
    const int32_t verified = m_services.verifyByMicrocode
                                 ? m_services.verifyByMicrocode(
                                       adapter, eeprom, image, certificate, log, showProgress)
                                 : kCertificateRefused;
    if (verified != kCertificateAccepted)
    {
        const Refusal& refusal = verified == kMicrocodeScriptsSignatureFailed  ? kScripts
                                 : verified == kMicrocodeTablesSignatureFailed ? kTables
                                                                               : kCertificate20;
        return Refuse(shown, refusal, showProgress, log, verified, MicrocodeShortRefusal(verified));
    }
    if (HardwareSku(*adapter, kind) != 0 && image->GetDevinitSignatureType() != kSkuSignatureType)
    {
        // The microcode accepted the image, the gate does not.
        eeprom->SetSoftwareVerdict(nullptr);
        LogLine(log, LogTier::Console, "\nCompatibility Error: Invalid ROMVISE Version found");
        if (shown)
        {
            shown->ShowMessage(MessageKind::Line, "\nThis version of Romvise is not compatible with "
                                  "this version of HW SKU, Update aborted.\n");
        }
        return kCertificateRefused;
    }
    return kCertificateAccepted;
}
