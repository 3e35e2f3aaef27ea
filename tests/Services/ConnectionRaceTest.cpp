// A host whose first address swallows every packet: the next address starts alongside it after
// a moment, and the request goes through there (run through scripts/in-network-namespace).
#include "TestSupport/ApiClientFixture.h"
#include "TestSupport/PrivateNetwork.h"

#include <QTemporaryFile>

using namespace std::chrono_literals;
using Answer = ScriptedHttpServer::Answer;

namespace {

TEST(ConnectionRace, AnAddressThatNeverAnswersDoesNotHoldTheRequest)
{
    std::string why;
    if (!PrivateNetwork::available(&why))
        GTEST_SKIP() << why;
    // race.test: first an IPv6 address behind a link whose other end answers nothing (a fixed
    // neighbour, so not even address resolution fails), then 127.0.0.1. An IPv4 address off
    // the loopback lets the system's resolver hand out IPv4 at all.
    for (const char* command :
         {"link set lo up", "link add orvane0 type veth peer name orvane1", "link set orvane0 up",
          "link set orvane1 up", "-6 addr add 2001:db8::1/64 dev orvane0 nodad",
          "addr add 10.99.0.1/24 dev orvane0",
          "-6 neigh add 2001:db8::2 lladdr 02:00:00:00:00:02 dev orvane0 nud permanent"})
        ASSERT_TRUE(PrivateNetwork::ip(QString::fromLatin1(command)));
    QTemporaryFile hosts;
    ASSERT_TRUE(hosts.open());
    hosts.write("2001:db8::2 race.test\n127.0.0.1 race.test\n");
    hosts.close();
    ASSERT_TRUE(PrivateNetwork::run(QStringLiteral("mount"),
                                    QStringLiteral("--bind %1 /etc/hosts").arg(hosts.fileName())));

    ScriptedHttpServer server;
    ASSERT_TRUE(server.listen());
    server.setFallback([](const auto&) {
        return Answer::json(200, R"({"childId":"11111111-2222-3333-4444-555555555555"})");
    });
    HttpTransport transport;
    // Tried one after the other, the first address would hold the request past its timeout.
    ApiClient client(&transport, server.url(QStringLiteral("/api/v1"), QStringLiteral("race.test")),
                     QStringLiteral("test-client/1.0"), 5s, BundleInfo());
    EXPECT_NO_THROW(await(client.fetchPolicy()));
    EXPECT_EQ(server.requests().size(), 1);
}

} // namespace
