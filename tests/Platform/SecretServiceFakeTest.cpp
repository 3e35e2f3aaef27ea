// What GNOME Keyring never does, from a small stand-in for the Secret Service on a private bus
// (scripts/with-dbus): refusing the encrypted transfer, and leaving a prompt open. The stand-in
// answers on a connection and thread of its own, while the store blocks the main thread.
#include "Platform/Linux/BackendThread.h"
#include "Platform/Linux/SecretServiceStore.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <gtest/gtest.h>

#include <mutex>

namespace {

// Mirrors the Secret Service secret structure in its field order: session, parameters, value and
// content type.
struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

// The field order must match the structure on the bus, or the store and the fake would read each
// other's fields wrongly.
QDBusArgument& operator<<(QDBusArgument& argument, const Secret& secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Secret& secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

} // namespace

// Lets QVariant and qdbus_cast hold a Secret; start() also registers it with D-Bus before any call
// is marshalled.
Q_DECLARE_METATYPE(Secret)

namespace {

using Secrets = QMap<QDBusObjectPath, Secret>;

const QString root = QStringLiteral("/org/freedesktop/secrets");
const QString collectionPath = root + QStringLiteral("/collection/fake");
const QDBusObjectPath itemPath(collectionPath + QStringLiteral("/1"));
const QDBusObjectPath promptPath(root + QStringLiteral("/prompt/1"));
// The path "/" stands for "no prompt needed" in the Secret Service replies.
const QDBusObjectPath noPrompt(QStringLiteral("/"));

/**
 * One collection holding at most one item. Refuses the encrypted transfer; with locked, its
 * item is locked and the unlock prompt is never answered, only dismissed.
 */
class FakeSecretService : public QDBusVirtualObject {
public:
    explicit FakeSecretService(bool locked) : m_locked(locked) {}

    QString introspect(const QString&) const override { return {}; }

    // Runs on the fake's own thread, so each field the test reads is touched only under the mutex.
    // Every method name is recorded, and every call is answered.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const std::lock_guard lock(mutex);
        const QString method = message.member();
        calls << method;
        const QList<QVariant> arguments = message.arguments();
        QDBusMessage reply = message.createReply();
        if (method == QLatin1String("OpenSession")) {
            algorithms << arguments.at(0).toString();
            // Any algorithm other than plain is refused, so the store must fall back to plain.
            if (arguments.at(0).toString() != QLatin1String("plain"))
                reply = message.createErrorReply(
                    QStringLiteral("org.freedesktop.DBus.Error.NotSupported"), {});
            else
                reply << QVariant::fromValue(QDBusVariant(QString()))
                      << QVariant::fromValue(QDBusObjectPath(root + QStringLiteral("/session/1")));
        } else if (method == QLatin1String("ReadAlias")) {
            reply << QVariant::fromValue(QDBusObjectPath(collectionPath));
        } else if (method == QLatin1String("CreateItem")) {
            const QVariantMap properties = qdbus_cast<QVariantMap>(arguments.at(0));
            label =
                properties.value(QStringLiteral("org.freedesktop.Secret.Item.Label")).toString();
            attributes = qdbus_cast<QMap<QString, QString>>(
                properties.value(QStringLiteral("org.freedesktop.Secret.Item.Attributes")));
            stored = qdbus_cast<Secret>(arguments.at(1));
            // Answers with the new item and no prompt, so the add completes at once.
            reply << QVariant::fromValue(itemPath) << QVariant::fromValue(noPrompt);
        } else if (method == QLatin1String("SearchItems")) {
            const QList<QDBusObjectPath> items{itemPath};
            // A locked fake reports the item as locked only, which sends the store to Unlock.
            reply << QVariant::fromValue(m_locked ? QList<QDBusObjectPath>() : items)
                  << QVariant::fromValue(m_locked ? items : QList<QDBusObjectPath>());
        } else if (method == QLatin1String("GetSecrets")) {
            // An empty map stands for an item found by the search but gone by the time its secret
            // is read.
            reply << QVariant::fromValue(deletedBeforeRead ? Secrets{}
                                                           : Secrets{{itemPath, stored}});
        } else if (method == QLatin1String("Unlock")) {
            // Nothing unlocked yet and a prompt to run: the store must call Prompt and wait for
            // Completed.
            reply << QVariant::fromValue(QList<QDBusObjectPath>())
                  << QVariant::fromValue(promptPath);
        } else if (method == QLatin1String("Dismiss")) {
            auto completed = QDBusMessage::createSignal(
                promptPath.path(), QStringLiteral("org.freedesktop.Secret.Prompt"),
                QStringLiteral("Completed"));
            // Completed with dismissed set to true, sent before the reply to Dismiss.
            completed << true << QVariant::fromValue(QDBusVariant(QString()));
            connection.send(completed);
        } else if (method != QLatin1String("Prompt")) {
            reply = message.createErrorReply(
                QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), method);
        }
        connection.send(reply);
        return true;
    }

    // Guards every public field below, since the test thread reads them while the fake's thread
    // writes them.
    std::mutex mutex;
    QStringList calls;
    QStringList algorithms;
    QString label;
    QMap<QString, QString> attributes;
    Secret stored;
    /** The item is still found, but deleted by the time its secret is asked for. */
    bool deletedBeforeRead = false;

private:
    const bool m_locked;
};

