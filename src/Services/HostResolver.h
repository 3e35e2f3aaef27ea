#pragma once

#include <QByteArray>
#include <QString>

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <vector>

class QObject;
class QSocketNotifier;

/**
 * Looks up a host's addresses without blocking the caller's thread: an address literal at
 * once, a name on a short-lived thread of its own (the system's resolver blocks). The answer
 * comes back on the caller's thread through its event loop; destroying the resolver drops it.
 */
class HostResolver {
public:
    struct Address {
        sockaddr_storage address{};
        socklen_t length = 0;
    };
    /** Addresses to try in order (families alternating), or none and why. May destroy the resolver.
     */
    using Done = std::function<void(std::vector<Address> addresses, QString error)>;

    /** `context` lives on the caller's thread and outlives the resolver. */
    HostResolver(QObject* context, const QByteArray& host, quint16 port, Done done);
    ~HostResolver();
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;

private:
    struct Lookup;

    /** The answer known now, given through the event loop. */
    void answerLater(QObject* context, std::vector<Address> addresses, QString error);
    /** The thread's answer is in. */
    void answered();

    Done m_done;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::shared_ptr<Lookup> m_lookup;
    int m_wake = -1;
    std::unique_ptr<QSocketNotifier> m_wakeNotifier;
};
