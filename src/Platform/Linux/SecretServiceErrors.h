#pragma once

#include <QString>

#include <cstdint>

/**
 * The SecretStore status of a D-Bus error answered by the bus or the Secret Service: the
 * service or bus out of reach is notAvailable, a refusal is accessDenied, a locked collection
 * is locked, and anything else is failure.
 */
std::int32_t secretStoreStatusOfError(const QString& errorName);
