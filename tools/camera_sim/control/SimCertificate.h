#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace camera_sim {

// A self-signed certificate with its private key, made in memory when the camera starts.
struct SSimCertificate
{
    QSslCertificate certificate;
    QSslKey privateKey;
};

// Makes a fresh P-256 key and a self-signed certificate for it, valid for one day.
// Returns false with a text in error when OpenSSL refused.
bool MakeSelfSignedCertificate(const QString& commonName, SSimCertificate& out, QString& error);

// SHA-256 over the DER form of the certificate's public key: what a client pins.
QByteArray PublicKeyPin(const QSslCertificate& certificate);

} // namespace camera_sim
