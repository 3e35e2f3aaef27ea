#pragma once

#include "Services/HostResolver.h"
#include "Services/HttpProxy.h"
#include "Services/HttpResponseParser.h"
#include "Services/TlsChannel.h"

#include <QByteArray>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QObject;
class QSocketNotifier;

/**
 * One connection to an origin server, directly or through a proxy (a tunnel for https), that
 * carries one request at a time: the set-up (resolve, connect with the address families
 * raced, TLS, the tunnel) happens with the first request. Lives on one thread; what it reports
 * comes through that thread's event loop, so a report may destroy the connection.
 */
class HttpConnection {
public:
    struct Endpoint {
        QByteArray host; ///< a name (lower case, ASCII) or an address literal without brackets
        quint16 port = 0;
        bool tls = false;
        bool operator==(const Endpoint&) const = default;
        /** The scheme's own port. */
        [[nodiscard]] static quint16 defaultPort(bool tls) { return tls ? 443 : 80; }
        /** "host:port", an IPv6 address in brackets; without the scheme's own port unless `port`.
         */
        [[nodiscard]] QByteArray authority(bool port) const;
    };

    /** Where a connection leads; connections of equal routes are interchangeable. */
    struct Route {
        Endpoint origin;
        std::optional<HttpProxy> proxy;
        bool operator==(const Route&) const = default;
        /** Whether requests are written for the proxy (absolute URL) rather than the origin. */
        [[nodiscard]] bool forwarded() const { return proxy && !origin.tls; }
    };

    struct Outcome {
        /** An HTTP status came back: from the origin, or from the proxy refusing the tunnel. */
        bool answered = false;
        int status = 0;
        QByteArray body;
        bool bodyTooLarge = false;
        /** Answered, and the connection can carry another request. */
        bool reusable = false;
        /** Some byte of an answer came back after the request went out. */
        bool answerStarted = false;
        QString error;
    };

    using Progress = std::function<void()>;
    using Done = std::function<void(Outcome)>;

    /**
     * `tls` gives the transport's TLS context, made at the first use. `context` lives on this
     * thread and outlives the connection: reports are queued to it.
     */
    HttpConnection(QObject* context, Route route, std::function<TlsChannel::Context&()> tls);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    /**
     * Writes the request (its bytes as they are) and reads the answer, setting the connection
     * up first if it is new. `progressed` is called for every step and byte moved; `done` once,
     * with the outcome.
     */
    void exchange(QByteArray request, qint64 maxBodyBytes, Progress progressed, Done done);

    /** Open and without a request: `closed` is called if the peer ends it meanwhile. */
    void watchWhileIdle(std::function<void()> closed);

    /** Set up, and not ended by either side as far as this thread has seen. */
    [[nodiscard]] bool isOpen() const { return m_stage == Stage::open && m_fd >= 0; }
    /** Open, with nothing waiting to be read: no close or stray bytes from the peer. */
    [[nodiscard]] bool isQuiet() const;

    [[nodiscard]] const Route& route() const { return m_route; }

private:
    enum class Stage {
        unopened,
        resolving,
        connecting,
        proxyHandshake,
        tunnelling,
        handshake,
        open,
        closed
    };

    struct Attempt;

    /** Where the connection itself goes: the proxy, if there is one. */
    [[nodiscard]] std::pair<QByteArray, quint16> firstHop() const;

    void resolved(std::vector<HostResolver::Address> addresses, QString error);
    void attemptNext();
    void attemptFinished(int fd);
    void connected(int fd);
    void startTls(const QByteArray& host, Stage stage);
    void writeTunnelRequest();
    void writeRequest();
    void readable();
    void flush();
    void process();
    bool pump();
    void handleReceived(const QByteArray& received);
    void answered(bool nothingAfter);
    void peerEnded();
    void finish(Outcome outcome);
    /** Calls `call` through the event loop, unless this connection is gone by then. */
    void report(std::function<void()> call);
    void fail(const QString& error);
    void closedWhileIdle();
    void closeSocket();

    QObject* m_context;
    Route m_route;
    std::function<TlsChannel::Context&()> m_tls;
    Stage m_stage = Stage::unopened;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    // Set-up
    std::unique_ptr<HostResolver> m_resolver;
    std::vector<HostResolver::Address> m_addresses;
    size_t m_nextAddress = 0;
    std::vector<std::unique_ptr<Attempt>> m_attempts;
    QTimer m_raceTimer;
    QString m_connectError;
    std::unique_ptr<HttpResponseParser> m_tunnelAnswer;

    // The socket and the TLS layers over it (the proxy's, then the origin's), outermost first.
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    std::vector<std::unique_ptr<TlsChannel>> m_layers;
    QByteArray m_socketIn;
    QByteArray m_socketOut;
    QByteArray m_plainOut;
    bool m_peerEnded = false;
    QString m_socketError;

    // The request under way
    QByteArray m_request;
    std::unique_ptr<HttpResponseParser> m_answer;
    Progress m_progressed;
    Done m_done;
    std::function<void()> m_closedWhileIdle;
};
