// The status of each D-Bus error the bus or a Secret Service can answer with.
#include "Platform/Linux/SecretServiceErrors.h"
#include "Platform/SecretStore.h"

#include <gtest/gtest.h>

namespace {

// Maps each error name to a status: names of a missing or unresponsive bus peer give notAvailable,
// denial names give accessDenied and IsLocked gives locked. NotAuthorized counts in any domain,
// while AuthFailed counts only under its D-Bus name. A longer or shorter name, another domain's
// name and the empty string give failure.
TEST(SecretServiceErrorsTest, EachErrorNameHasItsStatus)
{
    const struct {
        const char* name;
        std::int32_t status;
    } cases[] = {
        {"org.freedesktop.DBus.Error.ServiceUnknown", SecretStore::notAvailable},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", SecretStore::notAvailable},
        {"org.freedesktop.DBus.Error.NoReply", SecretStore::notAvailable},
        {"org.freedesktop.DBus.Error.TimedOut", SecretStore::notAvailable},
        {"org.freedesktop.DBus.Error.Disconnected", SecretStore::notAvailable},
        {"org.freedesktop.DBus.Error.Spawn.ChildExited", SecretStore::notAvailable},
        {"org.freedesktop.DBus.Error.UnknownObject", SecretStore::notAvailable},
        {"org.freedesktop.DBus.Error.AccessDenied", SecretStore::accessDenied},
        {"org.freedesktop.DBus.Error.AuthFailed", SecretStore::accessDenied},
        {"org.kde.KWallet.Error.Denied", SecretStore::accessDenied},
        {"com.example.NotAuthorized", SecretStore::accessDenied},
        {"org.freedesktop.Secret.Error.IsLocked", SecretStore::locked},
        // Only whole names, and whole last parts, count.
        {"org.freedesktop.DBus.Error.Spawn", SecretStore::failure},
        {"org.freedesktop.DBus.Error.NoReplyYet", SecretStore::failure},
        {"com.example.Error.ServiceUnknown", SecretStore::failure},
        {"com.example.Error.AuthFailed", SecretStore::failure},
        {"com.example.Undenied", SecretStore::failure},
        {"Denied", SecretStore::failure},
        {"org.freedesktop.Secret.Error.NoSuchObject", SecretStore::failure},
        {"org.freedesktop.DBus.Error.Failed", SecretStore::failure},
        {"", SecretStore::failure},
    };
    // Streaming the name makes a failing case say which name it was.
    for (const auto& c : cases)
        EXPECT_EQ(secretStoreStatusOfError(QString::fromLatin1(c.name)), c.status) << c.name;
}

} // namespace
