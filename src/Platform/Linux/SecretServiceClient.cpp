/*
 * Talks to the freedesktop Secret Service over a D-Bus connection of its own, under its own name,
 * using blocking calls that each become a SecretStore status. connect opens the connection again
 * whenever it is missing or lost. call sends one message, maps error replies, checks the reply's
 * signature and records the answering unique name in m_owner. Methods that move a secret go
 * through callInSession, which opens a transfer session when there is none or the answering
 * service has changed. That session is DH-keyed, or plain when the service does not support DH,
 * and callInSession retries once after the service reports the session lost. Replies that carry a
 * prompt path are handed to SecretServicePrompt::run, which waits for the user's answer.
 */
#include "Platform/Linux/SecretServiceClient.h"

#include "Platform/Linux/DhKeyAgreement.h"
#include "Platform/Linux/SecretServiceErrors.h"
#include "Platform/Linux/SecretServicePrompt.h"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QFile>

#include <atomic>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The service's well-known bus name. Replies report the unique name of whichever process owns it
// at the time.
const QString secrets = QStringLiteral("org.freedesktop.secrets");
const QString servicePath = QStringLiteral("/org/freedesktop/secrets");
const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString collectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString itemInterface = QStringLiteral("org.freedesktop.Secret.Item");
// The service returns the path "/" in place of an object path when there is no prompt or no
// object.
const QString noPrompt = QStringLiteral("/");

// Builds a call to a method of the Service object itself.
QDBusMessage serviceCall(const QString& method)
{
    return QDBusMessage::createMethodCall(secrets, servicePath, serviceInterface, method);
}

/** An a{ss}. */
QDBusArgument stringMap(const SecretStore::Attributes& attributes)
{
    // Builds a typed string-to-string map, so the service receives a{ss} rather than a map of
    // variants.
    QDBusArgument map;
    map.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it) {
        map.beginMapEntry();
        map << it.key() << it.value();
        map.endMapEntry();
    }
    map.endMap();
    return map;
}

// For example, a directory named "my dir" becomes "my%20dir" in the address, while "/" and "."
// pass through unchanged.
QString addressEscaped(const QString& value)
{
    // Bytes outside [-0-9A-Za-z_/.\*] go as %XX.
    return QString::fromLatin1(QFile::encodeName(value).toPercentEncoding("/.\\*", "~"));
}

/**
 * The session bus, looked up anew on each attempt (libdbus settles the address once per
 * process, so a bus started later would never be found through it): the address in the
 * environment, else the user bus's socket, else libdbus's own way (autolaunch under X11).
 */
QDBusConnection connectToSessionBus(const QString& name)
{
    // An address in the environment always wins; XDG_RUNTIME_DIR/bus is tried only when that
    // variable is unset or empty.
    QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) {
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        const QString socket = runtime + QStringLiteral("/bus");
        // The socket is used only when it exists, is a socket and is owned by this user, so
        // another user's bus is never chosen this way.
        struct stat status = {};
        if (!runtime.isEmpty() && ::stat(QFile::encodeName(socket).constData(), &status) == 0 &&
            S_ISSOCK(status.st_mode) && status.st_uid == ::getuid())
            address = QStringLiteral("unix:path=") + addressEscaped(socket);
    }
    // With no address found, connecting by bus type leaves discovery to libdbus.
    if (address.isEmpty())
        return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    return QDBusConnection::connectToBus(address, name);
}

// QDBusConnection shares connections by name within a process, so each client needs its own name.
// The atomic counter keeps the names distinct even when clients are made on different threads.
QString uniqueConnectionName()
{
    static std::atomic<int> next{0};
    return QStringLiteral("orvane-secret-service-%1").arg(next++);
}

// Either error means the session path no longer names a live session, so callInSession opens a new
// session and tries again.
bool lostSession(const QDBusMessage& reply)
{
    return reply.type() == QDBusMessage::ErrorMessage &&
           (reply.errorName() == QLatin1String("org.freedesktop.Secret.Error.NoSession") ||
            reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownObject"));
}

} // namespace

// The connection name stays the same for the object's lifetime. No bus is reached until connect is
// called.
SecretServiceClient::SecretServiceClient(std::chrono::milliseconds promptTimeLimit)
    : m_name(uniqueConnectionName()), m_promptTimeLimit(promptTimeLimit)
{
}

SecretServiceClient::~SecretServiceClient()
{
    // The last reference goes before the connection is closed.
    m_bus.reset();
    // Releases the name from Qt's registry so it is not left behind.
    QDBusConnection::disconnectFromBus(m_name);
}

