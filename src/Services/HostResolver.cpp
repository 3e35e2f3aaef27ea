#include "Services/HostResolver.h"

#include <QMetaObject>
#include <QObject>

#include <netdb.h>

#include <cstring>
#include <mutex>
#include <thread>

struct HostResolver::Lookup {
    std::mutex mutex;
    /** Null once the resolver is gone: nothing is delivered any more. */
    QObject* context = nullptr;
    Done done;
};

namespace {

using Address = HostResolver::Address;

/** The system's order, but the two families alternating, so that a dead one costs one try. */
std::vector<Address> interleaved(const addrinfo* list)
{
    std::vector<Address> first;
    std::vector<Address> other;
    const int firstFamily = list ? list->ai_family : AF_UNSPEC;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
            a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Address address;
        std::memcpy(&address.address, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        (a->ai_family == firstFamily ? first : other).push_back(address);
    }
    std::vector<Address> all;
    for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size())
            all.push_back(first[i]);
        if (i < other.size())
            all.push_back(other[i]);
    }
    return all;
}

std::pair<std::vector<Address>, QString> lookUp(const QByteArray& host, quint16 port, int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int failed =
        getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &list);
    if (failed != 0)
        return {{},
                QStringLiteral("Could not resolve host %1: %2")
                    .arg(QString::fromUtf8(host), QString::fromLocal8Bit(gai_strerror(failed)))};
    std::vector<Address> addresses = interleaved(list);
    freeaddrinfo(list);
    if (addresses.empty())
        return {
            {},
            QStringLiteral("Could not resolve host %1: no address").arg(QString::fromUtf8(host))};
    return {std::move(addresses), QString()};
}

} // namespace

HostResolver::HostResolver(QObject* context, const QByteArray& host, quint16 port, Done done)
    : m_lookup(std::make_shared<Lookup>())
{
    m_lookup->context = context;
    m_lookup->done = std::move(done);
    if (host.contains('\0') || host.isEmpty()) {
        deliver(m_lookup, {}, QStringLiteral("Could not resolve host: empty or invalid name"));
        return;
    }
    // An address literal needs no resolver; the answer still comes through the event loop.
    auto literal = lookUp(host, port, AI_NUMERICHOST);
    if (!literal.first.empty()) {
        deliver(m_lookup, std::move(literal.first), QString());
        return;
    }
    std::thread([lookup = m_lookup, host, port] {
        auto [addresses, error] = lookUp(host, port, AI_ADDRCONFIG);
        deliver(lookup, std::move(addresses), std::move(error));
    }).detach();
}

HostResolver::~HostResolver()
{
    std::lock_guard lock(m_lookup->mutex);
    m_lookup->context = nullptr;
    m_lookup->done = nullptr;
}

void HostResolver::deliver(const std::shared_ptr<Lookup>& lookup, std::vector<Address> addresses,
                           QString error)
{
    std::lock_guard lock(lookup->mutex);
    if (!lookup->context)
        return;
    // Posted under the lock, so the context cannot go away meanwhile; it runs on the context's
    // thread, where the resolver may be destroyed before it does.
    QMetaObject::invokeMethod(
        lookup->context,
        [lookup, addresses = std::move(addresses), error = std::move(error)]() mutable {
            HostResolver::Done done;
            {
                std::lock_guard lock(lookup->mutex);
                if (!lookup->context)
                    return;
                done = std::move(lookup->done);
                lookup->done = nullptr;
            }
            if (done)
                done(std::move(addresses), std::move(error));
        },
        Qt::QueuedConnection);
}
