#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

struct ssl_ctx_st;
struct ssl_st;

/**
 * One TLS client session over bytes the caller carries (OpenSSL over memory buffers), so that
 * it runs over a socket or inside another channel alike (a tunnel through an HTTPS proxy). The
 * peer's chain must lead to a trusted authority and name the host; TLS 1.2 or later.
 */
class TlsChannel {
public:
    /** What every channel of one transport shares: the trusted authorities and the settings. */
    class Context {
    public:
        /** caFile: trust only the authorities in that PEM file; absent: the system's. */
        explicit Context(const std::optional<QString>& caFile);
        ~Context();
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;

        /** Empty when the context is usable. */
        [[nodiscard]] const QString& error() const { return m_error; }

    private:
        friend class TlsChannel;
        ssl_ctx_st* m_ctx = nullptr;
        QString m_error;
    };

    enum class State {
        handshaking,
        open,
        closed, ///< the peer ended the session properly (close_notify)
        failed, ///< error says why
    };

    /** A session with `host`, a name or an IP address, which the certificate must name. */
    TlsChannel(Context& context, const QByteArray& host);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    /** Bytes that came from the peer. */
    void receive(const char* data, qsizetype size);
    /** Plain bytes to send; they go out once the handshake is done. */
    void write(const QByteArray& plain);
    /**
     * Moves the session on with what it has: handshake, queued writes, reads. Returns whether
     * anything moved (bytes for the peer or plain bytes to read may be waiting).
     */
    bool advance();
    /** Bytes for the peer, taken. */
    QByteArray takeOutgoing();
    /** Plain bytes received, taken. */
    QByteArray takeReceived();

    [[nodiscard]] State state() const { return m_state; }
    [[nodiscard]] const QString& error() const { return m_error; }

private:
    void fail(int sslError);

    ssl_st* m_ssl = nullptr;
    State m_state = State::handshaking;
    QByteArray m_pendingPlain;
    QByteArray m_received;
    QString m_error;
};
