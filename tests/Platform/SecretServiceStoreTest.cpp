// The Secret Service backend against GNOME Keyring in a private session (scripts/with-keyring).
#include "Platform/SecretStore.h"
#include "TestSupport/SecretTool.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Every item these tests create sits under this one service value, which keeps them apart from any
// other item in the private keyring.
const QString service = QStringLiteral("ai.orvane.test.store");

// Builds the only attribute shape the store accepts, exactly service and account; item("a") gives
// service = this file's service and account = "a".
SecretStore::Attributes item(const QString& account)
{
    return {{QStringLiteral("service"), service}, {QStringLiteral("account"), account}};
}

// The same pair flattened into the alternating name, value list that SecretTool takes, for checks
// that reach the keyring without going through the store.
QStringList toolAttributes(const QString& account)
{
    return {QStringLiteral("service"), service, QStringLiteral("account"), account};
}

class SecretServiceStoreTest : public ::testing::Test {
protected:
    // Removes every account a test in this file may leave behind; the results are ignored, because
    // most of these accounts are already gone and then answer itemNotFound.
    void TearDown() override
    {
        for (const char* account : {"a", "b", "bytes", "by-hand", "matches", "lengths"})
            store.remove(item(QString::fromLatin1(account)));
    }

    SecretStore& store = SecretStore::system();
};

TEST_F(SecretServiceStoreTest, AddThenCopyGivesTheBytesBackExactly)
{
    // Thirteen bytes with a NUL, 0xff, an invalid UTF-8 pair and a newline; the explicit length is
    // needed because the char* constructor alone would stop at the first NUL.
    const QByteArray secret("\x00\xff token \xc3\x28 \n", 13);
    ASSERT_EQ(store.add(item("bytes"), secret), SecretStore::success);

    QByteArray read;
    EXPECT_EQ(store.copyMatching(item("bytes"), read), SecretStore::success);
    EXPECT_EQ(read, secret);
}

TEST_F(SecretServiceStoreTest, AnItemIsFoundByServiceAndAccountAlone)
{
    // Ours is seen by secret-tool, and one stored by hand under the two attributes is ours.
    ASSERT_EQ(store.add(item("a"), "from the agent"), SecretStore::success);
    EXPECT_EQ(SecretTool::lookup(toolAttributes("a")), QByteArray("from the agent"));

    // Written by secret-tool, outside the store, so the store can only find it through the two
    // attributes.
    ASSERT_TRUE(SecretTool::store(toolAttributes("by-hand"), "from a user"));
    QByteArray read;
    EXPECT_EQ(store.copyMatching(item("by-hand"), read), SecretStore::success);
    EXPECT_EQ(read, "from a user");

    // Another account or service is another item.
    EXPECT_EQ(store.copyMatching(item("b"), read), SecretStore::itemNotFound);
    // Same account "a" as the stored item but a different service, so the lookup must miss.
    EXPECT_EQ(store.copyMatching({{QStringLiteral("service"), QStringLiteral("ai.orvane.other")},
                                  {QStringLiteral("account"), QStringLiteral("a")}},
                                 read),
              SecretStore::itemNotFound);
}

TEST_F(SecretServiceStoreTest, AddingAgainReplacesTheItem)
{
    ASSERT_EQ(store.add(item("a"), "first"), SecretStore::success);
    ASSERT_EQ(store.add(item("a"), "second"), SecretStore::success);

    // A count of one shows the second add replaced the first item rather than adding a second one
    // beside it.
    EXPECT_EQ(SecretTool::count(toolAttributes("a")), 1);
    QByteArray read;
    EXPECT_EQ(store.copyMatching(item("a"), read), SecretStore::success);
    EXPECT_EQ(read, "second");
}

TEST_F(SecretServiceStoreTest, RemoveDeletesEveryMatchingItem)
{
    // An item with a further attribute matches too, as it does for SecItemDelete.
    ASSERT_TRUE(SecretTool::store(
        toolAttributes("matches") << QStringLiteral("extra") << QStringLiteral("1"), "one"));
    ASSERT_EQ(store.add(item("matches"), "two"), SecretStore::success);
    // Both items match the pair: the hand-made one carries the extra attribute, the store's one
    // does not, and the remove below must take both.
    ASSERT_EQ(SecretTool::count(toolAttributes("matches")), 2);

    EXPECT_EQ(store.remove(item("matches")), SecretStore::success);
    EXPECT_EQ(SecretTool::count(toolAttributes("matches")), 0);
}

TEST_F(SecretServiceStoreTest, AMissingItemIsNotFoundAndLeavesTheBufferAlone)
{
    QByteArray read("untouched");
    EXPECT_EQ(store.copyMatching(item("b"), read), SecretStore::itemNotFound);
    EXPECT_EQ(read, "untouched");
    // A remove that matches nothing reports itemNotFound, not success.
    EXPECT_EQ(store.remove(item("b")), SecretStore::itemNotFound);
}

