// A program run by a test: its standard input a pipe, its standard output and
// error files that the test reads while it runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sntest {

class ChildProcess {
public:
    // Starts argv[0] (looked up in PATH when it has no "/") with the arguments.
    explicit ChildProcess(std::vector<std::string> argv);
    // Kills the program (SIGKILL) if it still runs, and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t Pid() const { return pid_; }
    void Write(const std::string &text); // to its standard input
    void CloseStdin();
    void Signal(int sig);
    // Exit code, or 128 + signal number; nullopt when it still runs at the timeout.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    std::string Stdout() const;
    std::string Stderr() const;
    // Waits until the standard output holds `needle` (count times); false at the timeout.
    bool WaitForOutput(const std::string &needle, std::chrono::milliseconds timeout, int count = 1) const;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::optional<int> status_;
    std::string outPath_, errPath_;
};

// Occurrences of needle in text.
int CountOf(const std::string &text, const std::string &needle);

} // namespace sntest
