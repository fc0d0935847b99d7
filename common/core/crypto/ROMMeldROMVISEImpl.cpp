// The certifying multi-image ROM file.

#include "common/core/crypto/ROMMeldROMVISEImpl.h"

namespace
{
// Writes the text on its own console line; a null log makes the failure silent.
void LogFailure(CLog* log, const char* text)
{
    if (log)
    {
        *log << LogLevel(LogTier::Console) << "\n" << text << LogEndl;
    }
}
} // namespace

CRefPtr<CROMMeldROMVISEImpl> CROMMeldROMVISEImpl::Create()
{
    return new CROMMeldROMVISEImpl(CBCRTChainOfTrust());
}

CRefPtr<CROMMeldROMVISEImpl> CROMMeldROMVISEImpl::Create(std::span<const uint8_t> rootContainer,
                                                         std::span<const uint8_t> passPhrase)
{
    return new CROMMeldROMVISEImpl(CBCRTChainOfTrust(rootContainer, passPhrase));
}

int32_t CROMMeldROMVISEImpl::VerifyCertificateChain(IROMImage* image, CLog* log)
{
    return m_chain.VerifyCertificateChain(image, log);
}

bool CROMMeldROMVISEImpl::VerifyImageCertificate(IROMImage* image, CLog* log)
{
    const int32_t level = VerifyCertificateChain(image, log);
    // The level is stored as the certification result whether or not it passed, and only
    // kCertificationFailed makes this call return false.
    m_certificationResult = static_cast<uint32_t>(level);
    if (level == kCertificationFailed)
    {
        LogFailure(log, "BCRT Error: Certificate verification failed");
        return false;
    }
    return true;
}

bool CROMMeldROMVISEImpl::VerifyAllCertificates(CLog* log)
{
    bool anyFailed = false;
    // Every image is checked even after one fails, so each logs its own errors. The stored result
    // follows the last image checked: if image 0 fails and images 1 and 2 pass, it holds image 2's
    // level until the check after the loop.
    for (uint32_t index = 0; index < GetImageCount(); ++index)
    {
        const int32_t level = VerifyCertificateChain(GetImage(index).get(), log);
        m_certificationResult = static_cast<uint32_t>(level);
        anyFailed = anyFailed || level == kCertificationFailed;
    }
    if (anyFailed)
    {
        // Any failed image overrides the last image's level, so the stored result reports failure.
        m_certificationResult = kCertificationFailed;
        LogFailure(log, "BCRT Error: KRR Certificate verification failed");
        return false;
    }
    return true;
}
