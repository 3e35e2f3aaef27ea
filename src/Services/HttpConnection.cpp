/*
 * Carries one HTTP/1.1 exchange at a time over a non-blocking socket: it resolves the first hop
 * (the proxy or the origin), races connection attempts across the addresses, then sets up TLS to
 * the proxy, a CONNECT tunnel, and TLS to the origin as the route needs, before writing the
 * request and parsing the answer. The stage records how far set-up has got. Incoming bytes go from
 * m_socketIn up through the TLS layers into handleReceived, while outgoing bytes go from
 * m_plainOut down through them into m_socketOut and flush; process repeats pump until nothing
 * moves. Callbacks are posted through the context's event loop and guarded by m_alive, so a
 * destroyed connection reports nothing. finish ends an exchange and closes the socket unless the
 * connection can be reused.
 */
#include "Services/HttpConnection.h"

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// How long one address may try before the next starts alongside it (RFC 8305).
constexpr std::chrono::milliseconds kRaceDelay{250};
// A proxy's refusal of a tunnel is read (to keep its status) but not kept.
constexpr qint64 kMaxProxyAnswerBytes = 64 * 1024;

// The system's text for an errno value, kept as the last connect or socket error for messages.
QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

/** Notifiers may be dropped from inside their own signal: deleted once it is over. */
void retire(std::unique_ptr<QSocketNotifier>& notifier)
{
    if (!notifier)
        return;
    // Disabling it first stops further activations; release hands ownership to Qt's deferred
    // delete and leaves the unique_ptr empty.
    notifier->setEnabled(false);
    notifier.release()->deleteLater();
}

// The connection's context is the notifier itself, so it goes away with the notifier; the handler
// runs only while the owner's alive token exists, which the destructor resets first.
template <typename Handler>
std::unique_ptr<QSocketNotifier> notifier(int fd, QSocketNotifier::Type type,
                                          const std::shared_ptr<bool>& alive, Handler handler)
{
    auto n = std::make_unique<QSocketNotifier>(fd, type);
    QObject::connect(n.get(), &QSocketNotifier::activated, n.get(),
                     [guard = std::weak_ptr<bool>(alive), handler] {
                         if (!guard.expired())
                             handler();
                     });
    return n;
}

} // namespace

// An IPv6 literal is bracketed. Example: host ::1 on port 443 with TLS gives "[::1]" without a
// port and "[::1]:443" with one; a non-default port such as 8443 is always appended.
QByteArray HttpConnection::Endpoint::authority(bool withPort) const
{
    const QByteArray name = host.contains(':') ? '[' + host + ']' : host;
    if (!withPort && port == defaultPort(tls))
        return name;
    return name + ':' + QByteArray::number(port);
}

// One pending non-blocking connect. Its destructor closes the socket unless fd has been set to -1
// because the socket was handed over.
struct HttpConnection::Attempt {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> writable;

    ~Attempt()
    {
        retire(writable);
        if (fd >= 0)
            ::close(fd);
    }
};

HttpConnection::HttpConnection(QObject* context, Route route,
                               std::function<TlsChannel::Context&()> tls)
    : m_context(context), m_route(std::move(route)), m_tls(std::move(tls))
{
    // Each timeout starts the next address alongside those still pending.
    m_raceTimer.setSingleShot(true);
    m_raceTimer.setInterval(kRaceDelay);
    QObject::connect(&m_raceTimer, &QTimer::timeout, &m_raceTimer, [this] { attemptNext(); });
}

HttpConnection::~HttpConnection()
{
    // Reset first, so queued reports and notifier activations during teardown find the guard
    // expired and do nothing.
    m_alive.reset();
    m_attempts.clear();
    closeSocket();
}

void HttpConnection::exchange(QByteArray request, qint64 maxBodyBytes, Progress progressed,
                              Done done)
{
    m_request = std::move(request);
    m_progressed = std::move(progressed);
    m_done = std::move(done);
    // A pending exchange replaces idle watching; fail reports through m_done instead while one is
    // under way.
    m_closedWhileIdle = nullptr;
    // A fresh parser per exchange, bounded by this request's body limit.
    m_answer = std::make_unique<HttpResponseParser>(maxBodyBytes);

    switch (m_stage) {
    case Stage::unopened: {
        const auto [host, port] = firstHop();
        m_stage = Stage::resolving;
        m_resolver = std::make_unique<HostResolver>(
            m_context, host, port,
            [this](std::vector<HostResolver::Address> addresses, QString error) {
                resolved(std::move(addresses), std::move(error));
            });
        return;
    }
    // A reused connection sends the request at once, and process pushes it out.
    case Stage::open:
        writeRequest();
        process();
        return;
    // Covers every set-up stage and a closed connection; with m_done just set, fail reports the
    // error to this exchange.
    default:
        fail(QStringLiteral("The connection cannot carry a request"));
        return;
    }
}

