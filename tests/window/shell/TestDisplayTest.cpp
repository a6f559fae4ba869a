// The end-to-end run's display and programs: the display serves one client after another (the
// driver connects right after the client that found the display), and neither the display nor a
// program started on it outlives a test process that aborts.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTest>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "tests/window/shell/TestDisplay.h"

using namespace tarnwick;

namespace {

constexpr std::string_view holdMode = "--start-and-abort";

// The helper mode: starts `what` ("display" or "program"), prints its process id and aborts, so
// that no destructor runs.
[[noreturn]] void startAndAbort(int argc, char** argv, std::string_view what) {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    QCoreApplication app(argc, argv);
    std::optional<test::XvfbDisplay> display;
    QProcess program;
    pid_t started = -1;
    if (what == "display") {
        started = display.emplace().pid;
    } else {
        test::endWithThisProcess(program);
        program.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        if (program.waitForStarted()) {
            started = static_cast<pid_t>(program.processId());
        }
    }
    std::printf("%d\n", static_cast<int>(started));
    std::fflush(stdout);
    std::abort();
}

// Whether the process ends within the minute; one that does not is killed.
bool endsSoon(pid_t pid) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return errno == ESRCH;
    }
    pollfd p{fd, POLLIN, 0};
    const bool ended = poll(&p, 1, 60000) == 1;
    close(fd);
    if (!ended) {
        kill(pid, SIGKILL);
    }
    return ended;
}

// The answer of a program run on the display, or nothing when it failed.
std::optional<QString> answerOf(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        p.kill();
        p.waitForFinished();
        return std::nullopt;
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

}  // namespace

class TestDisplayTest : public QObject {
    Q_OBJECT
private slots:
    // What one client leaves on the display, the next one finds: the display was not reset when
    // the first left, which would drop a client connecting meanwhile.
    void servesOneClientAfterAnother() {
        test::XvfbDisplay display;
        QVERIFY(answerOf(
            "xprop", {"-root", "-f", "TARNWICK_PROBE", "8s", "-set", "TARNWICK_PROBE", "kept"}));
        const auto found = answerOf("xprop", {"-root", "TARNWICK_PROBE"});
        QVERIFY2(found, "a client right after another could not connect");
        QVERIFY2(found->contains("\"kept\""), qPrintable("the display was reset: " + *found));
    }

    void endsWithAnAbortedTest_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("the display") << "display";
        QTest::newRow("a program on it") << "program";
    }
    void endsWithAnAbortedTest() {
        QFETCH(QString, what);
        QProcess owner;
        owner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        owner.start(QCoreApplication::applicationFilePath(),
                    {QString::fromUtf8(holdMode.data(), holdMode.size()), what});
        QVERIFY(owner.waitForFinished(60000));
        QCOMPARE(owner.exitStatus(), QProcess::CrashExit);
        const pid_t started = owner.readAllStandardOutput().trimmed().split('\n').last().toInt();
        QVERIFY2(started > 0, "the helper started nothing");
        QVERIFY2(endsSoon(started), "it outlived the test process that started it");
    }
};

int main(int argc, char** argv) {
    if (argc == 3 && argv[1] == holdMode) {
        startAndAbort(1, argv, argv[2]);
    }
    QCoreApplication app(argc, argv);
    TestDisplayTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "TestDisplayTest.moc"
