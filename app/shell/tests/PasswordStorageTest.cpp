// Camera passwords over the in-memory keychain: one item per camera with its certificate pin,
// what a failing keychain does to reads and writes, and that nothing secret is logged.

#include "shell/QPasswordStorage.h"

#include "LogCapture.h"

#include <keychain/InMemoryKeychain.h>

#include <gtest/gtest.h>

namespace {

using keychain::CInMemoryKeychain;

const QString c_Service = QStringLiteral("org.pyxa.webcam");
const QByteArray c_Pin =
    QByteArray::fromHex("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
const QByteArray c_OtherPin =
    QByteArray::fromHex("60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752");

keychain::Bytes B(const QByteArray& bytes)
{
    return keychain::Bytes(bytes.begin(), bytes.end());
}

struct PasswordStorage : ::testing::Test
{
    // Declared first, so it takes in records from before the storage is made until after it is
    // gone.
    LogCapture log;
    CInMemoryKeychain keychain;
    QPasswordStorage storage{c_Service};

    // Counts the calls that change the keychain; lookups are left out, so an attempt that stops
    // after its lookup leaves the sum as it was.
    int Writes() const
    {
        return keychain.Calls(CInMemoryKeychain::c_add) + keychain.Calls(CInMemoryKeychain::c_update) +
               keychain.Calls(CInMemoryKeychain::c_delete);
    }
};

TEST_F(PasswordStorage, APasswordIsStoredOncePerCameraWithThePinItWasAcceptedFor)
{
    storage.SavePassword("Pyxa-1234", QStringLiteral("pässwörd ключ"), c_Pin);
    ASSERT_EQ(keychain.Items().size(), 1u);
    EXPECT_EQ(keychain.Items()[0].service, "org.pyxa.webcam");
    EXPECT_EQ(keychain.Items()[0].account, "Pyxa-1234");
    EXPECT_EQ(keychain.Items()[0].generic, B(c_Pin));

    QByteArray pin;
    EXPECT_EQ(storage.GetPassword("Pyxa-1234", pin), QStringLiteral("pässwörd ключ"));
    EXPECT_EQ(pin, c_Pin);

    // A second save for the camera (the user consented to its new certificate) replaces both.
    storage.SavePassword("Pyxa-1234", QStringLiteral("second"), c_OtherPin);
    ASSERT_EQ(keychain.Items().size(), 1u);
    // Still one add after two saves: the second changed the existing item instead of deleting it
    // and adding another.
    EXPECT_EQ(keychain.Calls(CInMemoryKeychain::c_add), 1);
    EXPECT_EQ(storage.GetPassword("Pyxa-1234", pin), QStringLiteral("second"));
    EXPECT_EQ(pin, c_OtherPin);

    // Filled beforehand to show that a lookup without a result clears the caller's pin rather than
    // leaving an old one in it.
    QByteArray none = "stale";
    EXPECT_TRUE(storage.GetPassword("Pyxa-9999", none).isNull());
    EXPECT_TRUE(none.isEmpty());
}

TEST_F(PasswordStorage, AnEmptyPasswordDeletesTheItemAndDeletingNothingIsOnlyLogged)
{
    storage.SavePassword("cam", QStringLiteral("pw"), c_Pin);
    storage.SavePassword("cam", QString(), QByteArray());
    EXPECT_TRUE(keychain.Items().empty());
    // In spite of its wording, this text is in the log after a delete that worked, as the empty
    // item list shows.
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("SavePassword Nothing happened")));

    // The item is already gone, so this delete meets errSecItemNotFound, and the number goes to
    // the log.
    storage.SavePassword("cam", QString(), QByteArray());
    EXPECT_TRUE(keychain.Items().empty());
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("SavePassword error %1").arg(errSecItemNotFound)));
}

TEST_F(PasswordStorage, AnItemWithoutDataIsAnEmptyPasswordThatExists)
{
    keychain.Put({"org.pyxa.webcam", "cam", {}, B(c_Pin)});
    QByteArray pin;
    const QString password = storage.GetPassword("cam", pin);
    // Null means that there is no password for the camera, empty that there is one without
    // characters. Callers need isNull to tell the two apart.
    EXPECT_FALSE(password.isNull());
    EXPECT_TRUE(password.isEmpty());
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("[GetPassword] password is \"\" ")));

    storage.SavePassword("cam", QStringLiteral("pw"), c_Pin);
    // The item came from Put, not from an add, so a count of 0 shows that the save updated it in
    // place.
    EXPECT_EQ(keychain.Calls(CInMemoryKeychain::c_add), 0);
    EXPECT_EQ(keychain.Items().size(), 1u);
}

