#pragma once

// Camera passwords in the user's keychain: one generic-password item per camera, the service
// being the application's bundle identifier and the account the camera id. Each password is kept
// with the certificate pin of the camera it was accepted by (the public-key hash that the control
// client reports in cameraCertificate), and is only ever handed out together with that pin: the
// caller gives the pin to the control client (SetCertificatePin), which refuses any other
// certificate before the password is sent. On a changed certificate, the caller asks the user and
// only then saves the password again with the new pin. Main thread; every call is synchronous.
// Neither a password nor a pin is ever logged.

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <QByteArray>
#include <QObject>
#include <QString>

class QPasswordStorage : public QObject
{
    Q_OBJECT
public:
    QPasswordStorage(const QString& service, QObject* parent = nullptr);

    // The account's password (UTF-8 decoded; empty but not null for an item without data) and,
    // in `certificatePin`, the pin it is bound to. A null text when there is no item, when the
    // keychain failed (locked, absent, refused), or when the item has no pin: a password without
    // one is never handed out.
    QString GetPassword(const QString& account, QByteArray& certificatePin);
    // Creates or replaces the account's item, binding `password` to `certificatePin`; an empty
    // password deletes the item. A non-empty password without a pin is refused. Failures are
    // logged; nothing is retried. False when a password was to be stored and is not.
    bool SavePassword(const QString& account, const QString& password, const QByteArray& certificatePin);
    // Deletes every item of this service (when the application is uninstalled).
    void RemoveAll();

    // A new dictionary owned by the caller: unless `attributesOnly`, the class, service and
    // account; with `returnData`, the data and attributes of one item; with a non-empty password,
    // its UTF-8 bytes and the pin (when not empty) as the item's generic attribute.
    CFMutableDictionaryRef BuildQuery(const QString& account, const QString& password,
                                      const QByteArray& certificatePin, bool attributesOnly,
                                      bool returnData) const;

private:
    // Status of the account's item; its data and pin when it exists.
    OSStatus Lookup(const QString& account, QString& password, QByteArray& certificatePin) const;

    QString m_Service;
};
