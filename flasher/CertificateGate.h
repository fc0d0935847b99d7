#pragma once
// What the certificate gate asks of the certificate and microcode layers
// (the engine installs those layers' services when it is made): the
// software check of an image's certification package and chain (older GPU
// kinds), the package's place in the image, and the microcode's image
// verification (newer GPU kinds). Whatever is not installed refuses: the
// gate fails closed.

#include "common/core/crypto/Certificate.h"
#include "common/core/crypto/ChainOfTrust.h"
#include "core/Log.h"
#include "core/RefCount.h"
#include "core/UserInterface.h"
#include "eeprom/IEEPROM.h"
#include "hw/adapter/IDisplayAdapter.h"
#include "image/IROMImage.h"

#include <cstdint>
#include <functional>
#include <utility>

// Answers of the microcode's image verification besides 0 (accepted).
constexpr int32_t kMicrocodeScriptsSignatureFailed = 0x48;
constexpr int32_t kMicrocodeTablesSignatureFailed = 0x47;

// The gate's answer (VerifyImageCertificate): accepted, or refused; a
// refusal by the microcode answers with the microcode's own code.
constexpr int32_t kCertificateAccepted = 0;
constexpr int32_t kCertificateRefused = -1;

struct CertificateGateServices
{
    // The image's certification package and chain checked in software: 1 no
    // package, 8 chain or signature failure, 2 to 7 the vendor's level.
    std::function<int32_t(CRefPtr<IROMImage> image, CLog* log)> verifyCertificateChain;
    // The offset of the image's certification package, -1 when it has none.
    std::function<int32_t(CRefPtr<IROMImage> image)> findCertificatePackage;
    // The microcode's verification of the image with the certificate (which
    // may be null): 0 accepted, else the microcode's error code.
    std::function<int32_t(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IEEPROM> eeprom,
                          CRefPtr<IROMImage> image, CRefPtr<IBCRTCert> certificate, CLog* log,
                          bool showProgress)>
        verifyByMicrocode;
    // The offset of a code block of the image that its signature does not
    // cover, -1 when every code block is signed (newer GPU kinds, whose
    // microcode vouches only for the signed ranges).
    std::function<int32_t(CRefPtr<IROMImage> image)> findUnsignedCode;
};

// Whether the software chain check's answer lets the image be written.
bool IsAcceptedCertificateLevel(int32_t level);

// The gate an image passes before an EEPROM reached through the Kestrix
// microcontroller programs it. The engine holds one and hands it to each
// adapter session it opens: a session settling a pending record on such a
// part checks the content it writes back with it. Services installed later
// reach every holder.
class CCertificateGate : public CReferenceCountImpl, public IReferenceCount
{
public:
    ROMVISE_REFCOUNT_FORWARD

    void SetServices(CertificateGateServices services) { m_services = std::move(services); }
    // 0 when the image may be written to the adapter's EEPROM; -1 or the
    // microcode's error code when it is refused (the refusal is logged, and
    // shown through `shown` unless null). Only EEPROMs reached through the
    // microcontroller are checked.
    int32_t Check(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IROMImage> image,
                  CRefPtr<IEEPROM> eeprom, CRefPtr<IBCRTCert> certificate, CLog* log,
                  bool showProgress, IUserInterface* shown);
    // The same check, shown to no one and written to no log: whether the
    // image would be accepted, false when the check cannot run. On an EEPROM
    // behind the microcontroller it replaces the verdict the part held.
    bool PassesQuietly(CRefPtr<IDisplayAdapter> adapter, CRefPtr<IROMImage> image,
                       CRefPtr<IEEPROM> eeprom);

private:
    // The check of the older kinds: the chain of trust in software. 0
    // accepts; a refusal is logged and shown and gives -1.
    int32_t CheckInSoftware(CRefPtr<IROMImage> image, CLog* log, bool showProgress,
                            IUserInterface* shown);

    CertificateGateServices m_services;
};
