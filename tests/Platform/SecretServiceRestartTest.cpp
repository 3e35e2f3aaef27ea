// The Secret Service replaced while the store is in use, in a private session
// (scripts/with-keyring): the daemon ends, the bus starts another for the next call, and later
// one is started by hand. Each new service knows nothing of the session opened with the old one.
#include "Platform/SecretStore.h"
#include "TestSupport/SecretTool.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

namespace {

const QString secrets = QStringLiteral("org.freedesktop.secrets");

SecretStore::Attributes item(const QString& account)
{
    return {{QStringLiteral("service"), QStringLiteral("ai.orvane.test.restart")},
            {QStringLiteral("account"), account}};
}

uint servicePid()
{
    const auto reply = QDBusConnection::sessionBus().interface()->servicePid(secrets);
    return reply.isValid() ? reply.value() : 0;
}

bool waitFor(const std::function<bool()>& condition)
{
    const QDeadlineTimer deadline(20'000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

void stopService()
{
    const uint pid = servicePid();
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    ASSERT_TRUE(waitFor([] { return servicePid() == 0; }));
}

TEST(SecretServiceRestartTest, AReplacedServiceIsUsedThroughANewSession)
{
    SecretStore& store = SecretStore::system();
    ASSERT_EQ(store.add(item("kept"), "before"), SecretStore::success);

    // The bus starts GNOME Keyring again for the next call; nobody types the password, so its
    // login collection is locked (and, without a display, stays so).
    stopService();
    QByteArray read("untouched");
    EXPECT_EQ(store.copyMatching(item("kept"), read), SecretStore::locked);
    EXPECT_EQ(read, "untouched");
    EXPECT_EQ(store.add(item("new"), "x"), SecretStore::locked);
    ASSERT_NE(servicePid(), 0u);

    // Started again with the password: every call works as before.
    stopService();
    QProcess keyring;
    ASSERT_TRUE(SecretTool::startUnlockedKeyring(keyring));
    ASSERT_TRUE(waitFor([] { return servicePid() != 0; }));

    EXPECT_EQ(store.copyMatching(item("kept"), read), SecretStore::success);
    EXPECT_EQ(read, "before");
    EXPECT_EQ(store.add(item("kept"), "after"), SecretStore::success);
    EXPECT_EQ(
        SecretTool::lookup({QStringLiteral("service"), QStringLiteral("ai.orvane.test.restart"),
                            QStringLiteral("account"), QStringLiteral("kept")}),
        QByteArray("after"));
    EXPECT_EQ(store.remove(item("kept")), SecretStore::success);
    keyring.kill();
    keyring.waitForFinished();
}

} // namespace
