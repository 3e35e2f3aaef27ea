/*
 * Accepts connections on localhost, plain or as a TLS server, and buffers each client's bytes
 * until the HTTP head ends with a blank line. It records that head; a CONNECT opens a socket to
 * the fixed destination port and then relays bytes both ways, while any other method gets a 405
 * and is closed. listenPlain or listenTls sets the destination port and mode before listening.
 * Each connection's Tunnel stays in m_tunnels for the proxy's lifetime, which keeps the raw
 * pointers captured by the signal lambdas valid.
 */
#include "TestSupport/TunnelProxy.h"

#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>

// Once `open` is set, client bytes go straight to `destination`; before that they collect in
// `head`.
struct TunnelProxy::Tunnel {
    QTcpSocket* client = nullptr;
    QTcpSocket* destination = nullptr;
    QByteArray head;
    bool open = false;
};

TunnelProxy::TunnelProxy(QObject* parent) : QTcpServer(parent) {}

TunnelProxy::~TunnelProxy() = default;

bool TunnelProxy::listenPlain(quint16 destinationPort)
{
    m_destinationPort = destinationPort;
    return listen(QHostAddress::LocalHost);
}

bool TunnelProxy::listenTls(quint16 destinationPort, const QSslCertificate& certificate,
                            const QSslKey& key)
{
    m_destinationPort = destinationPort;
    m_tls = true;
    m_certificate = certificate;
    m_key = key;
    return listen(QHostAddress::LocalHost);
}

QByteArray TunnelProxy::url(const QByteArray& userInfo) const
{
    return (m_tls ? "https://" : "http://") + (userInfo.isEmpty() ? QByteArray() : userInfo + '@') +
           "127.0.0.1:" + QByteArray::number(serverPort());
}

void TunnelProxy::incomingConnection(qintptr descriptor)
{
    // Counted for every accepted connection, whatever its method.
    ++m_connections;
    auto tunnel = std::make_unique<Tunnel>();
    Tunnel* t = tunnel.get();
    if (m_tls) {
        auto* ssl = new QSslSocket(this);
        ssl->setSocketDescriptor(descriptor);
        ssl->setLocalCertificate(m_certificate);
        ssl->setPrivateKey(m_key);
        // No client certificate is requested or checked.
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        ssl->startServerEncryption();
        t->client = ssl;
    } else {
        t->client = new QTcpSocket(this);
        t->client->setSocketDescriptor(descriptor);
    }
    t->destination = new QTcpSocket(this);
    m_tunnels.push_back(std::move(tunnel));

    connect(t->client, &QTcpSocket::readyRead, this, [this, t] {
        if (t->open) {
            t->destination->write(t->client->readAll());
            return;
        }
        t->head += t->client->readAll();
        // Example: "CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\nXY" leaves rest = "XY", which is
        // forwarded after the 200 once the destination connects.
        const auto end = t->head.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        m_connects.append(Connect::fromHead(t->head.left(end)));
        // The head is recorded even when refused, so connects() also lists non-CONNECT heads.
        if (m_connects.last().method != "CONNECT") {
            t->client->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
            t->client->disconnectFromHost();
            return;
        }
        const QByteArray rest = t->head.mid(end + 4);
        t->open = true;
        connect(t->destination, &QTcpSocket::connected, this, [t, rest] {
            t->client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            if (!rest.isEmpty())
                t->destination->write(rest);
        });
        // The target named in the head is ignored; every tunnel goes to the same local port.
        t->destination->connectToHost(QHostAddress::LocalHost, m_destinationPort);
    });
    connect(t->destination, &QTcpSocket::readyRead, this,
            [t] { t->client->write(t->destination->readAll()); });
    // A close on either side closes the other.
    connect(t->destination, &QTcpSocket::disconnected, this,
            [t] { t->client->disconnectFromHost(); });
    connect(t->client, &QTcpSocket::disconnected, this,
            [t] { t->destination->disconnectFromHost(); });
}
