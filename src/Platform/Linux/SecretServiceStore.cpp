#include "Platform/Linux/SecretServiceStore.h"

namespace {

/**
 * Exactly a service and an account, neither holding a NUL: the bus carries strings only up to
 * one, and a cut value would name another item.
 */
bool isUsable(const SecretStore::Attributes& attributes)
{
    if (!SecretStore::isItemAddress(attributes))
        return false;
    for (const QString& value : attributes)
        if (value.contains(QChar(u'\0')))
            return false;
    return true;
}

} // namespace

SecretStore& SecretStore::system()
{
    // Never destroyed: its bus connection must not be closed after QtDBus has gone, at exit.
    static auto* store = new SecretServiceStore();
    return *store;
}

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds promptTimeLimit)
    : m_client(promptTimeLimit)
{
}

std::int32_t SecretServiceStore::add(const Attributes& attributes, const QByteArray& secret)
{
    if (!isUsable(attributes))
        return invalidAttributes;
    if (const auto status = m_client.connect(); status != success)
        return status;
    QDBusObjectPath collection;
    if (const auto status = m_client.defaultCollection(collection); status != success)
        return status;
    // The schema name as libsecret recorded it: an item of an earlier version has exactly these
    // attributes, and so is the one replaced.
    Attributes stored = attributes;
    stored.insert(QStringLiteral("xdg:schema"), QStringLiteral("ai.orvane.mac.GenericPassword"));
    const QString label = attributes.value(QStringLiteral("service")) + QLatin1Char('/') +
                          attributes.value(QStringLiteral("account"));
    auto status = m_client.createItem(collection, label, stored, secret);
    // A locked collection is unlocked through the service's prompt, and the item stored once it
    // is.
    if (status == SecretStore::locked && m_client.unlock(collection) == success)
        status = m_client.createItem(collection, label, stored, secret);
    return status;
}

std::int32_t SecretServiceStore::find(const Attributes& attributes,
                                      QList<QDBusObjectPath>& unlocked,
                                      QList<QDBusObjectPath>& locked)
{
    if (!isUsable(attributes))
        return invalidAttributes;
    if (const auto status = m_client.connect(); status != success)
        return status;
    return m_client.searchItems(attributes, unlocked, locked);
}

std::int32_t SecretServiceStore::copyMatching(const Attributes& attributes, QByteArray& secret)
{
    QList<QDBusObjectPath> unlocked;
    QList<QDBusObjectPath> locked;
    if (const auto status = find(attributes, unlocked, locked); status != success)
        return status;
    // The first match, an unlocked one where there is one.
    const bool wasLocked = unlocked.isEmpty();
    QDBusObjectPath item;
    if (!unlocked.isEmpty())
        item = unlocked.first();
    else if (!locked.isEmpty())
        item = locked.first();
    else
        return itemNotFound;
    // A refused or failed unlock leaves the item as it was: locked.
    if (wasLocked && m_client.unlock(item) != success)
        return SecretStore::locked;
    QByteArray read;
    const auto status = m_client.readSecret(item, read);
    if (status == itemNotFound && wasLocked)
        return SecretStore::locked;
    if (status == success)
        secret = read;
    return status;
}

std::int32_t SecretServiceStore::remove(const Attributes& attributes)
{
    QList<QDBusObjectPath> unlocked;
    QList<QDBusObjectPath> locked;
    if (const auto status = find(attributes, unlocked, locked); status != success)
        return status;
    // Only unlocked items are deleted; a locked match is not "no item".
    if (unlocked.isEmpty())
        return locked.isEmpty() ? itemNotFound : SecretStore::locked;
    std::int32_t result = success;
    for (const QDBusObjectPath& item : unlocked)
        if (const auto status = m_client.deleteItem(item); status != success && result == success)
            result = status;
    return result;
}
