#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QString>

#include <chrono>
#include <cstdint>

/**
 * A prompt of the Secret Service (org.freedesktop.Secret.Prompt), shown and waited for without
 * running the calling thread's event loop: its Completed signal is received on a short-lived
 * thread of its own while the caller blocks.
 */
namespace SecretServicePrompt {

struct Outcome {
    /**
     * success when the prompt completed; locked when it was dismissed, or not answered within
     * the time limit (it is then dismissed); notAvailable when the service or the bus went
     * away meanwhile; the status of a call that failed; failure for an answer of the wrong shape.
     */
    std::int32_t status;
    /** What a completed prompt answered with (the objects unlocked, the collection created). */
    QDBusVariant result;
};

/** Shows the prompt at path of service (its unique name on bus) and waits for it. */
Outcome run(QDBusConnection& bus, const QString& service, const QString& path,
            std::chrono::milliseconds timeLimit);

} // namespace SecretServicePrompt