class SecretServiceFakeTest : public ::testing::Test {
protected:
    void start(bool locked)
    {
        // Registered before the fake handles any message, so the custom types can be marshalled
        // both ways.
        qDBusRegisterMetaType<Secret>();
        qDBusRegisterMetaType<Secrets>();
        qDBusRegisterMetaType<QMap<QString, QString>>();
        fake = new FakeSecretService(locked);
        // Registered before it moves: the bus gives it a child object, which moves along.
        const bool registered = bus.registerVirtualObject(root, fake, QDBusConnection::SubPath);
        thread.emplace(QStringLiteral("FakeSecretService"), fake);
        ASSERT_TRUE(registered);
        // Taking the well-known name is how the store, on its own connection, reaches the fake.
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.secrets")));
    }

    void TearDown() override
    {
        // Unregistered before the thread is reset, so the bus hands no message to the fake while
        // it is torn down.
        bus.unregisterObject(root, QDBusConnection::UnregisterTree);
        thread.reset();
        // Drops the named connection, so the next test's connectToBus under that name gets a fresh
        // connection.
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-secret-service"));
    }

    QDBusConnection bus = QDBusConnection::connectToBus(
        qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("fake-secret-service"));
    FakeSecretService* fake = nullptr; // owned by its thread
    std::optional<BackendThread> thread;
    const SecretStore::Attributes item = {{QStringLiteral("service"), QStringLiteral("s")},
                                          {QStringLiteral("account"), QStringLiteral("a")}};
};

TEST_F(SecretServiceFakeTest, PlainOnlyWhereTheServiceRefusesTheEncryptedTransfer)
{
    start(false);
    SecretServiceStore store;
    // The explicit size keeps the leading zero byte, which would otherwise end the literal.
    const QByteArray secret("\x00\xff in the clear", 15);
    ASSERT_EQ(store.add(item, secret), SecretStore::success);
    QByteArray read;
    EXPECT_EQ(store.copyMatching(item, read), SecretStore::success);
    EXPECT_EQ(read, secret);
    // A second add still succeeds, run over the plain session kept from the first.
    EXPECT_EQ(store.add(item, secret), SecretStore::success);

    const std::lock_guard lock(fake->mutex);
    // Asked once for the encrypted transfer, then plain, kept for every later call.
    EXPECT_EQ(fake->algorithms, (QStringList{QStringLiteral("dh-ietf1024-sha256-aes128-cbc-pkcs7"),
                                             QStringLiteral("plain")}));
    // The secret carries the session path that OpenSession returned.
    EXPECT_EQ(fake->stored.session.path(), root + QStringLiteral("/session/1"));
    EXPECT_TRUE(fake->stored.parameters.isEmpty());
    EXPECT_EQ(fake->stored.value, secret);
    EXPECT_EQ(fake->stored.contentType, QStringLiteral("text/plain"));
    // The label is made from service and account, and the stored attributes gain the store's
    // xdg:schema entry.
    EXPECT_EQ(fake->label, QStringLiteral("s/a"));
    const QMap<QString, QString> attributes{
        {QStringLiteral("service"), QStringLiteral("s")},
        {QStringLiteral("account"), QStringLiteral("a")},
        {QStringLiteral("xdg:schema"), QStringLiteral("ai.orvane.mac.GenericPassword")}};
    EXPECT_EQ(fake->attributes, attributes);
}

TEST_F(SecretServiceFakeTest, AnItemDeletedBetweenSearchAndReadIsNotFound)
{
    start(false);
    SecretServiceStore store;
    ASSERT_EQ(store.add(item, "secret"), SecretStore::success);
    {
        const std::lock_guard lock(fake->mutex);
        // Set under the mutex because the fake's thread reads it when GetSecrets comes.
        fake->deletedBeforeRead = true;
    }
    // Filled beforehand to show that a lookup which finds nothing leaves the output as it was.
    QByteArray read("untouched");
    EXPECT_EQ(store.copyMatching(item, read), SecretStore::itemNotFound);
    EXPECT_EQ(read, "untouched");
}

TEST_F(SecretServiceFakeTest, APromptLeftOpenIsDismissedAfterTheTimeLimit)
{
    start(true);
    // A 200 ms limit on the open prompt keeps the test short.
    SecretServiceStore store(std::chrono::milliseconds(200));
    bool ran = false;
    // A queued call that may run only if the store's wait processes this thread's events.
    QMetaObject::invokeMethod(
        qApp, [&ran] { ran = true; }, Qt::QueuedConnection);

    QByteArray read("untouched");
    EXPECT_EQ(store.copyMatching(item, read), SecretStore::locked);
    EXPECT_EQ(read, "untouched");
    EXPECT_FALSE(ran) << "the caller's events ran during the wait";

    const std::lock_guard lock(fake->mutex);
    // No OpenSession is made, since the item is found locked before any secret is read; Dismiss
    // comes only after the time limit.
    EXPECT_EQ(fake->calls, (QStringList{QStringLiteral("SearchItems"), QStringLiteral("Unlock"),
                                        QStringLiteral("Prompt"), QStringLiteral("Dismiss")}));
}

} // namespace
