/*
 * Wraps the C http_parser library as an incremental reader for one HTTP/1 answer. The constructor
 * stores this object in the parser's data field, and the static Callbacks recover it to record the
 * status, collect the body and decide when the answer is over. finish and fail set the final
 * state. finish also pauses the parser, so feed stops at the end of the answer and reports how
 * many bytes belonged to it. feedEnd tells the parser the connection closed, which completes a
 * body that runs until the close.
 */
#include "Services/HttpResponseParser.h"

#include <http_parser.h>

namespace {

// A peer that sends interim answers without end never answers.
constexpr int kMaxInterimAnswers = 32;

bool hasNoBody(int status)
{
    // Whatever their headers say (RFC 9112, section 6.3).
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

} // namespace

struct HttpResponseParser::Callbacks {
    static HttpResponseParser& self(http_parser* p)
    {
        return *static_cast<HttpResponseParser*>(p->data);
    }

    /** 0: a body may follow; 1: none does. */
    static int onHeadersComplete(http_parser* p)
    {
        HttpResponseParser& r = self(p);
        const int status = static_cast<int>(p->status_code);
        if (p->http_major != 1 || status < 100) {
            r.fail(QStringLiteral("Not an HTTP/1 answer"));
            // Returning -1 makes http_parser stop with an error. fail has already left the reading
            // state, so feed keeps this message instead of the library's.
            return -1;
        }
        if (status == 101) {
            // Nothing was asked to switch to: the 101 is the answer, and the connection is done.
            r.finish(status, false);
            return 1;
        }
        if (status < 200) {
            // Interim: the final answer follows.
            if (++r.m_interimAnswers > kMaxInterimAnswers) {
                r.fail(QStringLiteral("More than %1 interim answers").arg(kMaxInterimAnswers));
                return -1;
            }
            // Skipping the interim answer's body lets the parser reach its message end, which
            // onMessageComplete ignores while m_final is false; the parser then goes on to the
            // next head.
            return 1;
        }
        r.m_final = true;
        r.m_status = status;
        if (r.m_request == Request::tunnel && status < 300)
            return 1; // the tunnel's bytes follow the head
        if ((p->flags & F_CONTENTLENGTH) &&
            p->content_length > static_cast<quint64>(r.m_maxBodyBytes)) {
            // A declared length over the limit ends the answer before any body byte is read, and
            // the connection is marked not reusable because the unread body stays on it.
            r.m_tooLarge = true;
            r.finish(status, false);
            return 1;
        }
        return hasNoBody(status) ? 1 : 0;
    }

    static int onBody(http_parser* p, const char* at, size_t length)
    {
        HttpResponseParser& r = self(p);
        // Worked example: with a limit of 1000, a 600-byte chunk is kept. A following 500-byte
        // chunk would make 1100, so the answer ends as too large and the paused parser reads no
        // further.
        if (r.m_body.size() + static_cast<qint64>(length) > r.m_maxBodyBytes) {
            // Never held whole: stop reading here.
            r.m_tooLarge = true;
            r.m_body.clear();
            r.finish(r.m_status, false);
            return 0;
        }
        r.m_body.append(at, static_cast<qsizetype>(length));
        return 0;
    }

    static int onMessageComplete(http_parser* p)
    {
        HttpResponseParser& r = self(p);
        // Skips the message ends of interim answers and of an answer that finish has already
        // ended.
        if (r.m_final && r.m_state == State::reading)
            r.finish(r.m_status, http_should_keep_alive(p) != 0);
        return 0;
    }

    static const http_parser_settings& settings()
    {
        // Built once on first use; every parser shares the same table.
        static const http_parser_settings s = [] {
            http_parser_settings s{};
            s.on_headers_complete = &onHeadersComplete;
            s.on_body = &onBody;
            s.on_message_complete = &onMessageComplete;
            return s;
        }();
        return s;
    }
};

HttpResponseParser::HttpResponseParser(qint64 maxBodyBytes, Request request)
    : m_parser(std::make_unique<http_parser>()), m_maxBodyBytes(maxBodyBytes), m_request(request)
{
    http_parser_init(m_parser.get(), HTTP_RESPONSE);
    m_parser->data = this;
}

HttpResponseParser::~HttpResponseParser() = default;

qsizetype HttpResponseParser::feed(const char* data, qsizetype size)
{
    // After complete or failed, no more bytes are taken, and the caller sees 0 used.
    if (m_state != State::reading || size <= 0)
        return 0;
    m_started = true;
    const size_t used = http_parser_execute(m_parser.get(), &Callbacks::settings(), data,
                                            static_cast<size_t>(size));
    const auto error = static_cast<http_errno>(m_parser->http_errno);
    // After finish pauses the parser, http_errno reports the pause. The state check keeps that
    // from becoming a failure.
    if (m_state == State::reading && error != HPE_OK)
        fail(QStringLiteral("Not an HTTP answer: %1")
                 .arg(QString::fromLatin1(http_errno_description(error))));
    return static_cast<qsizetype>(std::min(used, static_cast<size_t>(size)));
}

void HttpResponseParser::feedEnd()
{
    if (m_state != State::reading)
        return;
    // A zero-length execute is the parser's end-of-input signal; a body delimited by the close
    // gets its message end here.
    if (m_started)
        http_parser_execute(m_parser.get(), &Callbacks::settings(), nullptr, 0);
    if (m_state == State::complete) {
        m_keepAlive = false; // ended by the close
        return;
    }
    if (m_state == State::reading)
        fail(m_started ? QStringLiteral("Connection closed before a complete answer")
                       : QStringLiteral("Connection closed before any answer"));
}

void HttpResponseParser::finish(int status, bool keepAlive)
{
    m_state = State::complete;
    m_status = status;
    m_keepAlive = keepAlive;
    // Keeps the rule that a too-large answer carries no body, whichever path ended it.
    if (m_tooLarge)
        m_body.clear();
    // The bytes after this answer are not its own: stop here.
    http_parser_pause(m_parser.get(), 1);
}

void HttpResponseParser::fail(const QString& error)
{
    m_state = State::failed;
    m_keepAlive = false;
    m_body.clear();
    m_error = error;
}
