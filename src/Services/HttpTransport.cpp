#include "Services/HttpTransport.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <climits>
#include <coroutine>

namespace {

// A connection idle longer than this is not used again: servers commonly end theirs at two
// minutes, and one ended just as a request goes out costs that request.
constexpr std::chrono::seconds kMaxIdleAge{118};
constexpr size_t kMaxIdleConnections = 8;

bool hasLineBreakOrNul(const QByteArray& text)
{
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

QByteArray wireRequest(const HttpTransport::Request& request, const HttpConnection::Route& route)
{
    // The whole URL for a proxy that forwards the request; else the path and query.
    QByteArray target;
    if (route.forwarded()) {
        target = request.url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveFragment).toEncoded();
    } else {
        target = request.url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority |
                                       QUrl::RemoveFragment);
        if (!target.startsWith('/'))
            target.prepend('/');
    }
    QByteArray wire = request.method + ' ' + target +
                      " HTTP/1.1\r\nHost: " + route.origin.authority(false) + "\r\n";
    if (route.forwarded() && !route.proxy->authorization.isEmpty())
        wire += "Proxy-Authorization: " + route.proxy->authorization + "\r\n";
    for (const auto& [name, value] : request.headers)
        wire += name + ": " + value + "\r\n";
    if (request.body)
        wire += "Content-Length: " + QByteArray::number(request.body->size()) + "\r\n";
    wire += "\r\n";
    if (request.body)
        wire += *request.body;
    return wire;
}

HttpTransport::Response failure(QString error)
{
    HttpTransport::Response response;
    response.kind = HttpTransport::Response::Kind::failed;
    response.error = std::move(error);
    return response;
}

} // namespace

struct HttpTransport::Transfer {
    QPointer<HttpTransport> owner;
    quint64 id = 0;
    HttpConnection::Route route;
    QByteArray wire;
    qint64 maxBodyBytes = 0;
    /** A GET without a body: it may go out once more after a reused connection failed it. */
    bool idempotent = false;
    int sends = 0;
    bool reused = false;
    std::unique_ptr<HttpConnection> connection;
    QTimer idle;
    Response response;
    bool done = false;
    std::coroutine_handle<> waiter;

    ~Transfer()
    {
        connection.reset();
        if (owner)
            owner->m_transfers.erase(this);
    }
};

namespace {

struct TransferAwaiter {
    HttpTransport::Transfer* transfer;

    bool await_ready() const noexcept { return transfer->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { transfer->waiter = handle; }
    HttpTransport::Response await_resume() { return std::move(transfer->response); }
};

} // namespace

HttpTransport::HttpTransport(QObject* parent) : HttpTransport(Options{}, parent) {}

HttpTransport::HttpTransport(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options))
{
}

HttpTransport::~HttpTransport()
{
    m_shutDown = true;
    m_idle.clear();
    std::vector<std::coroutine_handle<>> waiters;
    for (Transfer* t : std::vector<Transfer*>(m_transfers.begin(), m_transfers.end())) {
        t->connection.reset();
        t->idle.stop();
        if (!t->done) {
            t->done = true;
            t->response = failure(QStringLiteral("HTTP transport shut down"));
        }
        if (t->waiter)
            waiters.push_back(std::exchange(t->waiter, {}));
    }
    // Resumed last: a resumed caller may start requests (which fail at once) or end transfers.
    for (auto handle : waiters)
        handle.resume();
}

HttpTransport& HttpTransport::shared()
{
    static HttpTransport* const instance = new HttpTransport();
    return *instance;
}

