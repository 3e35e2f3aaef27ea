/*
 * Tests the network path monitor against real link and route changes made with ip in a private
 * network namespace, and checks when updates are delivered. The first test skips when no such
 * namespace can be made. After each step it runs events until the last update matches what is
 * expected, and at the end it checks that no two updates in a row are equal. The other two tests
 * check that a cancelled monitor delivers nothing and that a handler may destroy its own monitor.
 */
#include "Platform/NetworkPathMonitor.h"

#include "TestSupport/Await.h"
#include "TestSupport/PrivateNetwork.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const NetworkPath offline{};
const NetworkPath wiredEthernet{true, false, true, false};
const NetworkPath otherLink{true, false, false, false};

std::string describe(const NetworkPath& path)
{
    if (!path.satisfied)
        return "offline";
    return std::string("satisfied") + (path.usesWifi ? " wifi" : "") +
           (path.usesWiredEthernet ? " ethernet" : "") + (path.usesCellular ? " cellular" : "");
}

using PrivateNetwork::ip;

TEST(NetworkPathMonitor, followsTheDefaultRouteThroughLinkAndRouteChanges)
{
    std::string why;
    if (!PrivateNetwork::available(&why))
        GTEST_SKIP() << why;

    std::vector<NetworkPath> updates;
    const auto monitor = NetworkPathMonitor::create();
    monitor->start([&](const NetworkPath& path) { updates.push_back(path); });
    // The handler must not be called from inside start(); the first update comes only once events
    // run.
    EXPECT_TRUE(updates.empty()) << "the first path comes after start() has returned";
    ASSERT_TRUE(processEventsUntil([&] { return !updates.empty(); }, 10000));
    // A fresh namespace starts with no default route, so the first path reported is offline.
    EXPECT_EQ(updates.front(), offline) << "a new namespace has no default route";

    struct Step {
        const char* what;
        std::vector<const char*> commands;
        NetworkPath expected;
    };
    const std::vector<Step> steps = {
        {"an IPv4 default route over a veth link",
         {"link add orv0 type veth peer name orv1", "link set orv0 up", "link set orv1 up",
          "route add default dev orv0"},
         wiredEthernet},
        {"the peer goes down, so the route has no carrier", {"link set orv1 down"}, offline},
        {"the peer is back", {"link set orv1 up"}, wiredEthernet},
        {"the default route is deleted", {"route del default dev orv0"}, offline},
        {"an IPv6 default route", {"-6 route add default dev orv0"}, wiredEthernet},
        {"a lower-metric IPv4 default route over loopback, no known kind of link",
         {"link set lo up", "route add default dev lo"},
         otherLink},
        {"the links and routes go away", {"link del orv0", "route del default dev lo"}, offline},
    };
    for (const auto& step : steps) {
        for (const char* command : step.commands)
            ASSERT_TRUE(ip(QString::fromLatin1(command))) << step.what;
        // Waits for the latest update and not for a count, so any intermediate updates between
        // steps are allowed.
        EXPECT_TRUE(processEventsUntil([&] { return updates.back() == step.expected; }, 10000))
            << step.what << ": expected " << describe(step.expected) << ", last update "
            << describe(updates.back());
    }
    // Consecutive updates are compared so that a report of an unchanged path counts as a failure.
    for (std::size_t i = 1; i < updates.size(); ++i)
        EXPECT_NE(updates[i], updates[i - 1]) << "update " << i << " repeats the one before";
}

TEST(NetworkPathMonitor, cancelledBeforeItsFirstUpdateDeliversNothing)
{
    int cancelledUpdates = 0;
    const auto cancelled = NetworkPathMonitor::create();
    cancelled->start([&](const NetworkPath&) { ++cancelledUpdates; });
    cancelled->cancel();

    // Started later, so its first update is queued behind the cancelled one's.
    bool sentinelUpdated = false;
    const auto sentinel = NetworkPathMonitor::create();
    sentinel->start([&](const NetworkPath&) { sentinelUpdated = true; });
    ASSERT_TRUE(processEventsUntil([&] { return sentinelUpdated; }, 10000));
    // The sentinel's update arrived, so the cancelled monitor's update, queued ahead of it, would
    // have been delivered by now.
    EXPECT_EQ(cancelledUpdates, 0);
}

TEST(NetworkPathMonitor, mayBeDestroyedByItsOwnHandler)
{
    std::unique_ptr<NetworkPathMonitor> monitor = NetworkPathMonitor::create();
    bool destroyed = false;
    // Resetting the pointer destroys the monitor while its own handler is still running; the test
    // passes when that neither crashes nor hangs.
    monitor->start([&](const NetworkPath&) {
        monitor.reset();
        destroyed = true;
    });
    ASSERT_TRUE(processEventsUntil([&] { return destroyed; }, 10000));
}

} // namespace
