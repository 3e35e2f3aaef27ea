#pragma once

#include "TestSupport/ScriptedHttpServer.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QUrl>

#include <memory>

/**
 * A proxy on 127.0.0.1 for tests that opens tunnels (CONNECT) and nothing else: every tunnel
 * leads to one port on 127.0.0.1, whatever host it names, so that tests can use names that do
 * not resolve. It records each CONNECT head. Plain, or TLS with a given certificate and key
 * (an https:// proxy). Runs on the thread's event loop.
 */
class TunnelProxy : public QTcpServer {
    Q_OBJECT
public:
    /** A CONNECT head as received; its target is host:port. */
    using Connect = ScriptedHttpServer::Request;

    explicit TunnelProxy(QObject* parent = nullptr);
    ~TunnelProxy() override;

    /** Listens; every tunnel leads to `destinationPort` on 127.0.0.1. */
    bool listenPlain(quint16 destinationPort);
    bool listenTls(quint16 destinationPort, const QSslCertificate& certificate, const QSslKey& key);

    /** "http(s)://127.0.0.1:<port>", with user information when given. */
    [[nodiscard]] QByteArray url(const QByteArray& userInfo = {}) const;
    [[nodiscard]] const QList<Connect>& connects() const { return m_connects; }
    [[nodiscard]] int connectionCount() const { return m_connections; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Tunnel;

    quint16 m_destinationPort = 0;
    bool m_tls = false;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QList<Connect> m_connects;
    int m_connections = 0;
    std::vector<std::unique_ptr<Tunnel>> m_tunnels;
};
