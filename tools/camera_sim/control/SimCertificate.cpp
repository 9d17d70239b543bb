/*
 * Makes the camera's TLS identity in memory: OpenSSL creates the key and signs the certificate,
 * and both pass as PEM text into Qt's types. The OpenSSL objects sit in unique_ptrs with the
 * deleters below, so each early return frees them. PublicKeyPin works on the finished Qt
 * certificate.
 */
#include "SimCertificate.h"

#include <QCryptographicHash>

#include <cstring>
#include <memory>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace camera_sim {
namespace {

struct SFreeKey
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct SFreeCert
{
    void operator()(X509* cert) const { X509_free(cert); }
};
struct SFreeBio
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// The pointer leads into the BIO's own buffer; QByteArray copies the bytes, so the result outlives
// the BIO.
QByteArray BioBytes(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? QByteArray(data, static_cast<int>(length)) : QByteArray();
}

} // namespace

bool MakeSelfSignedCertificate(const QString& commonName, SSimCertificate& out, QString& error)
{
    std::unique_ptr<EVP_PKEY, SFreeKey> key(EVP_EC_gen("P-256"));
    if (!key) {
        error = QStringLiteral("cannot make a key");
        return false;
    }
    std::unique_ptr<X509, SFreeCert> cert(X509_new());
    if (!cert) {
        error = QStringLiteral("cannot make a certificate");
        return false;
    }
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert.get(), 2);
    // A random serial, so that two certificates of one name never look alike.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof(serial)) != 1) {
        error = QStringLiteral("no random bytes for the serial");
        return false;
    }
    // With the top bit clear the serial fits in 16 DER bytes; a set bit would need a leading zero
    // byte to stay positive.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past lets a client whose clock runs slightly behind accept the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.constData()), cn.size(), -1, 0);
    // Issuer equal to subject makes it self-issued, so the name must be complete by now. Signing
    // comes last because the signature covers all the fields set above.
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        error = QStringLiteral("cannot sign the certificate");
        return false;
    }

    std::unique_ptr<BIO, SFreeBio> certBio(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, SFreeBio> keyBio(BIO_new(BIO_s_mem()));
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        error = QStringLiteral("cannot encode the certificate");
        return false;
    }
    out.certificate = QSslCertificate(BioBytes(certBio.get()), QSsl::Pem);
    out.privateKey = QSslKey(BioBytes(keyBio.get()), QSsl::Ec, QSsl::Pem);
    // Qt's constructors report unreadable PEM through a null object, not through an error.
    if (out.certificate.isNull() || out.privateKey.isNull()) {
        error = QStringLiteral("the TLS layer refused the certificate");
        return false;
    }
    return true;
}

// Only the key enters the hash, so the name and the dates do not affect the pin. Each certificate
// made above has a new key and therefore a new pin.
QByteArray PublicKeyPin(const QSslCertificate& certificate)
{
    return QCryptographicHash::hash(certificate.publicKey().toDer(), QCryptographicHash::Sha256);
}

} // namespace camera_sim
