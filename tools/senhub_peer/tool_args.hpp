// The command line of the tools (senhub-sim, senhub-check): each option's
// value read and checked, a refusal printed under the tool's name, and the
// broker, TLS and credential options both take alike.
#pragma once

#include <string>

#include "senhub_peer.hpp"

namespace senhub {

class ToolArgs {
public:
    ToolArgs(const char *tool, int argc, char **argv) : tool_(tool), argc_(argc), argv_(argv) {}

    // Moves to the next word; false after the last.
    bool Next();
    // The word the walk is at: an option.
    const std::string &Word() const { return word_; }

    // The option's value, the word after it: false, with the refusal printed, when there is none.
    bool Text(std::string &out);
    // The option's value as a whole decimal number from lo to hi.
    bool Number(long lo, long hi, long &out);
    bool Number(long lo, long hi, int &out);

    // The broker (--host, --port / -p), TLS (--cafile, --capath, --cert, --key) and credentials (-u /
    // --username, -P / --pw): true when the word is one of them, `ok` then telling whether its value was
    // taken.
    bool Connection(std::string &host, int &port, ClientSecurity &security, bool &ok);

private:
    const char *tool_;
    int argc_;
    char **argv_;
    int at_ = 0;
    std::string word_;
};

} // namespace senhub