void HttpConnection::watchWhileIdle(std::function<void()> closed)
{
    m_closedWhileIdle = std::move(closed);
}

bool HttpConnection::isQuiet() const
{
    if (!isOpen())
        return false;
    // Anything waiting (the peer's close, stray bytes) means the connection is spent.
    pollfd waiting{m_fd, POLLIN, 0};
    // A zero timeout only checks: 0 means nothing to read and no hang-up.
    return ::poll(&waiting, 1, 0) == 0;
}

// --- set-up ---

std::pair<QByteArray, quint16> HttpConnection::firstHop() const
{
    if (m_route.proxy)
        return {m_route.proxy->host, m_route.proxy->port};
    return {m_route.origin.host, m_route.origin.port};
}

void HttpConnection::resolved(std::vector<HostResolver::Address> addresses, QString error)
{
    // The resolver has delivered its only answer and is no longer needed.
    m_resolver.reset();
    if (addresses.empty()) {
        fail(error);
        return;
    }
    m_addresses = std::move(addresses);
    m_stage = Stage::connecting;
    if (m_progressed)
        m_progressed();
    attemptNext();
}

void HttpConnection::attemptNext()
{
    // m_nextAddress persists across calls, so the timer and failed attempts each start the next
    // untried address, and each address is tried only once.
    while (m_nextAddress < m_addresses.size()) {
        const HostResolver::Address& a = m_addresses[m_nextAddress++];
        const int fd =
            ::socket(a.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        // A socket that cannot be made costs no wait: the error is kept and the next address is
        // tried in the same call.
        if (fd < 0) {
            m_connectError = systemError(errno);
            continue;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) {
            connected(fd);
            return;
        }
        if (errno != EINPROGRESS) {
            m_connectError = systemError(errno);
            ::close(fd);
            continue;
        }
        // A pending connect reports completion, successful or not, as writability.
        auto attempt = std::make_unique<Attempt>();
        attempt->fd = fd;
        attempt->writable =
            notifier(fd, QSocketNotifier::Write, m_alive, [this, fd] { attemptFinished(fd); });
        m_attempts.push_back(std::move(attempt));
        // start restarts the timer, so the next address waits the full delay after the newest
        // attempt.
        if (m_nextAddress < m_addresses.size())
            m_raceTimer.start();
        return;
    }
    // Failure is reported only when no attempt is still pending; otherwise the last one to fail
    // calls back here.
    if (m_attempts.empty()) {
        const auto [host, port] = firstHop();
        fail(QStringLiteral("Failed to connect to %1 port %2: %3")
                 .arg(QString::fromUtf8(host))
                 .arg(port)
                 .arg(m_connectError));
    }
}

void HttpConnection::attemptFinished(int fd)
{
    const auto it = std::find_if(m_attempts.begin(), m_attempts.end(),
                                 [fd](const auto& a) { return a->fd == fd; });
    // The attempt may already be gone, erased by an earlier call or cleared when another address
    // won.
    if (it == m_attempts.end())
        return;
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the outcome of the non-blocking connect.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == 0) {
        (*it)->fd = -1; // handed over
        m_attempts.erase(it);
        connected(fd);
        return;
    }
    m_connectError = systemError(error);
    m_attempts.erase(it);
    // The next address starts at once when one fails.
    if (m_nextAddress < m_addresses.size() || m_attempts.empty())
        attemptNext();
}

