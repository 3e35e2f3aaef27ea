#pragma once

#include "Platform/Linux/SecretTransfer.h"
#include "Platform/SecretStore.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>

/**
 * The Secret Service (org.freedesktop.secrets) on the session bus: one blocking call per method
 * of its API, each answering a SecretStore status. It has a bus connection of its own, looked
 * for again on each call while there is none (or it was lost). A transfer session is opened
 * when a secret first moves and kept while the same service answers; when the service was
 * replaced, a new one is opened and the call made once more. Prompts are waited for without
 * running the caller's event loop, for at most the time limit. One thread.
 */
class SecretServiceClient {
public:
    using Attributes = SecretStore::Attributes;

    explicit SecretServiceClient(std::chrono::milliseconds promptTimeLimit);
    /** Closes its bus connection. */
    ~SecretServiceClient();
    SecretServiceClient(const SecretServiceClient&) = delete;
    SecretServiceClient& operator=(const SecretServiceClient&) = delete;

    /** Reaches the session bus: notAvailable when there is none. Before any other call. */
    std::int32_t connect();

    /** The items whose attributes include these, unlocked and locked. */
    std::int32_t searchItems(const Attributes& attributes, QList<QDBusObjectPath>& unlocked,
                             QList<QDBusObjectPath>& locked);

    /** Unlocks an item or collection, through a prompt when the service shows one. */
    std::int32_t unlock(const QDBusObjectPath& object);

    /** The item's secret; itemNotFound when the service left the item out (locked, or gone). */
    std::int32_t readSecret(const QDBusObjectPath& item, QByteArray& secret);

    /** The collection of the "default" alias, created (through a prompt) when there is none. */
    std::int32_t defaultCollection(QDBusObjectPath& collection);

    /** Stores an item in collection, replacing the one with exactly these attributes. */
    std::int32_t createItem(const QDBusObjectPath& collection, const QString& label,
                            const Attributes& attributes, const QByteArray& secret);

    std::int32_t deleteItem(const QDBusObjectPath& item);

private:
    struct Session {
        QDBusObjectPath path;
        QString owner; // the service's unique name when it was opened
        SecretTransfer transfer;
    };

    std::int32_t call(const QDBusMessage& message, const char* signature, QDBusMessage& reply);
    /** The call through the session, retried once in a new session when the service lost it. */
    template <typename MakeCall>
    std::int32_t callInSession(MakeCall makeCall, const char* signature, QDBusMessage& reply);
    std::int32_t openSession();
    std::int32_t prompt(const QDBusObjectPath& prompt, const QString& service,
                        QDBusVariant& result);

    const QString m_name;
    const std::chrono::milliseconds m_promptTimeLimit;
    std::optional<QDBusConnection> m_bus;
    QString m_owner; // unique name of the service that answered last
    std::optional<Session> m_session;
};
