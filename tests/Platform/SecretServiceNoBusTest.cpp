// The Secret Service backend with no D-Bus session at all (scripts/without-session-bus): every
// call answers, with a failure status, instead of waiting for a bus that is not there. Then a
// bus comes, at the user bus's place in the runtime folder, and goes again.
#include "Platform/SecretStore.h"
#include "TestSupport/SecretTool.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

namespace {

TEST(SecretServiceNoBusTest, EveryCallAnswersNotAvailable)
{
    ASSERT_TRUE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(qEnvironmentVariableIsEmpty("DISPLAY"));
    const SecretStore::Attributes item = {{QStringLiteral("service"), QStringLiteral("s")},
                                          {QStringLiteral("account"), QStringLiteral("a")}};
    SecretStore& store = SecretStore::system();

    // Twice: a failed connection must not be remembered as a success.
    for (int round = 0; round < 2; ++round) {
        QByteArray read("untouched");
        EXPECT_EQ(store.add(item, "secret"), SecretStore::notAvailable);
        EXPECT_EQ(store.copyMatching(item, read), SecretStore::notAvailable);
        EXPECT_EQ(read, "untouched");
        EXPECT_EQ(store.remove(item), SecretStore::notAvailable);
    }
}

TEST(SecretServiceNoBusTest, ABusStartedLaterIsUsedAndOneThatEndsIsNotFatal)
{
    const SecretStore::Attributes item = {{QStringLiteral("service"), QStringLiteral("s")},
                                          {QStringLiteral("account"), QStringLiteral("later")}};
    SecretStore& store = SecretStore::system();
    ASSERT_EQ(store.remove(item), SecretStore::notAvailable);

    const QString address =
        QStringLiteral("unix:path=%1/bus").arg(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"),
               QStringLiteral("--print-address"), QStringLiteral("--address=") + address});
    ASSERT_TRUE(bus.waitForReadyRead(10'000)) << "dbus-daemon did not start";

    QProcess keyring;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    keyring.setProcessEnvironment(environment);
    ASSERT_TRUE(SecretTool::startUnlockedKeyring(keyring));
    {
        QDBusConnection observer =
            QDBusConnection::connectToBus(address, QStringLiteral("observer"));
        const QDeadlineTimer deadline(20'000);
        while (
            !observer.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"))) {
            ASSERT_FALSE(deadline.hasExpired()) << "gnome-keyring-daemon did not start";
            QThread::msleep(50);
        }
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("observer"));

    // The bus in the runtime folder is found, though the environment names none.
    ASSERT_TRUE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_EQ(store.add(item, "secret"), SecretStore::success);
    QByteArray read;
    EXPECT_EQ(store.copyMatching(item, read), SecretStore::success);
    EXPECT_EQ(read, "secret");

    // The bus ends: the calls answer, and the program goes on.
    bus.kill();
    bus.waitForFinished();
    read = "untouched";
    EXPECT_EQ(store.copyMatching(item, read), SecretStore::notAvailable);
    EXPECT_EQ(read, "untouched");
    EXPECT_EQ(store.add(item, "secret"), SecretStore::notAvailable);
    keyring.kill();
    keyring.waitForFinished();
}

} // namespace