// Keeps a live connection. Otherwise it first clears everything tied to the old connection,
// because a session and an owner from a lost bus mean nothing on a new one.
std::int32_t SecretServiceClient::connect()
{
    if (m_bus && m_bus->isConnected())
        return SecretStore::success;
    // A lost connection, or a failed one, stays registered under the name until let go.
    m_session.reset();
    m_owner.clear();
    m_bus.reset();
    // Asking for a name that is still registered would hand back the old, dead connection, so the
    // name is released first.
    QDBusConnection::disconnectFromBus(m_name);
    QDBusConnection bus = connectToSessionBus(m_name);
    if (!bus.isConnected()) {
        // A failed attempt still registers the name, so it is released here as well.
        QDBusConnection::disconnectFromBus(m_name);
        return SecretStore::notAvailable;
    }
    m_bus.emplace(std::move(bus));
    return SecretStore::success;
}

// Returns success only for a method reply whose signature is exactly the expected one. A reply of
// "o" to a call expecting "oo" is failure, so callers may index the arguments without further
// checks.
std::int32_t SecretServiceClient::call(const QDBusMessage& message, const char* signature,
                                       QDBusMessage& reply)
{
    if (!m_bus)
        return SecretStore::notAvailable;
    // Blocks without running the event loop until the reply arrives or the connection's default
    // timeout passes.
    reply = m_bus->call(message, QDBus::Block);
    if (reply.type() == QDBusMessage::ErrorMessage)
        return secretStoreStatusOfError(reply.errorName());
    if (reply.type() != QDBusMessage::ReplyMessage)
        return SecretStore::failure;
    // Records the unique name that answered, so callInSession can tell when another process has
    // taken over the service name.
    m_owner = reply.service();
    return reply.signature() == QLatin1String(signature) ? SecretStore::success
                                                         : SecretStore::failure;
}

template <typename MakeCall>
std::int32_t SecretServiceClient::callInSession(MakeCall makeCall, const char* signature,
                                                QDBusMessage& reply)
{
    // Makes at most two attempts; the second happens only after the first failed with a
    // lost-session error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Another owner of the name is another service: the session was the old one's.
        if (!m_session || m_session->owner != m_owner)
            if (const auto status = openSession(); status != SecretStore::success)
                return status;
        // The message is built only after the session is settled, because it names the session
        // path and, for writes, is sealed with the session's key.
        std::optional<QDBusMessage> message = makeCall(*m_session);
        // A message that cannot be built, for example because sealing failed, is not retried.
        if (!message)
            return SecretStore::failure;
        const auto status = call(*message, signature, reply);
        if (status == SecretStore::success || attempt == 1 || !lostSession(reply))
            return status;
        // Forgets the session so the next pass opens a new one.
        m_session.reset();
    }
    return SecretStore::failure;
}

// Tries the DH algorithm first and falls back to plain only when the service answers NotSupported.
// A new key pair is made on each call.
std::int32_t SecretServiceClient::openSession()
{
    m_session.reset();
    const std::optional<DhKeyAgreement> agreement = DhKeyAgreement::generate();
    if (!agreement)
        return SecretStore::failure;
    QDBusMessage open = serviceCall(QStringLiteral("OpenSession"));
    open << QStringLiteral("dh-ietf1024-sha256-aes128-cbc-pkcs7")
         << QVariant::fromValue(QDBusVariant(agreement->publicKey()));
    QDBusMessage reply;
    // "vo" is the service's output (its public key, or an empty value for plain) followed by the
    // session path.
    auto status = call(open, "vo", reply);
    const bool plain =
        status != SecretStore::success && reply.type() == QDBusMessage::ErrorMessage &&
        reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NotSupported");
    if (plain) {
        open = serviceCall(QStringLiteral("OpenSession"));
        open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
        status = call(open, "vo", reply);
    }
    if (status != SecretStore::success) {
        // A service that answers but opens no session is of no use, unless it refused us.
        if (reply.type() == QDBusMessage::ErrorMessage && status != SecretStore::accessDenied)
            return SecretStore::notAvailable;
        return status;
    }
    // call has already checked the signature, so both arguments are present.
    const QList<QVariant> arguments = reply.arguments();
    const QDBusObjectPath path = arguments.at(1).value<QDBusObjectPath>();
    if (plain) {
        // The session remembers the owner that opened it; callInSession compares that owner with
        // m_owner.
        m_session.emplace(Session{path, reply.service(), SecretTransfer::plain()});
        return SecretStore::success;
    }
    const QVariant output = arguments.at(0).value<QDBusVariant>().variant();
    // The DH output must be a byte array. Anything else fails rather than falling back to plain.
    if (output.metaType() != QMetaType::fromType<QByteArray>())
        return SecretStore::failure;
    // A peer key outside the group gives no transfer, so no session is kept.
    std::optional<SecretTransfer> transfer = agreement->agree(output.toByteArray());
    if (!transfer)
        return SecretStore::failure;
    m_session.emplace(Session{path, reply.service(), std::move(*transfer)});
    return SecretStore::success;
}

