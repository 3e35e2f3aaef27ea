// Unlock prompts answered as a person would: GNOME Keyring shows its real prompt on a private X
// display (scripts/with-xvfb, scripts/with-keyring --keep-display), and a script types the
// password into it or cancels it while the store waits.
#include "Platform/SecretStore.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/SecretTool.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

const QString service = QStringLiteral("ai.orvane.test.prompt");

SecretStore::Attributes item(const QString& account)
{
    return {{QStringLiteral("service"), service}, {QStringLiteral("account"), account}};
}

/**
 * Answers the next prompt, from another process: with the password, or "--cancel". Started
 * with fork and exec (ChildProcess.h), so that the prompt's thread starts cleanly afterwards
 * under ThreadSanitizer.
 */
class PromptAnswer {
public:
    explicit PromptAnswer(const QString& answer)
        : m_process(qEnvironmentVariable("ORVANE_SOURCE_DIR") +
                        QStringLiteral("/tests/Platform/answer-keyring-prompt.sh"),
                    {answer})
    {
    }

    /** Whether the prompt was found and answered. */
    bool answered() { return m_process.waitForExit(60'000) && m_process.exitCode() == 0; }

private:
    ChildProcess m_process;
};

TEST(SecretServicePromptTest, AReadUnlocksThroughThePromptAndACancelLeavesTheItemLocked)
{
    SecretStore& store = SecretStore::system();
    ASSERT_EQ(store.add(item("kept"), "secret"), SecretStore::success);
    ASSERT_TRUE(SecretTool::lockLoginCollection());

    PromptAnswer cancel(QStringLiteral("--cancel"));
    QByteArray read("untouched");
    EXPECT_EQ(store.copyMatching(item("kept"), read), SecretStore::locked);
    EXPECT_EQ(read, "untouched");
    ASSERT_TRUE(cancel.answered());

    PromptAnswer password(QStringLiteral("orvane-test"));
    bool ran = false;
    QMetaObject::invokeMethod(
        qApp, [&ran] { ran = true; }, Qt::QueuedConnection);
    EXPECT_EQ(store.copyMatching(item("kept"), read), SecretStore::success);
    EXPECT_EQ(read, "secret");
    EXPECT_FALSE(ran) << "the caller's events ran while the prompt was open";
    ASSERT_TRUE(password.answered());
    QCoreApplication::processEvents();
}

TEST(SecretServicePromptTest, AStoreUnlocksALockedCollectionThroughThePrompt)
{
    SecretStore& store = SecretStore::system();
    ASSERT_TRUE(SecretTool::lockLoginCollection());

    PromptAnswer password(QStringLiteral("orvane-test"));
    EXPECT_EQ(store.add(item("new"), "stored"), SecretStore::success);
    ASSERT_TRUE(password.answered());
    EXPECT_EQ(SecretTool::lookup({QStringLiteral("service"), service, QStringLiteral("account"),
                                  QStringLiteral("new")}),
              QByteArray("stored"));
    EXPECT_EQ(store.remove(item("new")), SecretStore::success);
    EXPECT_EQ(store.remove(item("kept")), SecretStore::success);
}

} // namespace