void HttpConnection::connected(int fd)
{
    m_raceTimer.stop();
    // Losing attempts close their sockets in their destructors.
    m_attempts.clear();
    m_addresses.clear();
    m_fd = fd;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_readNotifier = notifier(fd, QSocketNotifier::Read, m_alive, [this] { readable(); });
    m_writeNotifier = notifier(fd, QSocketNotifier::Write, m_alive, [this] { flush(); });
    // Writing is watched only when send would block; flush enables it.
    m_writeNotifier->setEnabled(false);
    if (m_progressed)
        m_progressed();

    const Endpoint& origin = m_route.origin;
    // TLS proxy first, then a CONNECT tunnel through a plain proxy, then TLS to the origin
    // directly; a plain origin gets the request at once, through a plain proxy too.
    if (m_route.proxy && m_route.proxy->tls) {
        startTls(m_route.proxy->host, Stage::proxyHandshake);
    } else if (m_route.proxy && origin.tls) {
        m_stage = Stage::tunnelling;
        writeTunnelRequest();
    } else if (origin.tls) {
        startTls(origin.host, Stage::handshake);
    } else {
        m_stage = Stage::open;
        writeRequest();
    }
    // Pushes the first bytes: a TLS handshake, the CONNECT request or the HTTP request.
    process();
}

void HttpConnection::startTls(const QByteArray& host, Stage stage)
{
    // Layers run outermost first, so origin TLS pushed later sits inside proxy TLS.
    m_layers.push_back(std::make_unique<TlsChannel>(m_tls(), host));
    m_stage = stage;
}

void HttpConnection::writeTunnelRequest()
{
    const QByteArray target = m_route.origin.authority(true);
    // Example: origin example.org on 443 gives "CONNECT example.org:443 HTTP/1.1", a Host line
    // with the same target and the blank line that ends the request.
    QByteArray connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!m_route.proxy->authorization.isEmpty())
        connect += "Proxy-Authorization: " + m_route.proxy->authorization + "\r\n";
    connect += "\r\n";
    m_plainOut += connect;
    m_tunnelAnswer = std::make_unique<HttpResponseParser>(kMaxProxyAnswerBytes,
                                                          HttpResponseParser::Request::tunnel);
}

void HttpConnection::writeRequest()
{
    // Taking the request out means it is written only once.
    m_plainOut += std::exchange(m_request, {});
}

// --- bytes in and out ---

void HttpConnection::readable()
{
    bool ended = false;
    char buffer[16384];
    // A bounded read per wake-up keeps the thread responsive under a flood.
    for (int round = 0; round < 64; ++round) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            m_socketIn.append(buffer, static_cast<qsizetype>(n));
            // A short read means the socket is drained, which saves a recv that would only return
            // EAGAIN.
            if (static_cast<size_t>(n) < sizeof buffer)
                break;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0)
            m_socketError = systemError(errno);
        // Reached on 0 (the peer's orderly close) or a hard error, which is kept so that answer
        // errors can cite it.
        ended = true;
        break;
    }
    if (!m_socketIn.isEmpty() && m_progressed)
        m_progressed();
    process();
    // Bytes that came with the close are processed first, so peerEnded sees the parser's latest
    // state.
    if (ended && m_stage != Stage::closed)
        peerEnded();
}

