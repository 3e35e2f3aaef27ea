// HTTPS against the scripted server, with a CA that the test makes with the openssl command
// line and gives the transport as the authority it trusts.
#include "TestSupport/ApiClientFixture.h"
#include "TestSupport/ScopedEnvironment.h"
#include "TestSupport/TunnelProxy.h"

#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>

using namespace std::chrono_literals;
using Answer = ScriptedHttpServer::Answer;

namespace {

// The smallest policy answer that parses; its childId is checked in the first test.
const char* kPolicyAnswer = R"({"childId":"11111111-2222-3333-4444-555555555555"})";

/**
 * A CA and two server certificates it issued: one for 127.0.0.1, one for another host; and a
 * self-signed one for 127.0.0.1 that no authority vouches for.
 */
class TestPki {
public:
    // Builds the whole PKI in the temporary folder; the && chain stops at the first openssl step
    // that fails, and run has already reported that failure.
    bool make()
    {
        if (!m_dir.isValid())
            return false;
        // A self-signed EC P-256 CA, valid for two days, marked as a CA with keyCertSign so that
        // the certificates it signs below can chain to it.
        return run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2",
                    "-subj", "/CN=Orvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
               issue("good", "IP:127.0.0.1,DNS:localhost") &&
               issue("other", "DNS:api.orvane.test") &&
               run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", path("self.key"), "-out", path("self.pem"), "-days", "2",
                    "-subj", "/CN=self", "-addext", "subjectAltName=IP:127.0.0.1"});
    }

    QString caFile() const { return path("ca.pem"); }
    QSslCertificate certificate(const QString& name) const
    {
        QFile f(path(name));
        // Yields a null certificate when the file cannot be opened, so the server's listenTls gets
        // a null certificate rather than the test crashing here.
        return f.open(QIODevice::ReadOnly) ? QSslCertificate(&f, QSsl::Pem) : QSslCertificate();
    }
    QSslKey key(const QString& name) const
    {
        QFile f(path(name));
        // The key is read as EC because every key made above uses an EC key.
        return f.open(QIODevice::ReadOnly) ? QSslKey(&f, QSsl::Ec, QSsl::Pem) : QSslKey();
    }

private:
    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Writes the extension file (subject alternative names plus serverAuth), makes a key and
    // signing request, then signs it with the CA key; -CAcreateserial creates the CA's serial file
    // on the first issue.
    bool issue(const QString& name, const QString& altNames)
    {
        QFile ext(path(name + ".ext"));
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        ext.write(("subjectAltName=" + altNames + "\nextendedKeyUsage=serverAuth\n").toUtf8());
        ext.close();
        return run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj",
                    "/CN=" + name}) &&
               run({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey",
                    path("ca.key"), "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2",
                    "-extfile", path(name + ".ext")});
    }

    // Runs one openssl command with stderr merged into stdout, allowing 30 seconds; a timeout or
    // non-zero exit records a non-fatal failure with the command line and its output, and returns
    // false.
    bool run(const QStringList& arguments)
    {
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), arguments);
        if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
            ADD_FAILURE() << "openssl " << arguments.join(' ').toStdString() << ": "
                          << openssl.readAll().toStdString();
            return false;
        }
        return true;
    }

    // Holds every generated file; the folder goes away with the TestPki object.
    QTemporaryDir m_dir;
};

class ApiClientTls : public ::testing::Test {
protected:
    // The PKI is made once per suite and shared by every test here and in the proxy suite, which
    // derives from this fixture.
    static void SetUpTestSuite()
    {
        pki = new TestPki;
        ASSERT_TRUE(pki->make());
    }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }

    std::unique_ptr<ApiClient> clientFor(const QUrl& base, std::chrono::milliseconds timeout = 5s)
    {
        return std::make_unique<ApiClient>(&transport, base, QStringLiteral("test-client/1.0"),
                                           timeout, BundleInfo());
    }

    static inline TestPki* pki = nullptr;
    // Initialised when each test's fixture is built, after SetUpTestSuite has set pki, so caFile()
    // is valid; this transport trusts the test CA.
    HttpTransport transport{HttpTransport::Options{pki->caFile()}};
};

