// Helpers shared by the client configuration tests.
#pragma once

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "mqtt_client_shared.h"

namespace cfgtest {

// A configuration record with its defaults, released at scope end the way the
// session thread releases a record after a failed load.
using Record = mqttcfg::OwnedConfig;

// A program-style argument vector; slot 0 is never read by the processor.
class Argv {
public:
    explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
        ptrs_.push_back(program_.data());
        for (auto &w : words_) {
            ptrs_.push_back(w.data());
        }
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(ptrs_.size()) - 1; }
    char **argv() { return ptrs_.data(); }

private:
    std::string program_ = "prog";
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

struct Outcome {
    int rc;
    std::string err;
    std::string out;
};

// Runs the option processor over words, capturing standard error.
inline Outcome LineProc(mosq_config &cfg, int kind, std::vector<std::string> words) {
    Argv args(std::move(words));
    testing::internal::CaptureStderr();
    const int rc = mqtt_client_config_line_proc(&cfg, kind, args.argc(), args.argv());
    return {rc, testing::internal::GetCapturedStderr(), ""};
}

// Runs the loader (file, then words as arguments), capturing both streams.
inline Outcome Load(mosq_config &cfg, int kind, std::vector<std::string> words = {}) {
    Argv args(std::move(words));
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = mqtt_client_config_load(&cfg, kind, args.argc(), args.argv());
    std::fflush(stdout);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    return {rc, std::move(err), std::move(out)};
}

inline std::vector<std::string> List(char **items, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.emplace_back(items[i]);
    }
    return out;
}

inline std::vector<std::string> Topics(const mosq_config &cfg) {
    return List(cfg.topics, cfg.topic_count);
}

inline std::vector<std::string> FilterOuts(const mosq_config &cfg) {
    return List(cfg.filter_outs, cfg.filter_out_count);
}

// A string field as text; "(null)" when unset, so an unset field never equals a value.
inline std::string Text(const char *s) {
    return s != nullptr ? std::string(s) : std::string("(null)");
}

} // namespace cfgtest
