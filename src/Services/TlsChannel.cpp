/*
 * Runs one TLS client session over two OpenSSL memory buffers, so no socket is touched here. The
 * caller feeds the peer's bytes to receive(), queues plain bytes with write(), calls advance() and
 * then drains takeOutgoing() to the peer and takeReceived() to its reader, repeating while
 * advance() reports progress. A Context builds the shared OpenSSL context once, and any setup
 * error it records is copied into each channel built from it, which then starts out failed. The
 * OpenSSL error queue is cleared before each call, so an error message always belongs to the call
 * that just failed.
 */
#include "Services/TlsChannel.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace {

// Takes the oldest queued OpenSSL error and discards the rest, returning an empty string when the
// queue is empty.
QString lastOpenSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return {};
    char text[256];
    // Truncates a longer message to fit the buffer and always ends it with a NUL.
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

// Tells an IPv4 or IPv6 literal from a name; constData() is NUL-terminated, as inet_pton needs.
bool isAddressLiteral(const QByteArray& host)
{
    unsigned char address[16];
    return inet_pton(AF_INET, host.constData(), address) == 1 ||
           inet_pton(AF_INET6, host.constData(), address) == 1;
}

} // namespace

// Never throws: a failure is kept in m_error, and every channel made from this context then fails
// with it.
TlsChannel::Context::Context(const std::optional<QString>& caFile)
{
    // Cleared first so lastOpenSslError() reports this constructor's failure and not an older one.
    ERR_clear_error();
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx) {
        m_error = QStringLiteral("TLS could not start: %1").arg(lastOpenSslError());
        return;
    }
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    // No verify callback, so a chain or host name that fails verification ends the handshake with
    // an error.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
    // An idle connection holds no read and write buffers.
    SSL_CTX_set_mode(m_ctx, SSL_MODE_RELEASE_BUFFERS);
    // ALPN wire format, a length byte before the protocol name; sizeof minus one drops the
    // literal's closing NUL.
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(m_ctx, alpn, sizeof alpn - 1);

    // With a CA file, only that file is trusted: the return keeps the system defaults from being
    // added.
    if (caFile) {
        if (SSL_CTX_load_verify_file(m_ctx, QFile::encodeName(*caFile).constData()) != 1)
            m_error = QStringLiteral("Could not read the trusted authorities: %1")
                          .arg(lastOpenSslError());
        return;
    }
    // The system's folder of authorities, looked up by subject when a chain needs one: a few
    // certificates held instead of the whole bundle parsed. The bundle file where there is no
    // such folder.
    QByteArray folder = qgetenv(X509_get_default_cert_dir_env()); // what OpenSSL reads too
    // Falls back to the directory OpenSSL was built with when the environment names none.
    if (folder.isEmpty())
        folder = X509_get_default_cert_dir();
    if (QFileInfo(QFile::decodeName(folder)).isDir())
        SSL_CTX_set_default_verify_dir(m_ctx);
    else
        SSL_CTX_set_default_verify_file(m_ctx);
    // Loading the defaults can leave errors, such as a missing file; cleared so they are not
    // reported by a later call.
    ERR_clear_error();
}

TlsChannel::Context::~Context()
{
    SSL_CTX_free(m_ctx);
}

// Anything failing here leaves the channel in State::failed with a message, and advance() then
// does nothing.
TlsChannel::TlsChannel(Context& context, const QByteArray& host)
{
    if (!context.m_error.isEmpty()) {
        m_state = State::failed;
        m_error = context.m_error;
        return;
    }
    ERR_clear_error();
    // Each allocation is tried only if the one before it succeeded, so checking out alone covers
    // all three.
    m_ssl = context.m_ctx ? SSL_new(context.m_ctx) : nullptr;
    BIO* in = m_ssl ? BIO_new(BIO_s_mem()) : nullptr;
    BIO* out = in ? BIO_new(BIO_s_mem()) : nullptr;
    if (!out) {
        // Only in can need freeing here, because the SSL object is freed by the destructor.
        BIO_free(in);
        m_state = State::failed;
        m_error = QStringLiteral("TLS could not start: %1").arg(lastOpenSslError());
        return;
    }
    // An empty input buffer means "wait for more", not the end of the stream.
    BIO_set_mem_eof_return(in, -1);
    // The SSL object takes both buffers, and SSL_free in the destructor frees them.
    SSL_set_bio(m_ssl, in, out);
    SSL_set_connect_state(m_ssl);

    X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl);
    // Rejects wildcards that cover only part of a label.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An IP literal is checked against the certificate's addresses and sent without SNI; a name is
    // sent as SNI and checked against the certificate's names.
    const bool named = isAddressLiteral(host)
                           ? X509_VERIFY_PARAM_set1_ip_asc(param, host.constData())
                           : SSL_set_tlsext_host_name(m_ssl, host.constData()) &&
                                 SSL_set1_host(m_ssl, host.constData());
    if (!named) {
        m_state = State::failed;
        m_error = QStringLiteral("TLS cannot check the host name");
    }
}

