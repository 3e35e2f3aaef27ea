/*
 * Shows a Secret Service prompt and blocks the caller until it completes, the service goes away,
 * the bus drops or the time limit passes. A receiver on its own thread gets the Completed and
 * NameOwnerChanged signals, records them in the shared Heard under its mutex, and wakes the
 * waiting caller through the condition variable. run subscribes to both signals, calls Prompt and
 * then waits. On timeout it dismisses the prompt. Finally it unsubscribes before the thread is
 * joined.
 */
#include "Platform/Linux/SecretServicePrompt.h"

#include "Platform/Linux/BackendThread.h"
#include "Platform/Linux/SecretServiceErrors.h"
#include "Platform/SecretStore.h"

#include <QDBusMessage>
#include <QObject>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace {

const QString promptInterface = QStringLiteral("org.freedesktop.Secret.Prompt");

/** What the prompt's thread heard, for the waiting caller. */
struct Heard {
    // Guards completed and serviceGone; both slots and run's wait loop take this mutex.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<QDBusMessage> completed;
    bool serviceGone = false;
};

/** Lives on the prompt's thread: each signal is handed over to the caller as it comes. */
class PromptReceiver : public QObject {
    Q_OBJECT
public:
    explicit PromptReceiver(Heard& heard) : m_heard(heard) {}

public Q_SLOTS:
    // Any signature: one of the wrong shape still ends the wait, as a failure.
    void completed(const QDBusMessage& signal)
    {
        const std::lock_guard lock(m_heard.mutex);
        // Keeps only the first Completed signal; a later one does not replace it.
        if (!m_heard.completed)
            m_heard.completed = signal;
        m_heard.changed.notify_all();
    }

    // The subscription matches arg0 to the service's unique name, so any signal here means that
    // name lost its owner.
    void ownerChanged(const QDBusMessage&)
    {
        const std::lock_guard lock(m_heard.mutex);
        m_heard.serviceGone = true;
        m_heard.changed.notify_all();
    }

private:
    Heard& m_heard;
};

// Completed carries (dismissed, result). A dismissed prompt counts as locked; otherwise the result
// is handed back.
SecretServicePrompt::Outcome outcomeOf(const QDBusMessage& completed)
{
    if (completed.signature() != QLatin1String("bv"))
        return {SecretStore::failure, {}};
    const QList<QVariant> arguments = completed.arguments();
    if (arguments.at(0).toBool())
        return {SecretStore::locked, {}};
    return {SecretStore::success, arguments.at(1).value<QDBusVariant>()};
}

} // namespace

namespace SecretServicePrompt {

Outcome run(QDBusConnection& bus, const QString& service, const QString& path,
            std::chrono::milliseconds timeLimit)
{
    Heard heard;
    auto* receiver = new PromptReceiver(heard);
    const QString dbus = QStringLiteral("org.freedesktop.DBus");
    const QString dbusPath = QStringLiteral("/org/freedesktop/DBus");
    std::optional<Outcome> outcome;
    {
        // Joined (and the receiver gone) at the end of this block, before heard ends.
        const BackendThread thread(QStringLiteral("SecretPrompt"), receiver);
        // Both subscriptions reach the bus before the Prompt call does: nothing is missed.
        const bool subscribed =
            bus.connect(service, path, promptInterface, QStringLiteral("Completed"), receiver,
                        SLOT(completed(QDBusMessage))) &&
            bus.connect(dbus, dbusPath, dbus, QStringLiteral("NameOwnerChanged"), {service},
                        QString(), receiver, SLOT(ownerChanged(QDBusMessage)));
        // If either subscription failed, the prompt is never shown and the outcome is failure.
        if (subscribed) {
            auto call = QDBusMessage::createMethodCall(service, path, promptInterface,
                                                       QStringLiteral("Prompt"));
            call << QString(); // no parent window
            const QDBusMessage reply = bus.call(call, QDBus::Block);
            // A plain reply only means the prompt was shown, so the outcome stays empty and the
            // loop waits for Completed.
            if (reply.type() == QDBusMessage::ErrorMessage)
                outcome = Outcome{secretStoreStatusOfError(reply.errorName()), {}};
            else if (reply.type() != QDBusMessage::ReplyMessage)
                outcome = Outcome{SecretStore::failure, {}};
        } else {
            outcome = Outcome{SecretStore::failure, {}};
        }

        // The deadline counts from after the Prompt call has returned.
        const auto deadline = std::chrono::steady_clock::now() + timeLimit;
        std::unique_lock lock(heard.mutex);
        while (!outcome) {
            if (heard.completed) {
                outcome = outcomeOf(*heard.completed);
            } else if (heard.serviceGone || !bus.isConnected()) {
                outcome = Outcome{SecretStore::notAvailable, {}};
            } else if (std::chrono::steady_clock::now() >= deadline) {
                // The lock is released during the blocking Dismiss call, so the receiver's slots
                // are not held up meanwhile.
                lock.unlock();
                auto dismiss = QDBusMessage::createMethodCall(service, path, promptInterface,
                                                              QStringLiteral("Dismiss"));
                bus.call(dismiss, QDBus::Block);
                // A prompt that timed out reports locked, whatever Dismiss answered.
                outcome = Outcome{SecretStore::locked, {}};
                lock.lock();
            } else {
                // A bus connection that drops sends nothing here: look at it now and then.
                heard.changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                                      std::chrono::seconds(1)));
            }
        }
        // Released before disconnecting, so a slot still running on the prompt's thread does not
        // wait on the mutex.
        lock.unlock();
        bus.disconnect(service, path, promptInterface, QStringLiteral("Completed"), receiver,
                       SLOT(completed(QDBusMessage)));
        bus.disconnect(dbus, dbusPath, dbus, QStringLiteral("NameOwnerChanged"), {service},
                       QString(), receiver, SLOT(ownerChanged(QDBusMessage)));
    }
    // The loop exits only once outcome is set, so it holds a value here.
    return *outcome;
}

} // namespace SecretServicePrompt

#include "SecretServicePrompt.moc"
