/*
 * Reads the server's JSON into an update description and derives the package's file name from its
 * address. Parsing walks down from "protocol" to the "mac" object, where a missing level reads as
 * empty and so ends in the missing-version error. The values are gathered in a local description
 * that reaches the caller only when all checks have passed.
 */
#include "services/UpdateDescription.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cctype>

namespace {

// A member's object; an empty one when it is missing or not an object.
QJsonObject ObjectAt(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toObject();
}

QString TextAt(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

} // namespace

// isDigit also accepts the digits of other scripts, so the code-unit test narrows the first
// character to 0 to 9. "v1.6" therefore gives the empty version.
QVersionNumber ParseVersion(const QString& text)
{
    // The library's parser would skip leading blanks.
    if (text.isEmpty() || !text.at(0).isDigit() || text.at(0).unicode() > 0x7f)
        return QVersionNumber();
    return QVersionNumber::fromString(text);
}

bool ParseUpdateDescription(const QByteArray& json, SUpdateDescription& description, QString& error)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject()) {
        error = QStringLiteral("the update description is not a JSON object");
        return false;
    }
    const QJsonObject protocol = ObjectAt(document.object(), "protocol");
    const QStringList keys = protocol.keys();
    if (keys.isEmpty()) {
        error = QStringLiteral("the update description has no \"protocol\" entry");
        return false;
    }
    // The greatest key in code-unit order, not as a number: "9" is above "10".
    const QString key = *std::max_element(keys.begin(), keys.end());
    const QJsonObject mac = ObjectAt(ObjectAt(protocol.value(key).toObject(), "platform"), "mac");

    SUpdateDescription read;
    read.version = ParseVersion(TextAt(mac, "version"));
    if (read.version.isNull()) {
        error = QStringLiteral("the update description names no version");
        return false;
    }
    // A missing or unreadable minimum is no error: it stays empty and so ranks below every
    // installed version that could be read.
    read.minRequiredVersion = ParseVersion(TextAt(mac, "min_required_version"));
    read.url = QUrl(TextAt(mac, "url"));
    const QString digest = TextAt(mac, "sha256");
    if (!digest.isEmpty()) {
        // The range test comes first because isxdigit is defined only for values that fit an
        // unsigned char. Both letter cases pass.
        const bool hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](QChar c) {
                             return c.unicode() < 0x80 && std::isxdigit(c.unicode());
                         });
        if (!hex) {
            error = QStringLiteral("the update description's digest is not 64 hexadecimal digits");
            return false;
        }
        // fromHex skips characters that are not hexadecimal instead of failing, so it is the check
        // above that guarantees 32 bytes.
        read.sha256 = QByteArray::fromHex(digest.toLatin1());
    }
    // Written only on success; after a failure the caller's description is unchanged.
    description = read;
    return true;
}

QString PackageFileName(const QUrl& url)
{
    // Decoded before the checks, so that an escaped character is judged as it would stand in the
    // file name: "%5C" is refused as a backslash.
    const QString name = url.fileName(QUrl::FullyDecoded);
    // The limit counts UTF-8 bytes, not characters: 100 characters of three bytes each make 300
    // and are refused.
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.toUtf8().size() > 255)
        return QString();
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control || c == QLatin1Char('/') || c == QLatin1Char('\\'))
            return QString();
    }
    static const char* const c_types[] = {".dmg", ".pkg", ".zip"};
    for (const char* type : c_types) {
        // Only the end of the name counts, in either letter case: "App.DMG" is accepted,
        // "App.dmg.txt" is not.
        const QString suffix = QLatin1String(type);
        // A type alone is no name.
        if (name.size() > suffix.size() && name.endsWith(suffix, Qt::CaseInsensitive))
            return name;
    }
    return QString();
}
