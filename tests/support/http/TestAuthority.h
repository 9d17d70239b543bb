#pragma once

// A certificate authority made in memory for one test program, and a server certificate for
// 127.0.0.1 and localhost signed by it, so that https round trips are verified as in the field.

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

namespace pyxa_test {

class CTestAuthority
{
public:
    // Makes the authority and the server certificate; see IsValid.
    CTestAuthority();

    bool IsValid() const { return m_error.isEmpty(); }
    const QString& Error() const { return m_error; }

    const QSslCertificate& Certificate() const { return m_caCertificate; }
    const QSslCertificate& ServerCertificate() const { return m_serverCertificate; }
    const QSslKey& ServerKey() const { return m_serverKey; }

private:
    QSslCertificate m_caCertificate;
    QSslCertificate m_serverCertificate;
    QSslKey m_serverKey;
    QString m_error;
};

// While it exists, the process's default TLS configuration also trusts the authority, as a
// system authority would be trusted. Requests made afterwards take it up.
class CScopedTrust
{
public:
    explicit CScopedTrust(const CTestAuthority& authority);
    ~CScopedTrust();

    CScopedTrust(const CScopedTrust&) = delete;
    CScopedTrust& operator=(const CScopedTrust&) = delete;

private:
    QSslConfiguration m_saved;
};

} // namespace pyxa_test
