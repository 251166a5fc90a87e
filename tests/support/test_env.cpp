/*
 * Gives the tests their directories and plain file and text helpers. The two directories come from
 * environment variables, read anew at each call, with a fixed path when a variable is unset.
 */
#include "test_env.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sntest {

std::string ConfigDir() {
    const char *dir = std::getenv("SN_CONFIG_DIR");
    return dir != nullptr ? dir : "/usr/lib/Kestrovia/iotgw";
}

void WriteFile(const std::string &path, const std::string &text) {
    // Binary mode keeps line feeds as given, and truncation leaves no tail of a longer former
    // text.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    out << text;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteSubscriberConfig(const std::string &text) {
    WriteFile(ConfigDir() + "/mqtt_sub.conf", text);
}

std::string ScratchDir() {
    const char *dir = std::getenv("SN_WORK_DIR");
    return dir != nullptr ? dir : "/tmp";
}

std::vector<std::string> LinesWith(const std::string &text, const std::string &part) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final line feed adds no empty line, but an empty line in between counts: with an empty
    // part, "a\n\nb\n" gives "a", "" and "b".
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

} // namespace sntest