// Precondition: m_bus is set. Callers reach this only after call succeeded, and call returns early
// without a bus. The prompt is addressed to the unique name that returned it.
std::int32_t SecretServiceClient::prompt(const QDBusObjectPath& prompt, const QString& service,
                                         QDBusVariant& result)
{
    const auto outcome =
        SecretServicePrompt::run(*m_bus, service, prompt.path(), m_promptTimeLimit);
    result = outcome.result;
    return outcome.status;
}

std::int32_t SecretServiceClient::searchItems(const Attributes& attributes,
                                              QList<QDBusObjectPath>& unlocked,
                                              QList<QDBusObjectPath>& locked)
{
    // SearchItems needs no session because it returns paths, not secrets.
    QDBusMessage search = serviceCall(QStringLiteral("SearchItems"));
    search << QVariant::fromValue(stringMap(attributes));
    QDBusMessage reply;
    if (const auto status = call(search, "aoao", reply); status != SecretStore::success)
        return status;
    unlocked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
    locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
    return SecretStore::success;
}

std::int32_t SecretServiceClient::unlock(const QDBusObjectPath& object)
{
    // Unlock takes a list, but only this one object is asked for.
    QDBusMessage unlock = serviceCall(QStringLiteral("Unlock"));
    unlock << QVariant::fromValue(QList<QDBusObjectPath>{object});
    QDBusMessage reply;
    if (const auto status = call(unlock, "aoo", reply); status != SecretStore::success)
        return status;
    const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
    const auto promptPath = reply.arguments().at(1).value<QDBusObjectPath>();
    // The object is already unlocked, or was unlocked without a prompt.
    if (unlocked.contains(object))
        return SecretStore::success;
    // The object is neither unlocked nor offered a prompt, so it stays locked.
    if (promptPath.path() == noPrompt)
        return SecretStore::locked;
    QDBusVariant result;
    if (const auto status = prompt(promptPath, reply.service(), result);
        status != SecretStore::success)
        return status;
    // The prompt answers with the objects it unlocked.
    const QVariant value = result.variant();
    // The prompt's result must be an ao. A completed prompt whose list lacks the object counts as
    // still locked.
    if (value.metaType() != QMetaType::fromType<QDBusArgument>() ||
        value.value<QDBusArgument>().currentSignature() != QLatin1String("ao"))
        return SecretStore::failure;
    return qdbus_cast<QList<QDBusObjectPath>>(value).contains(object) ? SecretStore::success
                                                                      : SecretStore::locked;
}

// Reads through the session, so the service returns the secret sealed with the session's transfer.
std::int32_t SecretServiceClient::readSecret(const QDBusObjectPath& item, QByteArray& secret)
{
    QDBusMessage reply;
    const auto status = callInSession(
        [&](const Session& session) -> std::optional<QDBusMessage> {
            QDBusMessage read = serviceCall(QStringLiteral("GetSecrets"));
            read << QVariant::fromValue(QList<QDBusObjectPath>{item})
                 << QVariant::fromValue(session.path);
            return read;
        },
        "a{o(oayays)}", reply);
    if (status != SecretStore::success)
        return status;
    // a{o(oayays)} maps each item path to a struct of session, parameters, value and content type.
    const auto secrets = reply.arguments().at(0).value<QDBusArgument>();
    std::optional<QByteArray> found;
    // Tracks whether the matching secret could be opened, so a secret that fails to open is told
    // apart from an absent item.
    bool sealedWell = true;
    secrets.beginMap();
    // Every entry is read through to keep the argument stream in step, but only the first entry
    // for this item is opened.
    while (!secrets.atEnd()) {
        QDBusObjectPath path;
        QDBusObjectPath session;
        QByteArray parameters;
        QByteArray value;
        QString contentType;
        secrets.beginMapEntry();
        secrets >> path;
        secrets.beginStructure();
        secrets >> session >> parameters >> value >> contentType;
        secrets.endStructure();
        secrets.endMapEntry();
        if (path == item && !found) {
            // m_session is set here, since callInSession succeeds only with a session. open gives
            // nothing when the parameters or value do not fit the transfer.
            found = m_session->transfer.open(parameters, value);
            sealedWell = found.has_value();
        }
    }
    secrets.endMap();
    if (!sealedWell)
        return SecretStore::failure;
    // The item was not among the returned entries.
    if (!found)
        return SecretStore::itemNotFound;
    secret = std::move(*found);
    return SecretStore::success;
}

