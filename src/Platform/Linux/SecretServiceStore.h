#pragma once

#include "Platform/Linux/SecretServiceClient.h"
#include "Platform/SecretStore.h"

#include <chrono>

/**
 * The credential store on Linux: the Secret Service (GNOME Keyring, KWallet, ...) over D-Bus.
 * Items carry the attributes service, account and xdg:schema (ai.orvane.mac.GenericPassword),
 * a label "service/account" and the content type text/plain, in the default collection; they
 * are matched on service and account alone, so items that `secret-tool store ... service S
 * account A` wrote are found too. A read unlocks a locked match, and a store a locked
 * collection, through the service's prompt; a delete leaves locked items alone.
 */
class SecretServiceStore final : public SecretStore {
public:
    /** How long an unlock prompt may stay open before it is dismissed. */
    static constexpr std::chrono::milliseconds defaultPromptTimeLimit = std::chrono::minutes(2);

    explicit SecretServiceStore(std::chrono::milliseconds promptTimeLimit = defaultPromptTimeLimit);

    std::int32_t add(const Attributes& attributes, const QByteArray& secret) override;
    std::int32_t copyMatching(const Attributes& attributes, QByteArray& secret) override;
    std::int32_t remove(const Attributes& attributes) override;

private:
    /** Connects, then finds the items that match, unlocked and locked. */
    std::int32_t find(const Attributes& attributes, QList<QDBusObjectPath>& unlocked,
                      QList<QDBusObjectPath>& locked);

    SecretServiceClient m_client;
};
