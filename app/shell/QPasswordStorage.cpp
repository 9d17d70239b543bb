/*
 * Stores, reads and deletes passwords through the keychain's SecItem calls, with BuildQuery making
 * the dictionaries for single accounts. GetPassword and SavePassword both begin with Lookup, which
 * fetches the item's data and pin in one query; SavePassword uses its status to choose between
 * updating, adding and deleting. The password travels as the item's data and the pin as its
 * generic attribute, so one call writes both. Core Foundation objects are released by hand, so
 * each dictionary created here needs its matching CFRelease.
 */
#include "QPasswordStorage.h"

#include "ShellLog.h"

namespace {

// The caller owns the result. The length is given in UTF-8 bytes, not characters: "é" is one
// character but two bytes.
CFStringRef NewString(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(utf8.constData()),
                                   utf8.size(), kCFStringEncodingUTF8, false);
}

CFDataRef NewData(const QByteArray& bytes)
{
    return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.constData()), bytes.size());
}

// Takes over the caller's reference to the value: the dictionary retains its own, so the release
// here leaves it as the sole owner. A null value adds no key.
void SetOwned(CFMutableDictionaryRef dictionary, CFStringRef key, CFTypeRef value)
{
    if (value == nullptr)
        return;
    CFDictionarySetValue(dictionary, key, value);
    CFRelease(value);
}

// Copies the bytes, so the result outlives the Core Foundation object. A missing attribute or one
// of another type gives an empty array.
QByteArray BytesOf(CFTypeRef value)
{
    if (value == nullptr || CFGetTypeID(value) != CFDataGetTypeID())
        return QByteArray();
    const CFDataRef data = static_cast<CFDataRef>(value);
    return QByteArray(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                      static_cast<int>(CFDataGetLength(data)));
}

void LogError(const char* operation, OSStatus status)
{
    shell::Log(QStringLiteral("%1 error %2").arg(QLatin1String(operation)).arg(status), logrec_error);
}

} // namespace

QPasswordStorage::QPasswordStorage(const QString& service, QObject* parent)
    : QObject(parent), m_Service(service)
{
}

CFMutableDictionaryRef QPasswordStorage::BuildQuery(const QString& account, const QString& password,
                                                    const QByteArray& certificatePin, bool attributesOnly,
                                                    bool returnData) const
{
    CFMutableDictionaryRef query = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // An update's dictionary of changes leaves these out, because the item is identified by the
    // separate query passed beside it.
    if (!attributesOnly) {
        CFDictionarySetValue(query, kSecClass, kSecClassGenericPassword);
        SetOwned(query, kSecAttrService, NewString(m_Service));
        SetOwned(query, kSecAttrAccount, NewString(account));
    }
    if (returnData) {
        CFDictionarySetValue(query, kSecReturnData, kCFBooleanTrue);
        CFDictionarySetValue(query, kSecReturnAttributes, kCFBooleanTrue); // for the pin
        CFDictionarySetValue(query, kSecMatchLimit, kSecMatchLimitOne);
    }
    if (!password.isEmpty()) {
        SetOwned(query, kSecValueData, NewData(password.toUtf8()));
        // The pin is only considered together with a password; a pin passed with an empty password
        // is ignored.
        if (!certificatePin.isEmpty())
            SetOwned(query, kSecAttrGeneric, NewData(certificatePin));
    }
    return query;
}

OSStatus QPasswordStorage::Lookup(const QString& account, QString& password, QByteArray& certificatePin) const
{
    CFMutableDictionaryRef query = BuildQuery(account, QString(), QByteArray(), false, true);
    CFTypeRef result = nullptr;
    OSStatus status = SecItemCopyMatching(query, &result);
    CFRelease(query);
    // Success with an unexpected result type becomes an error, so callers see a failure and not an
    // absent item; SavePassword then stops instead of adding one.
    if (status == errSecSuccess && (result == nullptr || CFGetTypeID(result) != CFDictionaryGetTypeID()))
        status = errSecParam;
    if (status == errSecSuccess) {
        const CFDictionaryRef attributes = static_cast<CFDictionaryRef>(result);
        // The dictionary's values are borrowed, so they must be copied before the result is
        // released below.
        const QByteArray data = BytesOf(CFDictionaryGetValue(attributes, kSecValueData));
        password = QString::fromUtf8(data.constData(), data.size());
        if (password.isNull())
            password = QLatin1String(""); // an item without data: empty, yet there
        certificatePin = BytesOf(CFDictionaryGetValue(attributes, kSecAttrGeneric));
    }
    if (result)
        CFRelease(result);
    return status;
}

