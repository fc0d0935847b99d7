// The crypto-library routines: RSA public decryption and "Salted__"
// containers, against the openssl command line.

#include "common/core/crypto/digitalsignature/DigitalSignature.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/crypto/CertificateBuilder.h"
#include "testkit/crypto/OpenSslCommand.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

using namespace testkit;

TEST(X509CertTest, RsaPublicDecryptRecoversTheSignedBytes)
{
    // The certificate holds the vendor key and is signed by the master key; only its public key is
    // used here.
    const std::string pem = BuildX509Pem(MakerX509Spec("Partner Certificate"),
                                         CTestKey::Get(kVendorKey), CTestKey::Get(kMasterKey));
    const std::vector<uint8_t> digest{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::vector<uint8_t> signature = CTestKey::Get(kVendorKey).SignDigest(digest);
    DecryptResult result;
    RsaPublicDecrypt(signature, pem.data(), pem.size(), kCertificateFormatPem, result);
    // Decrypting with the certificate's public key recovers the 16-byte digest that the vendor key
    // signed.
    EXPECT_EQ(result.data, digest);
    EXPECT_EQ(result.length, 16);

    // The result is reused: a certificate that will not parse leaves no data and sets libraryError
    // to 5.
    RsaPublicDecrypt(signature, "garbage", 7, kCertificateFormatPem, result);
    EXPECT_TRUE(result.data.empty());
    EXPECT_EQ(result.libraryError, 5u);
}

TEST(SaltedContainerTest, ReadsWhatTheCommandLineWrites)
{
    CScratchDirectory scratch("salted");
    const std::string plain(300, 'r');
    const std::string input = scratch.WriteText("plain", plain);
    const std::string containerText =
        RunCommand("openssl enc -aes-128-cbc -md md5 -pass pass:phrase -in " + input);
    const std::vector<uint8_t> container(containerText.begin(), containerText.end());
    const std::string phrase = "phrase";
    const std::span<const uint8_t> pass(reinterpret_cast<const uint8_t*>(phrase.data()),
                                        phrase.size());
    std::vector<uint8_t> out;
    // Cipher id 2 reads this AES-128-CBC container, while id 9 is refused as unknown.
    EXPECT_EQ(DecryptSaltedContainer(pass, container, out, 2, 0), kSaltedOk);
    EXPECT_EQ(std::string(out.begin(), out.end()), plain);

    std::vector<uint8_t> noMagic = container;
    // Breaking the first byte of the magic is refused before any decryption, so out stays empty.
    noMagic[0] = 'X';
    out.clear();
    EXPECT_EQ(DecryptSaltedContainer(pass, noMagic, out, 2, 0), kSaltedNoMagic);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(DecryptSaltedContainer(pass, container, out, 9, 0), kSaltedUnknownCipher);
    // A wrong phrase yields a key that decrypts to noise. About one time in 256 that noise ends in
    // valid padding, so the container is not refused; it must still never give the plain text back.
    const std::string wrong = "phrasf";
    out.clear();
    const auto wrongStatus = DecryptSaltedContainer(
        {reinterpret_cast<const uint8_t*>(wrong.data()), wrong.size()}, container, out, 2, 0);
    EXPECT_FALSE(wrongStatus == kSaltedOk && std::string(out.begin(), out.end()) == plain);

    const std::vector<uint8_t> made =
        MakeSaltedContainer(pass, std::vector<uint8_t>(plain.begin(), plain.end()));
    const std::string madeFile = scratch.WriteBytes("made", made);
    EXPECT_EQ(RunCommand("openssl enc -d -aes-128-cbc -md md5 -pass pass:phrase -in " + madeFile),
              plain);
}
