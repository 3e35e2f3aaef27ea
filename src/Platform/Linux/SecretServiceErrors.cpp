/*
 * Maps a D-Bus error name to a SecretStore status using exact names first, then prefixes, then
 * suffixes, checked in that order.
 */
#include "Platform/Linux/SecretServiceErrors.h"

#include "Platform/SecretStore.h"

std::int32_t secretStoreStatusOfError(const QString& errorName)
{
    // Names under the bus's own prefix are compared without it; for example,
    // "org.freedesktop.DBus.Error.NoReply" becomes "NoReply", which gives notAvailable.
    static const QString bus = QStringLiteral("org.freedesktop.DBus.Error.");
    if (errorName == QLatin1String("org.freedesktop.Secret.Error.IsLocked"))
        return SecretStore::locked;
    if (errorName.startsWith(bus)) {
        const QStringView name = QStringView(errorName).mid(bus.size());
        static const QLatin1String unreachable[] = {
            QLatin1String("ServiceUnknown"), QLatin1String("NameHasNoOwner"),
            QLatin1String("NoServer"),       QLatin1String("NoReply"),
            QLatin1String("Timeout"),        QLatin1String("TimedOut"),
            QLatin1String("Disconnected"),   QLatin1String("UnknownMethod"),
            QLatin1String("UnknownObject"),  QLatin1String("UnknownInterface"),
        };
        for (const QLatin1String& unreachableName : unreachable)
            if (name == unreachableName)
                return SecretStore::notAvailable;
        // Spawn.ExecFailed, Spawn.ServiceNotFound, ...: the bus could not start the service.
        if (name.startsWith(QLatin1String("Spawn.")))
            return SecretStore::notAvailable;
        if (name == QLatin1String("AuthFailed"))
            return SecretStore::accessDenied;
    }
    // These suffixes match denials from any interface. A bus error such as
    // "org.freedesktop.DBus.Error.AccessDenied" is not in the list above, so it ends up here.
    for (const char* denial : {".AccessDenied", ".Denied", ".NotAuthorized"})
        if (errorName.endsWith(QLatin1String(denial)))
            return SecretStore::accessDenied;
    // Any error that matches none of the checks above becomes failure.
    return SecretStore::failure;
}