void HttpConnection::flush()
{
    while (m_fd >= 0 && !m_socketOut.isEmpty()) {
        const ssize_t n = ::send(m_fd, m_socketOut.constData(),
                                 static_cast<size_t>(m_socketOut.size()), MSG_NOSIGNAL);
        if (n > 0) {
            m_socketOut.remove(0, static_cast<qsizetype>(n));
            if (m_progressed)
                m_progressed();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The write notifier calls flush again when the socket takes more.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_writeNotifier->setEnabled(true);
            return;
        }
        // The peer is gone; what it sent before is still to be read, and the read side tells
        // the end.
        m_socketError = systemError(n < 0 ? errno : EPIPE);
        // Dropping unsent bytes ends the loop.
        m_socketOut.clear();
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

void HttpConnection::process()
{
    // Each round may produce input for the next, such as a handshake record that triggers the
    // request; the loop stops once a round moves nothing or the connection closes.
    while (m_stage != Stage::closed && pump()) {
    }
    if (m_stage != Stage::closed)
        flush();
}

bool HttpConnection::pump()
{
    bool moved = false;
    // Up: from the socket through the layers to plain bytes.
    QByteArray up = std::exchange(m_socketIn, {});
    for (auto& layer : m_layers) {
        if (!up.isEmpty())
            layer->receive(up.constData(), up.size());
        // Advanced even without new input so handshakes and pending records make progress.
        moved = layer->advance() || moved;
        up = layer->takeReceived();
        if (layer->state() == TlsChannel::State::failed) {
            fail(layer->error());
            return false;
        }
    }
    // Down: from plain bytes through the layers to the socket.
    QByteArray down = std::exchange(m_plainOut, {});
    // Innermost first: origin TLS encrypts, then proxy TLS wraps its records for the socket.
    for (auto it = m_layers.rbegin(); it != m_layers.rend(); ++it) {
        if (!down.isEmpty())
            (*it)->write(down);
        moved = (*it)->advance() || moved;
        down = (*it)->takeOutgoing();
        if ((*it)->state() == TlsChannel::State::failed) {
            fail((*it)->error());
            return false;
        }
    }
    if (!down.isEmpty()) {
        m_socketOut += down;
        moved = true;
    }
    if (!up.isEmpty()) {
        handleReceived(up);
        moved = true;
    }
    // handleReceived may have finished the exchange and closed the socket and its layers.
    if (m_stage == Stage::closed)
        return false;

    // A handshake done moves the set-up on.
    const bool innermostOpen =
        !m_layers.empty() && m_layers.back()->state() == TlsChannel::State::open;
    // The innermost layer is the one just pushed: proxy TLS during proxyHandshake, origin TLS
    // during handshake.
    if (m_stage == Stage::proxyHandshake && innermostOpen) {
        if (m_route.origin.tls) {
            m_stage = Stage::tunnelling;
            writeTunnelRequest();
        } else {
            m_stage = Stage::open;
            writeRequest();
        }
        if (m_progressed)
            m_progressed();
        moved = true;
    } else if (m_stage == Stage::handshake && innermostOpen) {
        m_stage = Stage::open;
        writeRequest();
        if (m_progressed)
            m_progressed();
        moved = true;
    }
    // A session the peer ended properly ends the connection for what is above it.
    for (const auto& layer : m_layers)
        if (layer->state() == TlsChannel::State::closed) {
            // Returning false stops the pump loop; peerEnded closes or completes the exchange.
            peerEnded();
            return false;
        }
    return moved;
}

void HttpConnection::handleReceived(const QByteArray& received)
{
    switch (m_stage) {
    case Stage::tunnelling: {
        // used counts the bytes the parser took; the rest belongs to whatever follows the proxy's
        // answer.
        const qsizetype used = m_tunnelAnswer->feed(received.constData(), received.size());
        if (m_tunnelAnswer->state() == HttpResponseParser::State::reading)
            return;
        if (m_tunnelAnswer->state() == HttpResponseParser::State::failed) {
            fail(QStringLiteral("The proxy's answer to the tunnel request: %1")
                     .arg(m_tunnelAnswer->error()));
            return;
        }
        const int status = m_tunnelAnswer->status();
        // Only a 2xx opens the tunnel.
        if (status >= 200 && status < 300) {
            // The origin speaks first only after our TLS hello: bytes now are not the origin's.
            if (used < received.size()) {
                fail(QStringLiteral("The proxy sent bytes before the tunnel was used"));
                return;
            }
            m_tunnelAnswer.reset();
            // The origin's TLS layer goes inside; the next pump round advances it and sends its
            // hello.
            startTls(m_route.origin.host, Stage::handshake);
            if (m_progressed)
                m_progressed();
            return;
        }
        // The proxy answered itself (a 407 among others): its status is the answer, never its
        // body, which is not the service's.
        Outcome refused;
        // The outcome carries the status with an empty body and is never reusable, so finish
        // closes the connection.
        refused.answered = true;
        refused.status = status;
        refused.answerStarted = true;
        finish(std::move(refused));
        return;
    }
    case Stage::open:
        // No parser means no exchange is pending, since finish resets it.
        if (!m_answer) {
            // Bytes nobody asked for: the connection is out of step, never used again.
            closedWhileIdle();
            return;
        }
        {
            const qsizetype used = m_answer->feed(received.constData(), received.size());
            if (m_answer->state() == HttpResponseParser::State::reading)
                return;
            // Bytes left after a complete answer make the connection unfit for reuse.
            answered(used == received.size());
        }
        return;
    default:
        fail(QStringLiteral("Bytes came before a request was sent"));
        return;
    }
}

void HttpConnection::answered(bool nothingAfter)
{
    Outcome outcome;
    outcome.answerStarted = m_answer->started();
    if (m_answer->state() == HttpResponseParser::State::failed) {
        // The socket error, when there is one, is appended because it often explains the parser's
        // failure.
        outcome.error = m_socketError.isEmpty()
                            ? m_answer->error()
                            : QStringLiteral("%1 (%2)").arg(m_answer->error(), m_socketError);
    } else {
        outcome.answered = true;
        outcome.status = m_answer->status();
        outcome.bodyTooLarge = m_answer->bodyTooLarge();
        outcome.body = m_answer->takeBody();
        bool layersOpen = true;
        for (const auto& layer : m_layers)
            layersOpen = layersOpen && layer->state() == TlsChannel::State::open;
        // Reuse needs keep-alive, no leftover bytes, every TLS layer still open, no end from the
        // peer and no socket error.
        outcome.reusable = m_answer->keepAlive() && nothingAfter && layersOpen && !m_peerEnded &&
                           m_socketError.isEmpty();
    }
    finish(std::move(outcome));
}

void HttpConnection::peerEnded()
{
    // Called both from readable and from pump, so a second call after closing does nothing.
    if (m_stage == Stage::closed)
        return;
    m_peerEnded = true;
    switch (m_stage) {
    case Stage::open: {
        if (!m_answer) {
            // With no exchange pending, the peer's close only ends an idle connection.
            closedWhileIdle();
            return;
        }
        // Over TLS, an end without the session's own close may be a cut: it completes no
        // answer that only the end delimits.
        const bool cleanEnd =
            m_layers.empty() || m_layers.back()->state() == TlsChannel::State::closed;
        // The parser is told of the end, and its state then decides between an answer and an
        // error.
        if (cleanEnd || !m_answer->started()) {
            m_answer->feedEnd();
            answered(true);
            return;
        }
        // A started answer under TLS without the session's close is reported as cut, never as
        // complete.
        Outcome cut;
        cut.answerStarted = true;
        cut.error = QStringLiteral("Connection closed before a complete answer");
        finish(std::move(cut));
        return;
    }
    case Stage::tunnelling:
        // A complete proxy answer that ends with the connection is reported by its status, like a
        // refused tunnel.
        m_tunnelAnswer->feedEnd();
        if (m_tunnelAnswer->state() == HttpResponseParser::State::complete) {
            Outcome refused;
            refused.answered = true;
            refused.status = m_tunnelAnswer->status();
            refused.answerStarted = true;
            finish(std::move(refused));
            return;
        }
        fail(QStringLiteral("The proxy closed the connection before the tunnel was set up"));
        return;
    // The remaining stages are TLS set-up: to the proxy or to the origin.
    default:
        fail(m_socketError.isEmpty()
                 ? QStringLiteral("Connection closed during TLS set-up")
                 : QStringLiteral("Connection closed during TLS set-up: %1").arg(m_socketError));
        return;
    }
}

// --- endings ---

void HttpConnection::finish(Outcome outcome)
{
    m_answer.reset();
    m_tunnelAnswer.reset();
    m_progressed = nullptr;
    // A reusable connection keeps its stage, socket and layers for the next exchange.
    if (!outcome.reusable) {
        m_stage = Stage::closed;
        closeSocket();
    }
    Done done = std::move(m_done);
    // A moved-from std::function is in an unspecified state; clearing it ensures a later fail goes
    // to closedWhileIdle.
    m_done = nullptr;
    if (done)
        report([done = std::move(done), outcome = std::move(outcome)] { done(outcome); });
}

void HttpConnection::report(std::function<void()> call)
{
    // Posted rather than called, so the callback never runs inside this object's own processing
    // and may safely destroy it.
    QMetaObject::invokeMethod(
        m_context,
        [guard = std::weak_ptr<bool>(m_alive), call = std::move(call)] {
            if (!guard.expired())
                call();
        },
        Qt::QueuedConnection);
}

void HttpConnection::fail(const QString& error)
{
    // No exchange is pending, so the failure ends an idle connection, and only the idle watcher
    // hears of it.
    if (!m_done) {
        closedWhileIdle();
        return;
    }
    Outcome outcome;
    outcome.answerStarted = m_answer && m_answer->started();
    outcome.error = error;
    finish(std::move(outcome));
}

void HttpConnection::closedWhileIdle()
{
    m_stage = Stage::closed;
    closeSocket();
    auto closed = std::move(m_closedWhileIdle);
    // Cleared explicitly so the watcher is called at most once.
    m_closedWhileIdle = nullptr;
    if (closed)
        report(std::move(closed));
}

void HttpConnection::closeSocket()
{
    // Retired, not deleted, because this may run inside their own signal.
    retire(m_readNotifier);
    retire(m_writeNotifier);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    // Layers and buffers go with the socket, so a closed connection holds no session state or
    // stale bytes.
    m_layers.clear();
    m_socketIn.clear();
    m_socketOut.clear();
    m_plainOut.clear();
}
