/*
 * Runs `secret-tool` as a child process and turns its exit code and standard output into lookups,
 * stores and item counts. It also locks the login collection through a direct Secret Service call
 * on the session bus, and starts a keyring daemon with its password fed on standard input. Every
 * function blocks until its process ends or its bus call returns. The shared run() path returns a
 * default Result (exit code -1, empty output) when the process fails to start or times out.
 */
#include "TestSupport/SecretTool.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>

namespace SecretTool {
namespace {

// These defaults are what run() returns when the process fails to start or runs too long, so -1
// marks failure.
struct Result {
    int exitCode = -1;
    QByteArray out;
};

// Waits up to 10 s for the start and 30 s for the end. The input is written whole and the channel
// is closed, so secret-tool sees the end of its input.
Result run(const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(QStringLiteral("secret-tool"), arguments);
    if (!process.waitForStarted(10'000))
        return {};
    process.write(input);
    process.closeWriteChannel();
    // On timeout the process is killed and reaped before returning.
    if (!process.waitForFinished(30'000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    // A crash is reported as -1 whatever exitCode() holds.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput()};
}

} // namespace

std::optional<QByteArray> lookup(const QStringList& attributes)
{
    const Result result = run(QStringList{QStringLiteral("lookup")} + attributes);
    if (result.exitCode != 0)
        return std::nullopt;
    return result.out;
}

bool store(const QStringList& attributes, const QByteArray& secret)
{
    return run(QStringList{QStringLiteral("store"), QStringLiteral("--label=stored by hand")} +
                   attributes,
               secret)
               .exitCode == 0;
}

int count(const QStringList& attributes)
{
    // search prints one "[/path]" header line per item, on standard output.
    const Result result =
        run(QStringList{QStringLiteral("search"), QStringLiteral("--all")} + attributes);
    // The first header may open the output; each later one follows a newline. Example:
    // "[/a]\nx\n[/b]\n" gives 1 + 1 = 2. A failed run's empty output gives 0.
    return static_cast<int>(result.out.count("\n[/") + (result.out.startsWith("[/") ? 1 : 0));
}

::testing::AssertionResult lockLoginCollection()
{
    auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
    call << QVariant::fromValue(QList<QDBusObjectPath>{
        QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login"))});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    // An error reply becomes a failure that carries the bus's error text.
    if (reply.type() != QDBusMessage::ReplyMessage)
        return ::testing::AssertionFailure() << reply.errorMessage().toStdString();
    return ::testing::AssertionSuccess();
}

bool startUnlockedKeyring(QProcess& keyring)
{
    keyring.start(QStringLiteral("gnome-keyring-daemon"),
                  {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                   QStringLiteral("--components=secrets")});
    if (!keyring.waitForStarted())
        return false;
    // The password on standard input, written at once: the caller may run no event loop.
    keyring.write("orvane-test");
    keyring.waitForBytesWritten();
    // Closing the channel ends the daemon's input after the password.
    keyring.closeWriteChannel();
    return true;
}

} // namespace SecretTool
