/*
 * Makes one P-256 key for an authority and one for a server, issues a self-signed CA certificate
 * and a server certificate signed with the CA key, and carries the results from OpenSSL into Qt as
 * PEM text. The CTestAuthority constructor does all of this and leaves a message in m_error when a
 * step fails, so callers check IsValid before using the certificates. CScopedTrust then adds the
 * CA to the process-wide default TLS configuration and puts the saved one back when it is
 * destroyed.
 */
#include "TestAuthority.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pyxa_test {
namespace {

struct SFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* cert) const { X509_free(cert); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, SFree>;
using CertPtr = std::unique_ptr<X509, SFree>;
using BioPtr = std::unique_ptr<BIO, SFree>;

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE"; false when
// the value cannot be turned into an extension or cannot be added.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The values "hash" and "keyid" are worked out from the certificates in this context: the
    // first from the subject's public key, the second from the issuer's key identifier.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    // X509_add_ext stores a copy, so the extension made here is freed whether or not it was added.
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for `key` named `commonName`, issued by `issuer` (itself when null) and signed
// with `signingKey`.
CertPtr MakeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* signingKey, bool ca)
{
    CertPtr cert(X509_new());
    if (!cert)
        return nullptr;
    // The field holds the version less one, so 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof(serial)) != 1)
        return nullptr;
    // With the top bit clear the number has at most 127 bits, so its DER form needs no extra
    // leading zero byte to stay positive.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // The start lies an hour back, so a clock that is slightly behind still accepts the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    // A self-issued certificate takes its issuer name from its own subject, so the subject must be
    // filled in before this point.
    X509* issuerCert = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));

    // The chain stops at the first extension that fails. "hash" needs the public key set above,
    // and "keyid" needs the identifier that "hash" gave the authority, so the authority has to be
    // made before the server certificate.
    const bool extended =
        ca ? AddExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE") &&
                 AddExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                 AddExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash")
           : AddExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE") &&
                 AddExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature") &&
                 AddExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth") &&
                 AddExtension(cert.get(), issuerCert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
                 AddExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid");
    // The signature covers the names, dates and extensions, so it comes last; a later change to
    // them would invalidate it. X509_sign returns the signature's size, or 0 on failure.
    if (!extended || X509_sign(cert.get(), signingKey, EVP_sha256()) == 0)
        return nullptr;
    return cert;
}

QByteArray Pem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, which is freed on return, so they are copied into the array
    // here.
    return QByteArray(data, static_cast<int>(length));
}

// Without a cipher or password the key is written unencrypted, so QSslKey can read it without a
// passphrase. Empty on failure.
QByteArray Pem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, static_cast<int>(length));
}

} // namespace

CTestAuthority::CTestAuthority()
{
    KeyPtr caKey(EVP_EC_gen("P-256"));
    KeyPtr serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey) {
        m_error = QStringLiteral("cannot make the keys");
        return;
    }
    CertPtr ca = MakeCertificate(caKey.get(), "Pyxa test authority", nullptr, caKey.get(), true);
    // A failed authority leaves the server null as well, so the one check below covers both.
    CertPtr server =
        ca ? MakeCertificate(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false) : nullptr;
    if (!server) {
        m_error = QStringLiteral("cannot make the certificates");
        return;
    }
    m_caCertificate = QSslCertificate(Pem(ca.get()), QSsl::Pem);
    m_serverCertificate = QSslCertificate(Pem(server.get()), QSsl::Pem);
    m_serverKey = QSslKey(Pem(serverKey.get()), QSsl::Ec, QSsl::Pem);
    if (m_caCertificate.isNull() || m_serverCertificate.isNull() || m_serverKey.isNull())
        m_error = QStringLiteral("the TLS layer refused the certificates");
}

CScopedTrust::CScopedTrust(const CTestAuthority& authority)
    : m_saved(QSslConfiguration::defaultConfiguration())
{
    // The authority goes into a copy, so m_saved stays as it was found.
    QSslConfiguration trusting = m_saved;
    trusting.addCaCertificate(authority.Certificate());
    QSslConfiguration::setDefaultConfiguration(trusting);
}

// Puts back the whole saved configuration, dropping changes made to the default in between; nested
// objects must therefore end in reverse order.
CScopedTrust::~CScopedTrust()
{
    QSslConfiguration::setDefaultConfiguration(m_saved);
}

} // namespace pyxa_test