QCoro::Task<HttpTransport::Response> HttpTransport::send(Request request)
{
    const QString scheme = request.url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        Response notHttp;
        notHttp.kind = Response::Kind::notHttp;
        co_return notHttp;
    }
    if (m_shutDown)
        co_return failure(QStringLiteral("HTTP transport shut down"));
    // A line break (or a NUL) in a value would let the rest pass for headers or a body.
    for (const auto& [name, value] : request.headers)
        if (hasLineBreakOrNul(name) || hasLineBreakOrNul(value))
            co_return failure(QStringLiteral("a header holds a line break or NUL; not sent"));
    if (request.method.isEmpty() || !std::all_of(request.method.cbegin(), request.method.cend(),
                                                 [](char c) { return c >= 'A' && c <= 'Z'; }))
        co_return failure(QStringLiteral("not a request method; not sent"));

    HttpConnection::Route route;
    route.origin.tls = scheme == QLatin1String("https");
    route.origin.host = request.url.host(QUrl::EncodeUnicode).toLower().toUtf8();
    route.origin.port = static_cast<quint16>(
        request.url.port(HttpConnection::Endpoint::defaultPort(route.origin.tls)));
    if (route.origin.host.isEmpty() || hasLineBreakOrNul(route.origin.host))
        co_return failure(QStringLiteral("The URL names no host"));
    auto proxy = HttpProxy::forUrl(request.url);
    if (const auto* unsupported = std::get_if<HttpProxy::Unsupported>(&proxy))
        co_return failure(unsupported->error);
    if (auto* chosen = std::get_if<HttpProxy>(&proxy))
        route.proxy = std::move(*chosen);

    static std::atomic<quint64> nextId = 0;
    auto transfer = std::make_unique<Transfer>();
    Transfer* t = transfer.get();
    t->owner = this;
    t->id = ++nextId;
    t->wire = wireRequest(request, route);
    t->route = std::move(route);
    t->maxBodyBytes = request.maxBodyBytes;
    t->idempotent = request.method == "GET" && !request.body;
    t->idle.setSingleShot(true);
    // A coarse timer may fire 5% early: 57 s for a 60 s timeout.
    t->idle.setTimerType(Qt::PreciseTimer);
    // QTimer counts in int milliseconds.
    t->idle.setInterval(std::min(request.timeout, std::chrono::milliseconds(INT_MAX)));
    connect(&t->idle, &QTimer::timeout, this, [this, t] {
        t->connection.reset();
        t->response = failure(
            QStringLiteral("Operation timed out: no progress for %1 ms").arg(t->idle.interval()));
        complete(t);
    });
    m_transfers.insert(t);
    t->idle.start();
    dispatch(t, false);
    co_return co_await TransferAwaiter{t};
}

void HttpTransport::dispatch(Transfer* t, bool fresh)
{
    ++t->sends;
    auto connection = fresh ? nullptr : takeIdle(t->route);
    t->reused = connection != nullptr;
    if (!connection)
        connection = std::make_unique<HttpConnection>(
            this, t->route, [this]() -> TlsChannel::Context& { return tlsContext(); });
    t->connection = std::move(connection);
    t->connection->exchange(
        t->wire, t->maxBodyBytes, [t] { t->idle.start(); },
        [this, t](HttpConnection::Outcome outcome) { exchanged(t, std::move(outcome)); });
}

void HttpTransport::exchanged(Transfer* t, HttpConnection::Outcome outcome)
{
    auto connection = std::move(t->connection);
    if (outcome.answered) {
        t->response.kind = Response::Kind::answered;
        t->response.status = outcome.status;
        t->response.body = std::move(outcome.body);
        t->response.bodyTooLarge = outcome.bodyTooLarge;
        if (outcome.reusable && connection->isOpen())
            keepIdle(std::move(connection));
        complete(t);
        return;
    }
    connection.reset();
    // RFC 9110, 9.2.2: an idempotent request whose reused connection ended before any answer
    // may go out again; once, and on a new connection.
    if (t->idempotent && t->reused && !outcome.answerStarted && t->sends < 2) {
        dispatch(t, true);
        return;
    }
    t->response = failure(outcome.error);
    complete(t);
}

std::unique_ptr<HttpConnection> HttpTransport::takeIdle(const HttpConnection::Route& route)
{
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(m_idle,
                  [now](const IdleConnection& idle) { return now - idle.since >= kMaxIdleAge; });
    // The most recently used first: the likeliest to be alive still.
    for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
        if (!(it->connection->route() == route))
            continue;
        auto connection = std::move(it->connection);
        m_idle.erase(std::next(it).base());
        if (connection->isQuiet())
            return connection;
        return takeIdle(route);
    }
    return nullptr;
}

void HttpTransport::keepIdle(std::unique_ptr<HttpConnection> connection)
{
    HttpConnection* kept = connection.get();
    kept->watchWhileIdle([this, kept] { dropIdle(kept); });
    m_idle.push_back({std::move(connection), std::chrono::steady_clock::now()});
    if (m_idle.size() > kMaxIdleConnections)
        m_idle.erase(m_idle.begin());
}

void HttpTransport::dropIdle(HttpConnection* connection)
{
    std::erase_if(m_idle, [connection](const IdleConnection& idle) {
        return idle.connection.get() == connection;
    });
}

void HttpTransport::complete(Transfer* t)
{
    t->idle.stop();
    t->done = true;
    if (!t->waiter)
        return;
    // Through the event loop: the caller, resumed, may end the transfer or this transport,
    // which must not happen under a timer's or a socket's own signal.
    QMetaObject::invokeMethod(
        this,
        [this, t, id = t->id] {
            if (m_transfers.contains(t) && t->id == id && t->waiter)
                std::exchange(t->waiter, {}).resume();
        },
        Qt::QueuedConnection);
}

TlsChannel::Context& HttpTransport::tlsContext()
{
    // Made at the first https connection: a program that never uses TLS never starts OpenSSL.
    if (!m_tls)
        m_tls = std::make_unique<TlsChannel::Context>(m_options.caFile);
    return *m_tls;
}