TEST_F(ApiClientTls, ExchangeWithACertificateOfTheTestCa)
{
    ASSERT_TRUE(QSslSocket::supportsSsl());
    ScriptedHttpServer server;
    ASSERT_TRUE(server.listenTls(pki->certificate("good.pem"), pki->key("good.key")));
    EXPECT_EQ(server.url().scheme(), QStringLiteral("https"));
    auto client = clientFor(server.url("/api/v1"));
    client->setAccessToken(QStringLiteral("tls-token"));
    server.enqueue(Answer::json(200, kPolicyAnswer));
    const Policy policy = await(client->fetchPolicy());
    EXPECT_EQ(policy.childId, QUuid("{11111111-2222-3333-4444-555555555555}"));
    ASSERT_EQ(server.requests().size(), 1);
    // The request path is the base path followed by the policy endpoint.
    EXPECT_EQ(server.requests()[0].target, QByteArray("/api/v1/device/policy"));
    EXPECT_EQ(server.requests()[0].header("Authorization"), QByteArray("Bearer tls-token"));
}

TEST_F(ApiClientTls, CertificateForAnotherHostIsRefused)
{
    ScriptedHttpServer server;
    ASSERT_TRUE(server.listenTls(pki->certificate("other.pem"), pki->key("other.key")));
    auto client = clientFor(server.url("/api/v1"));
    client->setAccessToken(QStringLiteral("tls-token"));
    // other.pem names only api.orvane.test, so the host check fails during the handshake and the
    // call ends in a Network error before any request is sent.
    const auto error = apiErrorOf(client->fetchPolicy());
    ASSERT_TRUE(error.has_value());
    const auto* network = error->as<ApiError::Network>();
    ASSERT_NE(network, nullptr) << error->what();
    EXPECT_FALSE(network->underlying.isEmpty());
    EXPECT_TRUE(server.requests().isEmpty()) << "nothing, the token least of all, was sent";
}

TEST_F(ApiClientTls, CertificatesNoTrustedAuthorityIssuedAreRefused)
{
    struct Case {
        const char* name;
        const char* certificate;
        bool trustTestCa;
    };
    const Case cases[] = {
        {"self-signed", "self", true},
        // The system's roots alone: the test CA is not among them.
        {"test CA not trusted", "good", false},
    };
    for (const Case& c : cases) {
        // A transport built with default options trusts only the system roots; the "test CA not
        // trusted" case uses it.
        HttpTransport systemRoots;
        ScriptedHttpServer server;
        ASSERT_TRUE(server.listenTls(pki->certificate(QString::fromLatin1(c.certificate) + ".pem"),
                                     pki->key(QString::fromLatin1(c.certificate) + ".key")));
        ApiClient client(c.trustTestCa ? &transport : &systemRoots, server.url("/api/v1"),
                         QStringLiteral("test-client/1.0"), 5s, BundleInfo());
        client.setAccessToken(QStringLiteral("tls-token"));
        const auto error = apiErrorOf(client.fetchPolicy());
        ASSERT_TRUE(error.has_value()) << c.name;
        const auto* network = error->as<ApiError::Network>();
        ASSERT_NE(network, nullptr) << c.name << ": " << error->what();
        // The error text must not carry the access token.
        EXPECT_FALSE(network->underlying.contains(QStringLiteral("tls-token"))) << c.name;
        EXPECT_TRUE(server.requests().isEmpty()) << c.name;
    }
}

TEST_F(ApiClientTls, AnAnswerEndedByTheCloseCountsOnlyWithTheSessionsOwnClose)
{
    // Over TLS the end of the connection delimits an answer only when the peer ends the
    // session itself (close_notify); a cut connection could otherwise pass for a short body.
    ScriptedHttpServer server;
    ASSERT_TRUE(server.listenTls(pki->certificate("good.pem"), pki->key("good.key")));
    auto client = clientFor(server.url("/api/v1"));
    Answer closing = Answer::json(200, kPolicyAnswer).closing();
    // With lengthByClose, the end of this answer is marked only by the server ending the
    // connection, here with the TLS session's own close.
    closing.lengthByClose = true;
    server.enqueue(closing);
    EXPECT_NO_THROW(await(client->fetchPolicy()));

    // Cut after ten bytes of the body: read to the end, they would be a short, broken body.
    Answer cut = Answer::json(200, kPolicyAnswer).resetAfter(10);
    cut.lengthByClose = true;
    server.enqueue(cut);
    const auto error = apiErrorOf(client->fetchPolicy());
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->as<ApiError::Network>(), nullptr) << error->what();
}

TEST_F(ApiClientTls, PlainHttpAnswerToHttpsIsNetwork)
{
    ScriptedHttpServer plain;
    ASSERT_TRUE(plain.listen());
    QUrl base = plain.url("/api/v1");
    // Only the scheme changes: the client speaks TLS to a server that speaks plain HTTP.
    base.setScheme(QStringLiteral("https"));
    // The plain server waits for a request it never gets; the handshake times out.
    auto client = clientFor(base, 500ms);
    const auto error = apiErrorOf(client->fetchPolicy());
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->as<ApiError::Network>(), nullptr) << error->what();
}

