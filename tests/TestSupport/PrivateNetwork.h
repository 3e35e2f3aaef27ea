#pragma once

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>

/**
 * For tests run through scripts/in-network-namespace: whether links, routes, addresses and
 * mounts may be changed here (only in a namespace made for the test), and running the commands
 * that change them.
 */
namespace PrivateNetwork {

/** False, with the reason, outside a namespace of the test's own. */
bool available(std::string* why);

/** Runs `program` with `arguments` (split as a shell would) and says how it went. */
::testing::AssertionResult run(const QString& program, const QString& arguments);

inline ::testing::AssertionResult ip(const QString& arguments)
{
    return run(QStringLiteral("ip"), arguments);
}

} // namespace PrivateNetwork