TEST_F(SecretServiceStoreTest, AttributesOtherThanServiceAndAccountAreRefused)
{
    // A delete over a partial attribute set would match far more than one item.
    const SecretStore::Attributes cases[] = {
        {},
        {{QStringLiteral("service"), service}},
        {{QStringLiteral("service"), service},
         {QStringLiteral("account"), QStringLiteral("a")},
         {QStringLiteral("extra"), QStringLiteral("1")}},
        // The bus carries a string up to its first NUL: "a" would be another item's account.
        {{QStringLiteral("service"), service},
         {QStringLiteral("account"), QString::fromLatin1("a\0b", 3)}},
    };
    // This item must survive: the lookup after the loop proves that no refused remove reached it.
    ASSERT_EQ(store.add(item("a"), "kept"), SecretStore::success);
    for (const auto& attributes : cases) {
        QByteArray read;
        EXPECT_EQ(store.add(attributes, "x"), SecretStore::invalidAttributes);
        EXPECT_EQ(store.copyMatching(attributes, read), SecretStore::invalidAttributes);
        EXPECT_EQ(store.remove(attributes), SecretStore::invalidAttributes);
    }
    EXPECT_EQ(SecretTool::lookup(toolAttributes("a")), QByteArray("kept"));
}

QByteArray everyByteValue()
{
    // Qt::Uninitialized leaves the contents unset; the loop then fills every index, so byte i
    // holds value i for 0 to 255.
    QByteArray bytes(256, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

TEST_F(SecretServiceStoreTest, SecretsOfEveryByteAndLengthTravelEncryptedBothWays)
{
    // Lengths around the cipher's block, and every byte value: what the agent stores, secret-tool
    // reads alike, and the other way round.
    const QByteArray secrets[] = {
        QByteArray(),        QByteArray(15, 'a'), QByteArray(16, 'b'),
        QByteArray(17, 'c'), everyByteValue(),    everyByteValue().repeated(4).left(1000),
    };
    for (const QByteArray& secret : secrets) {
        SCOPED_TRACE(secret.size());
        // Each size makes the trip both ways: stored by the store and read by secret-tool, then
        // removed, stored by secret-tool and read by the store; the 1000-byte case cuts the fourth
        // 256-byte cycle short.
        ASSERT_EQ(store.add(item("lengths"), secret), SecretStore::success);
        EXPECT_EQ(SecretTool::lookup(toolAttributes("lengths")), secret);
        QByteArray read("untouched");
        EXPECT_EQ(store.copyMatching(item("lengths"), read), SecretStore::success);
        EXPECT_EQ(read, secret);

        ASSERT_EQ(store.remove(item("lengths")), SecretStore::success);
        ASSERT_TRUE(SecretTool::store(toolAttributes("lengths"), secret));
        read = "untouched";
        EXPECT_EQ(store.copyMatching(item("lengths"), read), SecretStore::success);
        EXPECT_EQ(read, secret);
        ASSERT_EQ(store.remove(item("lengths")), SecretStore::success);
    }
}

/** The bus connections this process has open. */
int connectionsOfThisProcess()
{
    // Counts only unique names (those starting with ':') whose owner is this process's pid, so
    // well-known names owned by the same connection are not counted twice.
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    int count = 0;
    for (const QString& name : bus->registeredServiceNames().value())
        if (name.startsWith(QLatin1Char(':')) &&
            bus->servicePid(name).value() == static_cast<uint>(::getpid()))
            ++count;
    return count;
}

/** The transfer sessions open in the Secret Service, whoever opened them. */
int openSessions()
{
    auto introspect = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"),
        QStringLiteral("/org/freedesktop/secrets/session"),
        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(introspect);
    // -1 when the introspection call fails, for example when no Secret Service is running.
    if (reply.type() != QDBusMessage::ReplyMessage)
        return -1;
    // One child node per session.
    return static_cast<int>(reply.arguments().value(0).toString().count(u"<node name="));
}

// The baseline is taken after a first add, so the store's bus connection and transfer session
// already exist; ten rounds of add, copy and remove must then leave both counts unchanged, which
// they would not if calls opened their own.
TEST_F(SecretServiceStoreTest, CallsShareOneBusConnectionAndOneSession)
{
    QByteArray read;
    ASSERT_EQ(store.add(item("a"), "first"), SecretStore::success);
    const int connections = connectionsOfThisProcess();
    const int sessions = openSessions();
    EXPECT_GE(sessions, 1);

    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(store.add(item("a"), "again"), SecretStore::success);
        ASSERT_EQ(store.copyMatching(item("a"), read), SecretStore::success);
        ASSERT_EQ(store.remove(item("a")), SecretStore::success);
        ASSERT_EQ(store.copyMatching(item("a"), read), SecretStore::itemNotFound);
    }
    EXPECT_EQ(connectionsOfThisProcess(), connections);
    EXPECT_EQ(openSessions(), sessions);
}

} // namespace
