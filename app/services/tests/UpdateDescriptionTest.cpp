/*
 * Checks the path from a downloaded update description to a saved package. Version texts are
 * parsed and compared first, then whole JSON descriptions, then the file names taken from package
 * addresses. Tables of cases drive these tests, with a trace naming the case that failed. The last
 * tests work on real files in a temporary folder: a package is created under a temporary name,
 * filled, and then completed, discarded or simply destroyed, and the folder's entries show what is
 * left.
 */
#include "services/UpdateDescription.h"
#include "services/UpdatePackage.h"

#include "QtPrinters.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Puts the given entry under protocol "3", beside an older protocol "1" with version 0.1. A case
// that expects a refusal thus also shows that the parser does not fall back to the older entry.
// The closing text ends four objects: platform, "3", protocol and the whole.
QByteArray Description(const QByteArray& mac)
{
    return R"({"protocol":{"1":{"platform":{"mac":{"version":"0.1"}}},"3":{"platform":{"mac":)" + mac +
           R"(}}}})";
}

TEST(UpdateDescription, VersionsCompareByTheirLeadingNumbers)
{
    const QVersionNumber installed = ParseVersion(QStringLiteral("1.5.68"));
    struct SCase
    {
        const char* text;
        const char* parsed; // as text; "" for the empty version
        bool newer;         // than the installed 1.5.68
    };
    // Comparison goes number by number: 1.5.7 is older than 1.5.68 because 7 is less than 68,
    // though as text it would sort higher. A text without a leading number gives the empty
    // version, which is never newer than the installed one.
    const SCase cases[] = {
        {"1.5.68", "1.5.68", false},
        {"1.5.68.0", "1.5.68.0", true}, // the longer is the greater
        {"1.5.69", "1.5.69", true},
        {"1.5.7", "1.5.7", false}, // numbers, not text
        {"1.6.0-beta", "1.6.0", true},
        {"1.6", "1.6", true},
        {"2", "2", true},
        {"v2.0", "", false},
        {"", "", false},
        // A leading blank: not a digit, so no version (the library's own parser would skip it).
        {" 1.6", "", false},
        {"\t1.6", "", false},
        {"\xd9\xa1.6", "", false}, // a digit, but not a decimal digit of ASCII
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Read as UTF-8 because the last case holds a two-byte character.
        const QVersionNumber version = ParseVersion(QString::fromUtf8(c.text));
        EXPECT_EQ(version.toString(), QString::fromLatin1(c.parsed));
        EXPECT_EQ(version > installed, c.newer);
    }
    // Versions with equal leading numbers are ordered by length, and the empty version is below
    // even 0.
    EXPECT_LT(ParseVersion(QStringLiteral("1.6")), ParseVersion(QStringLiteral("1.6.0")));
    EXPECT_LT(QVersionNumber(), ParseVersion(QStringLiteral("0")));
}