QString QPasswordStorage::GetPassword(const QString& account, QByteArray& certificatePin)
{
    // Cleared first so that each early return leaves the caller without a pin from an earlier
    // call.
    certificatePin.clear();
    QString password;
    QByteArray pin;
    const OSStatus status = Lookup(account, password, pin);
    if (status != errSecSuccess) {
        LogError("GetPassword", status);
        return QString();
    }
    if (pin.isEmpty()) {
        shell::Log(QStringLiteral("[%1] stored without a certificate pin; not used")
                       .arg(QLatin1String("GetPassword")),
                   logrec_warning);
        return QString();
    }
    if (password.isEmpty())
        shell::Log(QStringLiteral("[%1] password is \"\" ").arg(QLatin1String("GetPassword")));
    else
        shell::Log(QStringLiteral("[%1] is not empty").arg(QLatin1String("GetPassword")));
    certificatePin = pin;
    return password;
}

bool QPasswordStorage::SavePassword(const QString& account, const QString& password,
                                    const QByteArray& certificatePin)
{
    // Checked before the keychain is touched, so a refused save leaves an existing item as it was.
    if (!password.isEmpty() && certificatePin.isEmpty()) {
        shell::Log(QStringLiteral("%1 refused: no certificate pin").arg(QLatin1String("SavePassword")),
                   logrec_error);
        return false;
    }
    QString current;
    QByteArray currentPin;
    OSStatus status = Lookup(account, current, currentPin);
    // When the keychain cannot even tell whether the item exists, writing could only fail or
    // make a second item.
    if (status != errSecSuccess && status != errSecItemNotFound) {
        LogError("SavePassword", status);
        return password.isEmpty();
    }
    const bool exists = status == errSecSuccess;
    // Without a password this holds just class, service and account, which lets the same query
    // select the item for both update and delete.
    CFMutableDictionaryRef query = BuildQuery(account, QString(), QByteArray(), false, false);
    if (exists && !password.isEmpty()) {
        // Updating in place replaces password and pin together, so a new password is not left
        // beside the old pin.
        CFMutableDictionaryRef changes = BuildQuery(account, password, certificatePin, true, false);
        status = SecItemUpdate(query, changes);
        CFRelease(changes);
    } else if (!password.isEmpty()) {
        CFMutableDictionaryRef item = BuildQuery(account, password, certificatePin, false, false);
        status = SecItemAdd(item, nullptr);
        CFRelease(item);
    } else {
        status = SecItemDelete(query); // with no item this reports errSecItemNotFound
    }
    CFRelease(query);

    if (status != errSecSuccess)
        LogError("SavePassword", status);
    else if (!password.isEmpty())
        shell::Log(QStringLiteral("%1 new password is not empty ").arg(QLatin1String("SavePassword")));
    else
        shell::Log(QStringLiteral("%1 Nothing happened").arg(QLatin1String("SavePassword")));
    // With an empty password the result is true even if the deletion failed; such a failure shows
    // only in the log.
    return status == errSecSuccess || password.isEmpty();
}

void QPasswordStorage::RemoveAll()
{
    CFMutableDictionaryRef query = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // No account is set, so the query matches the service's items for every camera. Finding none
    // is not treated as an error.
    CFDictionarySetValue(query, kSecClass, kSecClassGenericPassword);
    SetOwned(query, kSecAttrService, NewString(m_Service));
    const OSStatus status = SecItemDelete(query);
    CFRelease(query);
    if (status != errSecSuccess && status != errSecItemNotFound)
        LogError("RemoveAll", status);
}
