// Which proxy a request takes, from the environment, as curl and most Unix programs read it.
#include "Services/HttpProxy.h"
#include "TestSupport/ScopedEnvironment.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpProxy, NoProxyList)
{
    struct Case {
        const char* list;
        const char* host;
        bool bypassed;
    };
    const Case cases[] = {
        {"*", "api.orvane.ai", true},
        {"example.com, *", "api.orvane.ai", true},
        {"orvane.ai", "orvane.ai", true},
        {"orvane.ai", "api.orvane.ai", true},
        {".orvane.ai", "api.orvane.ai", true},
        {"ORVANE.AI.", "Api.Orvane.Ai", true},
        {"orvane.ai", "notorvane.ai", false},
        {"api.orvane.ai", "orvane.ai", false},
        {"", "orvane.ai", false},
        {" , ,", "orvane.ai", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.0/8", "127.1.2.3", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.128/25", "192.168.1.200", true},
        {"192.168.1.128/25", "192.168.1.100", false},
        {"::1", "::1", true},
        {"[::1]", "[::1]", true},
        {"fd00::/8", "fd12::5", true},
        {"fd00::/8", "fe80::1", false},
        {"127.0.0.1", "::1", false},
        {"10.0.0.0/33", "10.0.0.1", false},
        {"10.0.0.0/x", "10.0.0.1", false},
        // An address entry says nothing of names, and a name entry nothing of addresses.
        {"localhost", "127.0.0.1", false},
        {"127.0.0.1", "localhost", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HttpProxy::bypasses(c.list, c.host), c.bypassed) << c.list << " / " << c.host;
}

TEST(HttpProxy, ProxySettingValues)
{
    struct Case {
        const char* value;
        const char* host; // nullptr: no proxy
        quint16 port;
        bool tls;
        const char* authorization;
        bool unsupported = false;
    };
    const Case cases[] = {
        {"", nullptr, 0, false, ""},
        {"  ", nullptr, 0, false, ""},
        {"proxy.lan", "proxy.lan", 1080, false, ""},
        {"proxy.lan:3128", "proxy.lan", 3128, false, ""},
        {"http://proxy.lan:3128/", "proxy.lan", 3128, false, ""},
        {"HTTP://Proxy.LAN", "proxy.lan", 1080, false, ""},
        {"https://proxy.lan", "proxy.lan", 443, true, ""},
        {"http://[fd00::1]:8080", "fd00::1", 8080, false, ""},
        {"http://user:p%40ss@proxy.lan:3128", "proxy.lan", 3128, false, "Basic dXNlcjpwQHNz"},
        {"socks5://proxy.lan:1080", nullptr, 0, false, "", true},
        {"http://", nullptr, 0, false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const HttpProxy::Choice choice = HttpProxy::parse(c.value);
        if (c.unsupported) {
            ASSERT_TRUE(std::holds_alternative<HttpProxy::Unsupported>(choice));
            EXPECT_FALSE(std::get<HttpProxy::Unsupported>(choice).error.isEmpty());
            continue;
        }
        if (!c.host) {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(choice));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<HttpProxy>(choice));
        const auto& proxy = std::get<HttpProxy>(choice);
        EXPECT_EQ(proxy.host, QByteArray(c.host));
        EXPECT_EQ(proxy.port, c.port);
        EXPECT_EQ(proxy.tls, c.tls);
        EXPECT_EQ(proxy.authorization, QByteArray(c.authorization));
    }
}

TEST(HttpProxy, VariablesBySchemeAsCurlReadsThem)
{
    ScopedEnvironment env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        env.unset(name);
    const QUrl plain(QStringLiteral("http://api.orvane.ai/api/v1"));
    const QUrl secure(QStringLiteral("https://api.orvane.ai/api/v1"));
    const auto hostOf = [](const QUrl& url) -> QByteArray {
        const auto choice = HttpProxy::forUrl(url);
        return std::holds_alternative<HttpProxy>(choice) ? std::get<HttpProxy>(choice).host
                                                         : "direct";
    };

    EXPECT_EQ(hostOf(plain), "direct");
    // HTTP_PROXY is not read: a web server's programs receive a client's "Proxy:" header so.
    env.set("HTTP_PROXY", "upper");
    EXPECT_EQ(hostOf(plain), "direct");
    env.set("HTTPS_PROXY", "secure-upper");
    EXPECT_EQ(hostOf(secure), "secure-upper");
    env.set("https_proxy", "secure");
    EXPECT_EQ(hostOf(secure), "secure");
    env.set("ALL_PROXY", "every-upper");
    EXPECT_EQ(hostOf(plain), "every-upper");
    env.set("all_proxy", "every");
    EXPECT_EQ(hostOf(plain), "every");
    env.set("http_proxy", "plain");
    EXPECT_EQ(hostOf(plain), "plain");

    env.set("NO_PROXY", "orvane.ai");
    EXPECT_EQ(hostOf(plain), "direct");
    EXPECT_EQ(hostOf(secure), "direct");
    env.set("no_proxy", "example.com");
    EXPECT_EQ(hostOf(secure), "secure") << "no_proxy is read before NO_PROXY";
}

} // namespace
