#pragma once

#include "Services/HttpConnection.h"
#include "Services/TlsChannel.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

/**
 * HTTP/1.1 on this thread's event loop: non-blocking sockets, OpenSSL for TLS, no thread of its
 * own (a host name is looked up on a short-lived thread). Idle connections are kept for reuse.
 * Never follows redirects, keeps no cookies, sends only the headers given (plus Host and
 * Content-Length) and none that holds a line break or NUL (the request fails unsent). A request
 * goes out once; the only resend is a GET without a body whose reused keep-alive connection
 * closed before any byte of an answer, and that at most once, on a new connection. HTTPS
 * checks the peer's chain and host name and takes TLS 1.2 or later. Proxies come from the
 * environment (http_proxy, https_proxy, all_proxy, no_proxy); a proxy's own answer, a refused
 * tunnel included, is an answer with its status. Lives on one thread.
 */
class HttpTransport : public QObject {
    Q_OBJECT
public:
    struct Options {
        /** PEM file of the certificate authorities to trust instead of the system's. */
        std::optional<QString> caFile;
    };

    using Header = std::pair<QByteArray, QByteArray>;

    struct Request {
        QByteArray method;
        QUrl url;
        QList<Header> headers;
        /** Absent: no request body and no Content-Length. */
        std::optional<QByteArray> body;
        /** Longest time without any progress (connecting, sending or receiving). */
        std::chrono::milliseconds timeout{60'000};
        /** An answer body beyond this many bytes (declared or read) is not kept. */
        qint64 maxBodyBytes = 16 * 1024 * 1024;
    };

    struct Response {
        enum class Kind {
            answered, ///< an HTTP status came back (maybe with bodyTooLarge)
            failed,   ///< transport failure: error says what
            notHttp,  ///< the URL is not http or https: nothing was sent
        };
        Kind kind = Kind::failed;
        int status = 0;
        QByteArray body;
        bool bodyTooLarge = false;
        QString error;
    };

    explicit HttpTransport(QObject* parent = nullptr);
    explicit HttpTransport(Options options, QObject* parent = nullptr);
    /** Requests still under way end as failed ("transport shut down"). */
    ~HttpTransport() override;

    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    /**
     * Sends and waits. Never throws; dropping the task cancels the request. Virtual so that
     * the client's answer path can be driven without a socket (fuzzing).
     */
    virtual QCoro::Task<Response> send(Request request);

    /** The process-wide transport of the programs (main thread, never destroyed). */
    static HttpTransport& shared();

    struct Transfer;

private:
    struct IdleConnection {
        std::unique_ptr<HttpConnection> connection;
        std::chrono::steady_clock::time_point since;
    };

    void dispatch(Transfer* transfer, bool fresh);
    void exchanged(Transfer* transfer, HttpConnection::Outcome outcome);
    std::unique_ptr<HttpConnection> takeIdle(const HttpConnection::Route& route);
    void keepIdle(std::unique_ptr<HttpConnection> connection);
    void dropIdle(HttpConnection* connection);
    void complete(Transfer* transfer);
    TlsChannel::Context& tlsContext();

    Options m_options;
    bool m_shutDown = false;
    std::unique_ptr<TlsChannel::Context> m_tls;
    std::vector<IdleConnection> m_idle;
    std::unordered_set<Transfer*> m_transfers;
};