// --- through a proxy: a tunnel, and TLS to the proxy itself ---

class ApiClientTlsProxy : public ApiClientTls {
protected:
    void SetUp() override
    {
        // The origin's certificate names api.orvane.test, a name that resolves nowhere: only
        // the proxy, which sends every tunnel to the origin, can reach it.
        ASSERT_TRUE(origin.listenTls(pki->certificate("other.pem"), pki->key("other.key")));
        // Every proxy variable is cleared, so only the one set by useProxy takes effect.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"})
            env.unset(name);
        // The fallback answers every request with the policy, so these tests enqueue nothing.
        origin.setFallback([](const auto&) { return Answer::json(200, kPolicyAnswer); });
    }

    void useProxy(const QByteArray& url) { env.set("https_proxy", url); }

    std::unique_ptr<ApiClient> tunnelledClient()
    {
        // The client is aimed at the origin's name, not at any local address, so the request can
        // only get there through the proxy.
        auto client = clientFor(QUrl(QStringLiteral("https://api.orvane.test/api/v1")));
        client->setAccessToken(QStringLiteral("tunnel-token"));
        return client;
    }

    ScriptedHttpServer origin;
    TunnelProxy proxy;
    ScopedEnvironment env;
};

TEST_F(ApiClientTlsProxy, HttpsGoesThroughOneTunnelOfAnHttpProxy)
{
    ASSERT_TRUE(proxy.listenPlain(origin.port()));
    // The proxy URL carries credentials, with the '@' percent-encoded; they belong in the CONNECT
    // request alone.
    useProxy(proxy.url("user:p%40ss"));
    auto client = tunnelledClient();
    EXPECT_NO_THROW(await(client->fetchPolicy()));
    EXPECT_NO_THROW(await(client->fetchPolicy()));

    // Both requests go over a single tunnel: one connection and one CONNECT.
    EXPECT_EQ(proxy.connectionCount(), 1) << "the tunnel carries both requests";
    ASSERT_EQ(proxy.connects().size(), 1);
    const auto& connect = proxy.connects()[0];
    // The CONNECT target is the origin's host with the https default port.
    EXPECT_EQ(connect.target, QByteArray("api.orvane.test:443"));
    EXPECT_EQ(connect.header("Proxy-Authorization"), QByteArray("Basic dXNlcjpwQHNz"));
    EXPECT_FALSE(connect.header("Authorization").has_value()) << "the token is the origin's alone";

    ASSERT_EQ(origin.requests().size(), 2);
    EXPECT_EQ(origin.requests()[0].target, QByteArray("/api/v1/device/policy"));
    // Inside the tunnel the Host header still names the origin.
    EXPECT_EQ(origin.requests()[0].header("Host"), QByteArray("api.orvane.test"));
    EXPECT_EQ(origin.requests()[0].header("Authorization"), QByteArray("Bearer tunnel-token"));
    EXPECT_FALSE(origin.requests()[0].hasHeader("Proxy-Authorization"));
}

TEST_F(ApiClientTlsProxy, HttpsGoesThroughAnHttpsProxyTlsInsideTls)
{
    // The proxy itself speaks TLS with good.pem; the client's TLS session to the origin then runs
    // inside that TLS connection.
    ASSERT_TRUE(proxy.listenTls(origin.port(), pki->certificate("good.pem"), pki->key("good.key")));
    useProxy(proxy.url());
    auto client = tunnelledClient();
    EXPECT_NO_THROW(await(client->fetchPolicy()));
    ASSERT_EQ(proxy.connects().size(), 1);
    EXPECT_EQ(proxy.connects()[0].target, QByteArray("api.orvane.test:443"));
    ASSERT_EQ(origin.requests().size(), 1);
    EXPECT_EQ(origin.requests()[0].header("Authorization"), QByteArray("Bearer tunnel-token"));
}

TEST_F(ApiClientTlsProxy, AnHttpsProxyNoTrustedAuthorityVouchesForGetsNothing)
{
    // The proxy presents the self-signed certificate, so the handshake with the proxy fails before
    // any CONNECT is sent.
    ASSERT_TRUE(proxy.listenTls(origin.port(), pki->certificate("self.pem"), pki->key("self.key")));
    useProxy(proxy.url());
    auto client = tunnelledClient();
    const auto error = apiErrorOf(client->fetchPolicy());
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->as<ApiError::Network>(), nullptr) << error->what();
    EXPECT_TRUE(proxy.connects().isEmpty()) << "not even the tunnel's destination was told";
    EXPECT_TRUE(origin.requests().isEmpty());
}

} // namespace