// Resolves the "default" alias and creates the collection when the alias points nowhere.
std::int32_t SecretServiceClient::defaultCollection(QDBusObjectPath& collection)
{
    QDBusMessage read = serviceCall(QStringLiteral("ReadAlias"));
    read << QStringLiteral("default");
    QDBusMessage reply;
    if (const auto status = call(read, "o", reply); status != SecretStore::success)
        return status;
    collection = reply.arguments().at(0).value<QDBusObjectPath>();
    // "/" means no collection has the alias yet.
    if (collection.path() != noPrompt)
        return SecretStore::success;

    // None yet: made as the first store into the default collection would make it.
    QDBusMessage create = serviceCall(QStringLiteral("CreateCollection"));
    // Passes a label plus the alias "default", so the new collection takes the alias as it is
    // made.
    create << QVariantMap{{QStringLiteral("org.freedesktop.Secret.Collection.Label"),
                           QStringLiteral("Default keyring")}}
           << QStringLiteral("default");
    if (const auto status = call(create, "oo", reply); status != SecretStore::success)
        return status;
    collection = reply.arguments().at(0).value<QDBusObjectPath>();
    const auto promptPath = reply.arguments().at(1).value<QDBusObjectPath>();
    // The collection was created at once, without a prompt.
    if (collection.path() != noPrompt)
        return SecretStore::success;
    // Neither a collection nor a prompt came back, which leaves nothing to use.
    if (promptPath.path() == noPrompt)
        return SecretStore::failure;
    QDBusVariant result;
    if (const auto status = prompt(promptPath, reply.service(), result);
        status != SecretStore::success)
        return status;
    // The prompt's result is the new collection's path, and "/" there means none was made.
    if (result.variant().metaType() != QMetaType::fromType<QDBusObjectPath>())
        return SecretStore::failure;
    collection = result.variant().value<QDBusObjectPath>();
    return collection.path() == noPrompt ? SecretStore::failure : SecretStore::success;
}

// The final true asks the service to replace an existing item with the same attributes rather than
// add a second one.
std::int32_t SecretServiceClient::createItem(const QDBusObjectPath& collection,
                                             const QString& label, const Attributes& attributes,
                                             const QByteArray& secret)
{
    QDBusMessage reply;
    const auto status = callInSession(
        [&](const Session& session) -> std::optional<QDBusMessage> {
            // If sealing fails, the call ends without sending anything, and callInSession does not
            // retry it.
            const auto sealed = session.transfer.seal(secret);
            if (!sealed)
                return std::nullopt;
            // Builds the (oayays) Secret struct: session path, parameters, sealed value and
            // content type.
            QDBusArgument sealedSecret;
            sealedSecret.beginStructure();
            sealedSecret << session.path << sealed->parameters << sealed->value
                         << QStringLiteral("text/plain");
            sealedSecret.endStructure();
            QDBusMessage create = QDBusMessage::createMethodCall(
                secrets, collection.path(), collectionInterface, QStringLiteral("CreateItem"));
            create << QVariantMap{{QStringLiteral("org.freedesktop.Secret.Item.Label"), label},
                                  {QStringLiteral("org.freedesktop.Secret.Item.Attributes"),
                                   QVariant::fromValue(stringMap(attributes))}}
                   << QVariant::fromValue(sealedSecret) << true;
            return create;
        },
        "oo", reply);
    if (status != SecretStore::success)
        return status;
    // The reply "oo" holds the new item's path and a prompt path; only the prompt is used here.
    const auto promptPath = reply.arguments().at(1).value<QDBusObjectPath>();
    if (promptPath.path() == noPrompt)
        return SecretStore::success;
    QDBusVariant result;
    // Only the prompt's status counts; its result is not used.
    return prompt(promptPath, reply.service(), result);
}

// Calls Delete on the item object itself. Its reply is only a prompt path.
std::int32_t SecretServiceClient::deleteItem(const QDBusObjectPath& item)
{
    const QDBusMessage remove = QDBusMessage::createMethodCall(secrets, item.path(), itemInterface,
                                                               QStringLiteral("Delete"));
    QDBusMessage reply;
    if (const auto status = call(remove, "o", reply); status != SecretStore::success)
        return status;
    // "/" means the item was deleted at once.
    const auto promptPath = reply.arguments().at(0).value<QDBusObjectPath>();
    if (promptPath.path() == noPrompt)
        return SecretStore::success;
    QDBusVariant result;
    return prompt(promptPath, reply.service(), result);
}
