#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <utility>

struct http_parser;

/**
 * Reads one HTTP/1.x answer from the bytes of a connection, as they arrive. Interim answers
 * (1xx) are skipped; a 101 nobody asked for is final and ends the connection. The body is kept
 * up to a limit: an answer that declares more, or sends more, is complete at that point with
 * bodyTooLarge and no body, and the connection is not used again. Pure: no I/O, no clock.
 */
class HttpResponseParser {
public:
    enum class State {
        reading,  ///< more bytes are needed
        complete, ///< the final answer is in: status, body, keepAlive
        failed,   ///< not HTTP, or the connection ended before the answer did: error says which
    };

    enum class Request {
        other,
        /** A CONNECT to a proxy: a 2xx answer has no body, the bytes after its head are the
           tunnel's. */
        tunnel,
    };

    explicit HttpResponseParser(qint64 maxBodyBytes, Request request = Request::other);
    ~HttpResponseParser();
    HttpResponseParser(const HttpResponseParser&) = delete;
    HttpResponseParser& operator=(const HttpResponseParser&) = delete;

    /**
     * Takes the next bytes of the connection while reading. Returns how many belong to this
     * answer; any others came after it (and mean the connection cannot carry another request,
     * but for a tunnel).
     */
    qsizetype feed(const char* data, qsizetype size);
    /** The connection ended (closed by the peer): completes an answer delimited by the close. */
    void feedEnd();

    [[nodiscard]] State state() const { return m_state; }
    /** Whether any byte of an answer has arrived. */
    [[nodiscard]] bool started() const { return m_started; }
    [[nodiscard]] int status() const { return m_status; }
    [[nodiscard]] bool bodyTooLarge() const { return m_tooLarge; }
    /** Complete, and the connection may carry another request. */
    [[nodiscard]] bool keepAlive() const { return m_keepAlive; }
    [[nodiscard]] QByteArray takeBody() { return std::exchange(m_body, {}); }
    [[nodiscard]] const QString& error() const { return m_error; }

private:
    struct Callbacks;

    void finish(int status, bool keepAlive);
    void fail(const QString& error);

    std::unique_ptr<http_parser> m_parser;
    qint64 m_maxBodyBytes;
    Request m_request;
    State m_state = State::reading;
    bool m_started = false;
    bool m_final = false;
    int m_interimAnswers = 0;
    int m_status = 0;
    bool m_tooLarge = false;
    bool m_keepAlive = false;
    QByteArray m_body;
    QString m_error;
};
