// A locked collection, in a private session (scripts/with-keyring) whose login collection is
// locked by the test; with no display, the unlock prompt fails at once.
#include "Platform/SecretStore.h"
#include "TestSupport/SecretTool.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

SecretStore::Attributes item(const QString& account)
{
    return {{QStringLiteral("service"), QStringLiteral("ai.orvane.test.locked")},
            {QStringLiteral("account"), account}};
}

TEST(SecretServiceLockedTest, ALockedCollectionAnswersLockedAndKeepsItsItems)
{
    SecretStore& store = SecretStore::system();
    ASSERT_EQ(store.add(item("kept"), "secret"), SecretStore::success);
    ASSERT_TRUE(SecretTool::lockLoginCollection());

    // The unlock prompt fails without a display; it is waited for without running this
    // thread's events.
    bool ran = false;
    QMetaObject::invokeMethod(
        qApp, [&ran] { ran = true; }, Qt::QueuedConnection);
    QByteArray read("untouched");
    EXPECT_EQ(store.copyMatching(item("kept"), read), SecretStore::locked);
    EXPECT_EQ(read, "untouched");
    EXPECT_FALSE(ran);
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran);
    EXPECT_EQ(store.add(item("new"), "secret"), SecretStore::locked);
    EXPECT_EQ(store.remove(item("kept")), SecretStore::locked);
    EXPECT_EQ(store.remove(item("never stored")), SecretStore::itemNotFound);
}

} // namespace
