#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>
#include <variant>

/**
 * The proxy a request goes through, read from the environment as libcurl and most Unix
 * programs read it: http_proxy for http URLs (never HTTP_PROXY), https_proxy or HTTPS_PROXY
 * for https, all_proxy or ALL_PROXY for either; no_proxy or NO_PROXY lists the hosts reached
 * directly ("*" for all; a name covers its subdomains; an address or an address range).
 */
struct HttpProxy {
    QByteArray host;
    quint16 port = 0;
    /** The connection to the proxy itself is TLS (an https:// proxy). */
    bool tls = false;
    /** "Basic ..." when the proxy's address carries a user name; else empty. */
    QByteArray authorization;

    bool operator==(const HttpProxy&) const = default;

    struct Unsupported {
        QString error;
    };
    using Choice = std::variant<std::monostate, HttpProxy, Unsupported>;

    /** For a request to `url`: no proxy, a proxy, or a proxy setting this transport cannot use. */
    static Choice forUrl(const QUrl& url);

    /** Whether a no_proxy list names `host` (a lower-case name or an address literal). */
    static bool bypasses(const QByteArray& noProxy, const QByteArray& host);
    /** The proxy that a proxy setting's value names; none when empty. */
    static Choice parse(const QByteArray& value);
};
