/*
 * Runs a program with fork and exec, feeding its standard input through a pipe and sending its
 * output to scratch files, which can be read again at any time without draining anything. Waiting
 * is done by polling: Wait asks waitpid, and WaitForOutput rereads the output file and counts
 * matches. The stored exit status ties the methods together: once Wait has set it, the child is
 * reaped and its pid is no longer signalled or waited for.
 */
#include "child_process.hpp"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "test_env.hpp"

namespace sntest {

namespace {
// Numbers the children of this process; together with the pid it keeps their file names apart.
std::atomic<int> g_children{0};
}

int CountOf(const std::string &text, const std::string &needle) {
    if (needle.empty()) {
        // An empty needle matches without advancing, so the loop below would never end.
        return 0;
    }
    int n = 0;
    // Matches don't overlap: "aa" is found twice in "aaaa", at 0 and 2.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

ChildProcess::ChildProcess(std::vector<std::string> argv) {
    if (argv.empty()) {
        throw std::invalid_argument("no program");
    }
    const std::string stem =
        ScratchDir() + "/child-" + std::to_string(getpid()) + "-" + std::to_string(++g_children);
    outPath_ = stem + ".out";
    errPath_ = stem + ".err";
    const int out = open(outPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    const int err = open(errPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    // Close-on-exec matters most for the write end: a program that inherited it would never see
    // end of file on its own input. The dup2 copies below don't carry the flag.
    int in[2] = {-1, -1};
    if (out < 0 || err < 0 || pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot prepare the child's files");
    }
    std::vector<char *> args;
    for (auto &a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    // ctest may run this test as one GoogleTest shard; a child (the test's own
    // program among them) is never one, or it would run only its shard's part.
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("GTEST_TOTAL_SHARDS=") && !entry.starts_with("GTEST_SHARD_INDEX=")) {
            env.push_back(*e);
        }
    }
    env.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // A test process may block signals for its own threads; the program starts with none blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvpe(args[0], args.data(), env.data());
        // Reached only when exec fails; _exit skips the exit handlers and stdio buffers copied
        // from the test.
        _exit(127);
    }
    close(in[0]);
    close(out);
    close(err);
    stdin_ = in[1];
}

ChildProcess::~ChildProcess() {
    CloseStdin();
    if (!status_) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(10));
    }
}

void ChildProcess::Write(const std::string &text) {
    std::size_t done = 0;
    while (stdin_ >= 0 && done < text.size()) {
        // A pipe may take only part of the text, so the rest is offered again.
        const ssize_t n = write(stdin_, text.data() + done, text.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
}

void ChildProcess::CloseStdin() {
    if (stdin_ >= 0) {
        close(stdin_);
        stdin_ = -1;
    }
}

void ChildProcess::Signal(int sig) {
    if (!status_) {
        kill(pid_, sig);
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Checked after waitpid, so even a zero timeout polls once.
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

std::string ChildProcess::Stdout() const {
    return ReadFile(outPath_);
}

std::string ChildProcess::Stderr() const {
    return ReadFile(errPath_);
}

bool ChildProcess::WaitForOutput(const std::string &needle, std::chrono::milliseconds timeout,
                                 int count) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (CountOf(Stdout(), needle) < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace sntest