TEST_F(PasswordStorage, APasswordWithoutAPinIsNeitherHandedOutNorStored)
{
    // An item some other program left: never sent anywhere, but replaced by the next save.
    keychain.Put({"org.pyxa.webcam", "cam", {'p', 'w'}, std::nullopt});
    QByteArray pin;
    EXPECT_TRUE(storage.GetPassword("cam", pin).isNull());
    storage.SavePassword("cam", QStringLiteral("new"), c_Pin);
    EXPECT_EQ(storage.GetPassword("cam", pin), QStringLiteral("new"));
    EXPECT_EQ(pin, c_Pin);

    storage.SavePassword("other", QStringLiteral("pw"), QByteArray());
    EXPECT_EQ(keychain.Items().size(), 1u);
}

TEST_F(PasswordStorage, AFailingKeychainReadsAsNoPasswordAndStoresNothing)
{
    storage.SavePassword("cam", QStringLiteral("pw"), c_Pin);
    const int writesBefore = Writes();
    // Each status has its own number, so a log line left by an earlier round cannot satisfy the
    // check for the current one.
    for (OSStatus failure :
         {errSecInteractionNotAllowed, errSecNotAvailable, errSecNoSuchKeychain, errSecAuthFailed}) {
        SCOPED_TRACE(failure);
        keychain.SetFailure(failure);
        QByteArray pin;
        EXPECT_TRUE(storage.GetPassword("cam", pin).isNull());
        EXPECT_TRUE(log.Lines().contains(QStringLiteral("GetPassword error %1").arg(failure)));
        // An overwrite, a first save and a delete: with the failure on, none of the three gets as
        // far as a write call.
        storage.SavePassword("cam", QStringLiteral("other"), c_Pin);
        storage.SavePassword("new", QStringLiteral("other"), c_Pin);
        storage.SavePassword("cam", QString(), QByteArray());
        EXPECT_EQ(Writes(), writesBefore);
    }
    // The failure set in the loop lasts until it is taken back, and the next part needs a keychain
    // that fails once only.
    keychain.SetFailure(errSecSuccess);
    // A lookup that fails once while the item exists must not lead to a second item.
    keychain.FailNext(CInMemoryKeychain::c_find, errSecInteractionNotAllowed);
    storage.SavePassword("cam", QStringLiteral("other"), c_Pin);
    EXPECT_EQ(Writes(), writesBefore);
    ASSERT_EQ(keychain.Items().size(), 1u);
    EXPECT_EQ(keychain.Items()[0].data, B("pw"));
}

TEST_F(PasswordStorage, RemoveAllDeletesThisServicesPasswordsOnly)
{
    storage.SavePassword("a", QStringLiteral("1"), c_Pin);
    storage.SavePassword("b", QStringLiteral("2"), c_Pin);
    // Shares the account name a with an item above, so a removal by account instead of by service
    // would show here.
    keychain.Put({"another.app", "a", {'3'}, std::nullopt});
    storage.RemoveAll();
    ASSERT_EQ(keychain.Items().size(), 1u);
    EXPECT_EQ(keychain.Items()[0].service, "another.app");
    storage.RemoveAll(); // nothing left: not an error
    EXPECT_FALSE(log.All().contains(QStringLiteral("RemoveAll error")));
}

TEST_F(PasswordStorage, NeitherPasswordsNorPinsReachTheLog)
{
    const QString password = QStringLiteral("Hunter2-secret");
    QByteArray pin;
    storage.SavePassword("cam", password, c_Pin);
    storage.GetPassword("cam", pin);
    // The changed password contains the first one, so the single search below finds either.
    storage.SavePassword("cam", password + "x", c_OtherPin);
    storage.GetPassword("cam", pin);
    keychain.SetFailure(errSecInteractionNotAllowed);
    storage.SavePassword("cam", password, c_Pin);
    storage.GetPassword("cam", pin);
    keychain.SetFailure(errSecSuccess);
    storage.SavePassword("cam", QString(), QByteArray());

    const QString all = log.All();
    // An empty log would pass all the checks below without proving anything.
    ASSERT_FALSE(all.isEmpty());
    EXPECT_FALSE(all.contains(password));
    for (const QByteArray& p : {c_Pin, c_OtherPin}) {
        // A pin could be logged as hex in either case, as base64 or as raw bytes; for the last,
        // its first 8 bytes are enough to show it.
        EXPECT_FALSE(all.contains(QString::fromLatin1(p.toHex()), Qt::CaseInsensitive));
        EXPECT_FALSE(all.contains(QString::fromLatin1(p.toBase64())));
        EXPECT_FALSE(all.toLatin1().contains(p.left(8)));
    }
}

} // namespace
