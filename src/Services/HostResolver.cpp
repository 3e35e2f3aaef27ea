#include "Services/HostResolver.h"

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

/**
 * What the lookup's thread and the resolver share, under the mutex: the answer, and whether
 * anyone still waits for it. The thread signals the answer on an eventfd the resolver watches,
 * so that everything the answer holds passes through the mutex, not through a queued call.
 */
struct HostResolver::Lookup {
    std::mutex mutex;
    bool abandoned = false;
    int wake = -1;
    bool answered = false;
    std::vector<Address> addresses;
    QString error;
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
    : m_done(std::move(done))
{
    if (host.contains('\0') || host.isEmpty()) {
        answerLater(context, {}, QStringLiteral("Could not resolve host: empty or invalid name"));
        return;
    }
    // An address literal needs no resolver; the answer still comes through the event loop.
    auto literal = lookUp(host, port, AI_NUMERICHOST);
    if (!literal.first.empty()) {
        answerLater(context, std::move(literal.first), QString());
        return;
    }
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        answerLater(
            context, {},
            QStringLiteral("Could not resolve host %1: %2")
                .arg(QString::fromUtf8(host), QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    m_lookup = std::make_shared<Lookup>();
    m_lookup->wake = m_wake;
    m_wakeNotifier = std::make_unique<QSocketNotifier>(m_wake, QSocketNotifier::Read);
    QObject::connect(m_wakeNotifier.get(), &QSocketNotifier::activated, m_wakeNotifier.get(),
                     [this] { answered(); });
    std::thread([lookup = m_lookup, host, port] {
        auto [addresses, error] = lookUp(host, port, AI_ADDRCONFIG);
        const std::lock_guard lock(lookup->mutex);
        if (lookup->abandoned)
            return; // the eventfd may be closed, its number another file's
        lookup->addresses = std::move(addresses);
        lookup->error = std::move(error);
        lookup->answered = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(lookup->wake, &one, sizeof one);
    }).detach();
}

HostResolver::~HostResolver()
{
    if (m_lookup) {
        const std::lock_guard lock(m_lookup->mutex);
        m_lookup->abandoned = true;
    }
    if (m_wakeNotifier) {
        m_wakeNotifier->setEnabled(false);
        m_wakeNotifier.release()->deleteLater(); // this may run inside its signal
    }
    if (m_wake >= 0)
        ::close(m_wake);
}

void HostResolver::answerLater(QObject* context, std::vector<Address> addresses, QString error)
{
    QMetaObject::invokeMethod(
        context,
        [this, guard = std::weak_ptr<bool>(m_alive), addresses = std::move(addresses),
         error = std::move(error)]() mutable {
            if (!guard.expired() && m_done)
                std::exchange(m_done, nullptr)(std::move(addresses), std::move(error));
        },
        Qt::QueuedConnection);
}

void HostResolver::answered()
{
    std::vector<Address> addresses;
    QString error;
    {
        const std::lock_guard lock(m_lookup->mutex);
        if (!m_lookup->answered || !m_done)
            return;
        addresses = std::move(m_lookup->addresses);
        error = std::move(m_lookup->error);
    }
    m_wakeNotifier->setEnabled(false);
    // Last: the answer may end this resolver.
    std::exchange(m_done, nullptr)(std::move(addresses), std::move(error));
}