TEST(UpdateDescription, TheGreatestEntryIsRead)
{
    // 32 raw bytes, the length of a SHA-256 digest, which makes 64 hexadecimal digits in the JSON.
    const QByteArray digest(32, '\x5a');
    // The fields after "usable" are compared just for usable descriptions; the refused cases leave
    // them empty.
    struct SCase
    {
        const char* what;
        QByteArray json;
        bool usable;
        const char* version;
        const char* minimum;
        const char* url;
        QByteArray sha256;
    };
    // In the first case the keys "1", "9" and "10" sort as text, so "9" wins and the version is
    // 1.9, not 1.10. The replacement in the second case puts a "win" entry of version 9 before
    // both "mac" entries, where a careless reader would pick it up. The digest case writes
    // upper-case digits and expects the raw bytes back. A malformed digest makes the whole
    // description unusable, while a wrong type for the address or the minimum version merely reads
    // as empty.
    const SCase cases[] = {
        {"keys compared as text: 9 is above 10",
         R"({"protocol":{"1":{"platform":{"mac":{"version":"1.0"}}},
                         "9":{"platform":{"mac":{"version":"1.9","min_required_version":"1.2",
                                                 "url":"https://u.example/p/Pyxa%20Webcam.dmg"}}},
                         "10":{"platform":{"mac":{"version":"1.10"}}}}})",
         true,
         "1.9",
         "1.2",
         "https://u.example/p/Pyxa%20Webcam.dmg",
         {}},
        {"other platforms ignored",
         Description(R"({"version":"1.7"})").replace(R"("mac":)", R"("win":{"version":"9"},"mac":)"),
         true,
         "1.7",
         "",
         "",
         {}},
        {"digest", Description(R"({"version":"1.7","sha256":")" + digest.toHex().toUpper() + R"("})"), true,
         "1.7", "", "", digest},
        {"values of the wrong type read as empty",
         Description(R"({"version":"1.7","url":42,"min_required_version":["1"]})"),
         true,
         "1.7",
         "",
         "",
         {}},
        {"not JSON", "<html>", false, "", "", "", {}},
        {"not an object", "[1,2]", false, "", "", "", {}},
        {"no protocol", R"({"version":"2.0"})", false, "", "", "", {}},
        {"protocol not an object", R"({"protocol":"2.0"})", false, "", "", "", {}},
        {"protocol empty", R"({"protocol":{}})", false, "", "", "", {}},
        {"entry without a version",
         Description(R"({"url":"https://u.example/a.dmg"})"),
         false,
         "",
         "",
         "",
         {}},
        {"version not a text", Description(R"({"version":2})"), false, "", "", "", {}},
        {"version of letters", Description(R"({"version":"v2.0"})"), false, "", "", "", {}},
        {"digest too short", Description(R"({"version":"1.7","sha256":"abcd"})"), false, "", "", "", {}},
        {"digest not hexadecimal",
         Description(R"({"version":"1.7","sha256":")" + QByteArray(64, 'g') + R"("})"),
         false,
         "",
         "",
         "",
         {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        SUpdateDescription description;
        // A marker no case contains: it must be replaced by a usable description and survive a
        // refused one.
        description.version = QVersionNumber(9, 9, 9);
        QString error;
        // A mismatch ends the whole test here, since the checks below rely on the outcome being
        // the expected one.
        ASSERT_EQ(ParseUpdateDescription(c.json, description, error), c.usable) << error.toStdString();
        if (!c.usable) {
            EXPECT_FALSE(error.isEmpty());
            EXPECT_EQ(description.version, QVersionNumber(9, 9, 9))
                << "an unusable description changes nothing";
            continue;
        }
        EXPECT_EQ(description.version.toString(), QString::fromLatin1(c.version));
        EXPECT_EQ(description.minRequiredVersion.toString(), QString::fromLatin1(c.minimum));
        // Compared in encoded form, so that the %20 of the first case has to survive.
        EXPECT_EQ(description.url.toString(QUrl::FullyEncoded), QString::fromLatin1(c.url));
        EXPECT_EQ(description.sha256, c.sha256);
    }
}

TEST(UpdateDescription, PackagesAreSavedOnlyUnderPlainNamesOfExpectedTypes)
{
    struct SCase
    {
        const char* url;
        const char* name; // "" when refused
    };
    // The query and fragment are not part of the name, and the ending is accepted in either case,
    // as update.PKG shows. What counts is the last ending, so update.dmg.command is refused. %5C
    // is a backslash and %0A a line feed; both are refused once decoded.
    const SCase cases[] = {
        {"https://u.example/p/Pyxa%20Webcam%201.6.dmg", "Pyxa Webcam 1.6.dmg"},
        {"https://u.example/p/update.PKG?x=1#f", "update.PKG"},
        {"https://u.example/p/update.zip", "update.zip"},
        {"", ""},
        {"https://u.example/p/", ""},
        {"https://u.example/p/.dmg", ""},
        {"https://u.example/p/.hidden.dmg", ""},
        {"https://u.example/p/..", ""},
        {"https://u.example/p/a%2F..%2Fb.dmg", "b.dmg"}, // decoded first: no folder can come in
        {"https://u.example/p/a%5Cb.dmg", ""},
        {"https://u.example/p/a%0Ab.dmg", ""},
        {"https://u.example/p/install.sh", ""},
        {"https://u.example/p/update.dmg.command", ""},
        {"https://u.example/p/Pyxa.app", ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(PackageFileName(QUrl(QString::fromLatin1(c.url))), QString::fromUtf8(c.name));
    }
    // 300 letters and the ending make 304 characters, more than the 255 that common file systems
    // allow for a name.
    EXPECT_TRUE(
        PackageFileName(QUrl(QStringLiteral("https://u.example/") + QString(300, 'a') + ".dmg")).isEmpty());
}

class UpdatePackageTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // The fixture does not create this subfolder, so CUpdatePackage::Create() has to.
    QString Folder() const { return m_dir.path() + QStringLiteral("/Downloads"); }

    static void Write(const QString& path, const QByteArray& data)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
    }

    static QByteArray Read(const QString& path)
    {
        QFile file(path);
        // The marker tells a missing file from an empty one.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Hidden files are included because the temporary files begin with a dot and would otherwise
    // go unnoticed.
    QStringList Entries() const { return QDir(Folder()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    QTemporaryDir m_dir;
};

TEST_F(UpdatePackageTest, AVerifiedPackageTakesAFreeName)
{
    const QByteArray body("disk image");
    const QByteArray digest = QCryptographicHash::hash(body, QCryptographicHash::Sha256);
    QString error;
    {
        // The inner scope destroys the package, so the checks after it also cover what its
        // destructor does to a completed file.
        CUpdatePackage package;
        ASSERT_TRUE(package.Create(Folder(), QStringLiteral("Pyxa 1.6.dmg"), error)) << error.toStdString();
        EXPECT_TRUE(QFileInfo(package.TemporaryPath()).fileName().startsWith(QLatin1Char('.')));
        // Stands for the download, which writes to the temporary path from outside the package.
        Write(package.TemporaryPath(), body);
        EXPECT_EQ(package.Complete(digest, error), Folder() + QStringLiteral("/Pyxa 1.6.dmg"));
    }
    // Takes the first numbered name, so the packages that follow must skip it: with the plain name
    // and (2) in use, they become (3) and then (4).
    Write(Folder() + QStringLiteral("/Pyxa 1.6 (2).dmg"), "the user's own");
    for (const char* expected : {"Pyxa 1.6 (3).dmg", "Pyxa 1.6 (4).dmg"}) {
        CUpdatePackage package;
        ASSERT_TRUE(package.Create(Folder(), QStringLiteral("Pyxa 1.6.dmg"), error));
        Write(package.TemporaryPath(), body);
        EXPECT_EQ(package.Complete(QByteArray(), error),
                  Folder() + QLatin1Char('/') + QLatin1String(expected))
            << "no digest given: not checked";
    }
    EXPECT_EQ(Read(Folder() + QStringLiteral("/Pyxa 1.6.dmg")), body);
    EXPECT_EQ(Read(Folder() + QStringLiteral("/Pyxa 1.6 (2).dmg")), "the user's own");
    // The four are the plain name, (2), (3) and (4).
    EXPECT_EQ(Entries().size(), 4) << "no temporary file is left";
}

TEST_F(UpdatePackageTest, RefusedOrAbandonedPackagesLeaveNothing)
{
    QString error;
    {
        CUpdatePackage package;
        ASSERT_TRUE(package.Create(Folder(), QStringLiteral("a.dmg"), error));
        Write(package.TemporaryPath(), "tampered");
        // A wrong digest is reported by an empty path, with the reason in the error text.
        EXPECT_TRUE(package.Complete(QCryptographicHash::hash("original", QCryptographicHash::Sha256), error)
                        .isEmpty());
        EXPECT_TRUE(error.contains(QStringLiteral("SHA-256"))) << error.toStdString();
    }
    {
        CUpdatePackage package;
        ASSERT_TRUE(package.Create(Folder(), QStringLiteral("a.dmg"), error));
        // Neither completed nor discarded, so the removal is left to the destructor.
        Write(package.TemporaryPath(), "half");
    } // destroyed mid-way
    {
        CUpdatePackage package;
        ASSERT_TRUE(package.Create(Folder(), QStringLiteral("a.dmg"), error));
        package.Discard();
        // After Discard() the package has no file any more, and completing it fails even without a
        // digest to check.
        EXPECT_TRUE(package.TemporaryPath().isEmpty());
        EXPECT_TRUE(package.Complete(QByteArray(), error).isEmpty());
    }
    // Covers all three blocks at once: the refused, the abandoned and the discarded package.
    EXPECT_TRUE(Entries().isEmpty()) << Entries().join(QLatin1Char(',')).toStdString();

    // A folder that cannot be made: its parent is a file.
    Write(m_dir.path() + QStringLiteral("/file"), "x");
    CUpdatePackage package;
    EXPECT_FALSE(
        package.Create(m_dir.path() + QStringLiteral("/file/Downloads"), QStringLiteral("a.dmg"), error));
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
