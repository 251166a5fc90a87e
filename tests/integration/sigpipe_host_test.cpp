// The process-wide SIGPIPE disposition as the host sees it around the
// driver: the MQTT client library sets it to "ignored" when the driver creates
// its client, for the whole process and for good. docs/integration.md tells
// hosts so; this pins what it says.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "session_helpers.hpp"

namespace {

using namespace sessiontest;

bool SigpipeIgnored() {
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    return now.sa_handler == SIG_IGN;
}

// errno of a write to a pipe whose reading end is closed. Call it only while
// SIGPIPE is ignored: otherwise the signal ends the test process.
int WriteToClosedPipe() {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    close(fds[0]);
    errno = 0;
    const ssize_t written = write(fds[1], "x", 1);
    const int err = written < 0 ? errno : 0;
    close(fds[1]);
    return err;
}

class SigpipeHostTest : public CapturedTest {};

TEST_F(SigpipeHostTest, IgnoredFromTheClientOnForTheRestOfTheProcess) {
    sntest::WriteSubscriberConfig(kConfig);
    sntest::Broker broker;
    broker.Start();
    // Whatever this process inherited, the host starts with the default action.
    ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
    auto lib = std::make_unique<sntest::HostLibrary>();
    sntest::HostRecorder host(*lib);

    // The client is made only once a callback is registered.
    host.Initialize();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(SigpipeIgnored()) << "changed before the driver made its client";

    host.Register();
    ASSERT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker); }, 10s));
    ASSERT_TRUE(SigpipeIgnored());
    EXPECT_EQ(WriteToClosedPipe(), EPIPE);

    // Stopping the driver does not give the signal back.
    EXPECT_EQ(lib->Uninitialize(nullptr), SN_OK);
    ASSERT_TRUE(SigpipeIgnored());
    EXPECT_EQ(WriteToClosedPipe(), EPIPE);

    // A host that restores the default loses it again at the driver's next start.
    ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
    const std::size_t logBefore = sntest::ReadFile(broker.LogPath()).size();
    host.Start();
    ASSERT_TRUE(Eventually([&] { return SubscribedToEveryKind(broker, logBefore); }, 10s));
    EXPECT_TRUE(SigpipeIgnored());
    EXPECT_EQ(lib->Uninitialize(nullptr), SN_OK);

    // Nor does unloading the library.
    lib.reset();
    EXPECT_TRUE(SigpipeIgnored());
}

} // namespace