TlsChannel::~TlsChannel()
{
    SSL_free(m_ssl);
}

void TlsChannel::receive(const char* data, qsizetype size)
{
    if (m_ssl && size > 0)
        BIO_write(SSL_get_rbio(m_ssl), data, static_cast<int>(size));
}

void TlsChannel::write(const QByteArray& plain)
{
    m_pendingPlain.append(plain);
}

// The steps run in order: handshake, queued plain writes, then reads, so the bytes written in this
// call are encrypted only once the handshake is done.
bool TlsChannel::advance()
{
    if (m_state == State::failed || m_state == State::closed)
        return false;
    bool moved = false;
    if (m_state == State::handshaking) {
        ERR_clear_error();
        // WANT_READ or WANT_WRITE means more peer bytes are needed; the result is true only when
        // handshake bytes wait for the peer, as with the first ClientHello.
        const int done = SSL_do_handshake(m_ssl);
        if (done != 1) {
            const int error = SSL_get_error(m_ssl, done);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                fail(error);
            return BIO_pending(SSL_get_wbio(m_ssl)) > 0;
        }
        m_state = State::open;
        moved = true;
    }
    // A write stopped by WANT_READ or WANT_WRITE leaves the rest queued for the next advance().
    while (!m_pendingPlain.isEmpty()) {
        ERR_clear_error();
        size_t written = 0;
        const int ok = SSL_write_ex(m_ssl, m_pendingPlain.constData(),
                                    static_cast<size_t>(m_pendingPlain.size()), &written);
        if (ok != 1) {
            const int error = SSL_get_error(m_ssl, ok);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                fail(error);
                // Returns true so that the caller sees the new failed state.
                return true;
            }
            break;
        }
        m_pendingPlain.remove(0, static_cast<qsizetype>(written));
        moved = true;
    }
    char buffer[16384];
    // Reads in 16 KiB pieces until the input runs dry, the peer closes or an error occurs.
    for (;;) {
        ERR_clear_error();
        size_t read = 0;
        const int ok = SSL_read_ex(m_ssl, buffer, sizeof buffer, &read);
        if (ok == 1) {
            m_received.append(buffer, static_cast<qsizetype>(read));
            moved = true;
            continue;
        }
        const int error = SSL_get_error(m_ssl, ok);
        // ZERO_RETURN is the peer's close_notify, a proper end, unlike a failure.
        if (error == SSL_ERROR_ZERO_RETURN) {
            m_state = State::closed;
            moved = true;
        } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            fail(error);
            moved = true;
        }
        break;
    }
    // True also when only outgoing bytes are waiting, for example a reply the read step produced.
    return moved || BIO_pending(SSL_get_wbio(m_ssl)) > 0;
}

QByteArray TlsChannel::takeOutgoing()
{
    QByteArray out;
    if (!m_ssl)
        return out;
    BIO* wbio = SSL_get_wbio(m_ssl);
    const int pending = BIO_pending(wbio);
    if (pending > 0) {
        out.resize(pending);
        const int read = BIO_read(wbio, out.data(), pending);
        // A failed read gives a negative count, so the result is then empty.
        out.resize(std::max(read, 0));
    }
    return out;
}

QByteArray TlsChannel::takeReceived()
{
    return std::exchange(m_received, {});
}

// The verification result is checked first, so a rejected certificate reports its reason instead
// of a generic handshake error.
void TlsChannel::fail(int sslError)
{
    m_state = State::failed;
    const long verified = SSL_get_verify_result(m_ssl);
    if (verified != X509_V_OK) {
        ERR_clear_error();
        m_error = QStringLiteral("TLS certificate problem: %1")
                      .arg(QString::fromLatin1(X509_verify_cert_error_string(verified)));
        return;
    }
    const QString detail = lastOpenSslError();
    if (!detail.isEmpty())
        m_error = QStringLiteral("TLS failed: %1").arg(detail);
    else if (sslError == SSL_ERROR_SYSCALL)
        m_error = QStringLiteral("TLS failed: the connection ended");
    else
        m_error = QStringLiteral("TLS failed (error %1)").arg(sslError);
}
