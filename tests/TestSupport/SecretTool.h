#pragma once

#include <QByteArray>
#include <QStringList>

#include <gtest/gtest.h>

#include <optional>

class QProcess;

/**
 * The `secret-tool` command of libsecret, run against the session's Secret Service: what a
 * user sees of the items, and items stored the way a user would; and the keyring itself as
 * scripts/with-keyring sets it up.
 */
namespace SecretTool {

/** `secret-tool lookup <attribute value>...`: the secret, or nothing when there is no match. */
std::optional<QByteArray> lookup(const QStringList& attributes);

/** `secret-tool store --label=<label> <attribute value>...` with the secret on standard input. */
bool store(const QStringList& attributes, const QByteArray& secret);

/** The number of items `secret-tool search --all <attribute value>...` lists. */
int count(const QStringList& attributes);

/** Locks the login collection, as a screen locker or the user would. */
::testing::AssertionResult lockLoginCollection();

/**
 * Starts GNOME Keyring's Secret Service on the keyring's bus (the process's environment), its
 * login collection unlocked with scripts/with-keyring's password. Whether it started.
 */
bool startUnlockedKeyring(QProcess& keyring);

} // namespace SecretTool
