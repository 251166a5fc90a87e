/*
 * The messages of the configuration and client set-up functions: printed at
 * once, or kept in the calling thread's capture for a caller that retries a
 * refused configuration and prints them only when they change.
 */
#include "mqtt_client_messages.h"

#include <cstdarg>
#include <string>
#include <utility>

#include "text_util.h"

namespace {

// The capture of the calling thread, when one is active.
thread_local mqttcfg::MessageCapture *t_capture = nullptr;

} // namespace

namespace mqttcfg {

void Emit(sn::Level level, FILE *stream, const char *format, ...) {
    if (!sn::LogOn(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    if (t_capture == nullptr) {
        std::vfprintf(stream, format, args);
        va_end(args);
        return;
    }
    std::string text;
    try {
        text = sn::FormatV(format, args);
    } catch (...) {
    }
    va_end(args);
    t_capture->Add(stream, std::move(text));
}

void OutOfMemory(const mosq_config &cfg) {
    if (!cfg.quiet) {
        Emit(sn::Level::Quiet, stderr, "%s", "Error: Out of memory.\n");
    }
}

MessageCapture::MessageCapture() : previous_(t_capture) {
    t_capture = this;
}

MessageCapture::~MessageCapture() {
    t_capture = previous_;
}

void MessageCapture::Add(FILE *stream, std::string text) {
    try {
        messages_.emplace_back(stream, std::move(text));
    } catch (...) {
    }
}

std::string MessageCapture::Text(FILE *stream) const {
    std::string all;
    for (const auto &[where, text] : messages_) {
        if (where == stream) {
            all += text;
        }
    }
    return all;
}

void MessageCapture::Print() const {
    for (const auto &[where, text] : messages_) {
        std::fputs(text.c_str(), where);
    }
}

} // namespace mqttcfg
