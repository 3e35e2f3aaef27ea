/*
 * Decides whether a test may change network state by checking an environment flag and comparing
 * this process's network namespace link with that of process 1. It also runs commands such as ip
 * as forked children, turning a failed start, a timeout or a non-zero exit into a gtest failure.
 */
#include "TestSupport/PrivateNetwork.h"

#include "TestSupport/ChildProcess.h"

#include <QProcess>

#include <unistd.h>

namespace {

std::string namespaceOf(const char* process)
{
    char target[64] = {};
    // readlink writes no terminator, so the returned length bounds the string; an unreadable link
    // (n <= 0) gives an empty string.
    const ssize_t n = ::readlink((std::string("/proc/") + process + "/ns/net").c_str(), target,
                                 sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

} // namespace

bool PrivateNetwork::available(std::string* why)
{
    if (qEnvironmentVariable("ORVANE_NETNS") != u"1") {
        *why = "needs a private network namespace (run through scripts/in-network-namespace)";
        return false;
    }
    const std::string init = namespaceOf("1");
    // An empty name for process 1 (its link unreadable) skips the comparison, so the flag alone
    // decides.
    if (!init.empty() && init == namespaceOf("self")) {
        *why = "ORVANE_NETNS is set, but this is the machine's own network namespace";
        return false;
    }
    return true;
}

::testing::AssertionResult PrivateNetwork::run(const QString& program, const QString& arguments)
{
    // fork and exec: a QProcess start would blind ThreadSanitizer to this thread's locks.
    ChildProcess process(program, QProcess::splitCommand(arguments));
    if (!process.started() || !process.waitForExit(30000) || process.exitCode() != 0)
        return ::testing::AssertionFailure()
               << program.toStdString() << ' ' << arguments.toStdString() << ": failed (status "
               << process.exitCode().value_or(-1) << ")";
    return ::testing::AssertionSuccess();
}
