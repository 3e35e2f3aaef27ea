/*
 * Decides from the environment whether a request goes through a proxy, and which one. forUrl first
 * checks the no_proxy list with bypasses. bypasses matches an address host against address
 * entries, with an optional prefix length, through addressBytes and sameNetwork, and matches a
 * name host against name entries by suffix. forUrl then takes the first non-empty proxy variable
 * for the scheme and hands it to parse, which turns it into host, port, TLS flag and Basic
 * credentials. Every value is trimmed, so a variable holding only whitespace counts as unset.
 */
#include "Services/HttpProxy.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace {

/** An IPv4 or IPv6 address as bytes (4 or 16), or empty. */
QByteArray addressBytes(const QByteArray& text)
{
    // inet_pton writes at most 16 bytes, and IPv4 is tried first. A name or anything unparsable
    // yields an empty array, which callers treat as not an address.
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text.constData(), bytes) == 1)
        return QByteArray(reinterpret_cast<const char*>(bytes), 4);
    if (inet_pton(AF_INET6, text.constData(), bytes) == 1)
        return QByteArray(reinterpret_cast<const char*>(bytes), 16);
    return {};
}

bool sameNetwork(const QByteArray& address, const QByteArray& network, int bits)
{
    // An IPv4 address never matches an IPv6 network because their sizes differ, and an empty
    // network (a name entry) never matches either.
    if (address.size() != network.size() || bits < 0 || bits > address.size() * 8)
        return false;
    const int whole = bits / 8;
    if (std::memcmp(address.constData(), network.constData(), static_cast<size_t>(whole)) != 0)
        return false;
    const int rest = bits % 8;
    if (rest == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (static_cast<unsigned char>(address[whole]) & mask) ==
           (static_cast<unsigned char>(network[whole]) & mask);
}

QByteArray stripDots(QByteArray name)
{
    while (name.startsWith('.'))
        name.remove(0, 1);
    while (name.endsWith('.'))
        name.chop(1);
    return name;
}

QByteArray environment(const QByteArray& name)
{
    return qgetenv(name.constData()).trimmed();
}

} // namespace

bool HttpProxy::bypasses(const QByteArray& noProxy, const QByteArray& rawHost)
{
    QByteArray host = rawHost.toLower();
    // Brackets are dropped so that "[::1]" parses as an IPv6 address.
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    const QByteArray hostAddress = addressBytes(host);
    for (QByteArray entry : noProxy.split(',')) {
        entry = entry.trimmed().toLower();
        if (entry.isEmpty())
            continue;
        if (entry == "*")
            return true;
        if (!hostAddress.isEmpty()) {
            QByteArray network = entry;
            // Without a slash the whole address must match: 32 bits for IPv4, 128 for IPv6. A
            // prefix that is not a number skips the entry instead of matching it.
            int bits = static_cast<int>(hostAddress.size()) * 8;
            if (const qsizetype slash = entry.indexOf('/'); slash >= 0) {
                bool ok = false;
                bits = entry.mid(slash + 1).toInt(&ok);
                if (!ok)
                    continue;
                network = entry.left(slash);
            }
            if (network.startsWith('[') && network.endsWith(']'))
                network = network.mid(1, network.size() - 2);
            if (sameNetwork(hostAddress, addressBytes(network), bits))
                return true;
            // An address host is never compared with name entries.
            continue;
        }
        const QByteArray name = stripDots(entry);
        const QByteArray bare = stripDots(host);
        // Dots at either end are ignored, so ".b.c" and "b.c" both match "b.c" and "a.b.c". The
        // '.' before the suffix keeps "ab.c" from matching.
        if (!name.isEmpty() && (bare == name || bare.endsWith('.' + name)))
            return true;
    }
    return false;
}

HttpProxy::Choice HttpProxy::parse(const QByteArray& rawValue)
{
    QByteArray value = rawValue.trimmed();
    if (value.isEmpty())
        return std::monostate{};
    // A bare "host:port" is read as an http proxy.
    if (!value.contains("://"))
        value.prepend("http://");
    const QUrl url(QString::fromUtf8(value), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid())
        return Unsupported{QStringLiteral("The proxy setting is not a valid address")};
    HttpProxy proxy;
    if (scheme == QLatin1String("http")) {
        proxy.port = 1080; // libcurl's choice for a proxy without a port
    } else if (scheme == QLatin1String("https")) {
        proxy.port = 443;
        proxy.tls = true;
    } else {
        return Unsupported{
            QStringLiteral("A proxy of the kind \"%1\" is not supported").arg(scheme)};
    }
    proxy.host = url.host(QUrl::EncodeUnicode).toUtf8();
    if (proxy.host.isEmpty())
        return Unsupported{QStringLiteral("The proxy setting names no host")};
    // port() is -1 when the setting gives no port, so the scheme's default set above stays.
    if (url.port() > 0)
        proxy.port = static_cast<quint16>(url.port());
    if (!url.userName().isEmpty()) {
        // Decoded, so percent escapes in the user name or password reach the header as their
        // characters; a missing password still leaves the trailing colon.
        const QByteArray credentials = url.userName(QUrl::FullyDecoded).toUtf8() + ':' +
                                       url.password(QUrl::FullyDecoded).toUtf8();
        proxy.authorization = "Basic " + credentials.toBase64();
    }
    return proxy;
}

HttpProxy::Choice HttpProxy::forUrl(const QUrl& url)
{
    QByteArray noProxy = environment("no_proxy");
    // The lower-case name wins; NO_PROXY is read only when no_proxy is unset or blank.
    if (noProxy.isEmpty())
        noProxy = environment("NO_PROXY");
    if (!noProxy.isEmpty() && bypasses(noProxy, url.host(QUrl::EncodeUnicode).toUtf8()))
        return std::monostate{};

    const QByteArray scheme = url.scheme().toLower().toLatin1();
    QByteArray value = environment(scheme + "_proxy");
    // Not HTTP_PROXY: a web server's programs get the client's "Proxy:" header under that name.
    if (value.isEmpty() && scheme != "http")
        value = environment(scheme.toUpper() + "_PROXY");
    // The fallbacks are the scheme's own variable, then all_proxy, then ALL_PROXY. If all are
    // empty, parse returns monostate and the request goes direct.
    if (value.isEmpty())
        value = environment("all_proxy");
    if (value.isEmpty())
        value = environment("ALL_PROXY");
    return parse(value);
}
