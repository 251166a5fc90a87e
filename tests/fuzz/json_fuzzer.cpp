// The JSON access layer: parsing, reads by bracket path into buffers of
// fuzz-chosen size, and whole-text reads.
//
// Input: read lines, an empty line, then the JSON text. Each read line is a
// bracket path, optionally preceded by a buffer size and a space: "7 [a][0]"
// reads into a buffer of exactly 7 bytes, "-3 [a]" passes a negative size,
// "~ [a]" a null buffer; without a size the buffer has the driver's 1024
// bytes. An input without an empty line is all JSON text. Every document is
// also read at the paths the driver itself reads.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KesJSON.h"
#include "fuzz_support.hpp"

namespace {

using snfuzz::Require;

constexpr long kMaxBuffer = 4096;
constexpr int kDriverBuffer = 1024;
constexpr std::size_t kMaxReads = 16;
constexpr std::string_view kNoValue = "NULL";

// The paths message processing and the report records read.
constexpr const char *kDriverPaths[] = {
    "",
    "[hb][devID]",
    "[vexaCommData][type]",
    "[vexaCommData][mac]",
    "[vexaCommData][hostname]",
    "[vexaCommData][product]",
    "[vexaCommData][agentID]",
    "[vexaCommData][sessionID]",
    "[vexaCommData][result]",
    "[vexaCommData][sensorInfoList][e][0][StatusCode]",
    "[vexaCommData][infoSpec]",
    "[vexaCommData][infoSpec][SenHub]",
    "[vexaCommData][data]",
    "[vexaCommData][data][SenHub]",
    "[SenHub][Info][e]",
    "[SenHub][SenData][e]",
    "[SenHub][Net][e][0][v]",
    "[SenHub][Net][e][2][sv]",
};

enum class BufferKind { Sized, Null };

struct Read {
    std::string path;
    BufferKind kind = BufferKind::Sized;
    long size = kDriverBuffer;
};

Read ParseRead(std::string_view line) {
    Read r;
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos && sp > 0) {
        const std::string_view word = line.substr(0, sp);
        long size = 0;
        if (word == "~") {
            r.kind = BufferKind::Null;
            line.remove_prefix(sp + 1);
        } else if (snfuzz::ParseSize(word, kMaxBuffer, size)) {
            r.size = size;
            line.remove_prefix(sp + 1);
        }
    }
    r.path.assign(line);
    return r;
}

// One read: JSON_Get into a buffer of exactly the chosen size, checked against
// the whole text of the same value.
void CheckRead(JSONode doc, const Read &r) {
    const std::string whole = JSON_GetText(doc, r.path.c_str());
    if (r.kind == BufferKind::Null) {
        const int rc = JSON_Get(doc, r.path.c_str(), nullptr, kDriverBuffer);
        Require(rc == 0 || whole == kNoValue, "no value for JSON_Get, a value for JSON_GetText", r.path);
        return;
    }
    const std::size_t cap = r.size > 0 ? static_cast<std::size_t>(r.size) : 0;
    std::unique_ptr<char[]> buf(new char[cap]);
    std::memset(buf.get(), 'x', cap);
    const int rc = JSON_Get(doc, r.path.c_str(), buf.get(), static_cast<int>(r.size));
    Require(rc == 0 || rc == -1, "JSON_Get result");
    if (rc == -1) {
        Require(whole == kNoValue, "no value for JSON_Get, a value for JSON_GetText", r.path);
    }
    if (cap == 0) {
        return; // nothing may have been written; ASan watches the empty buffer
    }
    // The value's text cut to cap - 1 bytes, then the terminator.
    const std::string_view expected = rc == 0 ? std::string_view(whole) : kNoValue;
    const std::size_t n = expected.size() < cap - 1 ? expected.size() : cap - 1;
    Require(std::memcmp(buf.get(), expected.data(), n) == 0 && buf[n] == '\0',
            "JSON_Get text is not the cut whole text", r.path);
}

// The whole text of a document that is an object or an array parses back to
// the same text: the driver stores a hub's document as text and parses it
// again. (A string document prints as its decoded text, which is no JSON.)
void CheckRoundTrip(JSONode doc) {
    const std::string text = JSON_GetText(doc, "");
    // A string's printed text is its decoded characters, always shorter than
    // its JSON text with the quotes: only objects and arrays print whole.
    if (text.size() != JSON_TextLength(doc) || (text.front() != '{' && text.front() != '[')) {
        return;
    }
    JSONode again = JSON_Parser(text.c_str());
    Require(again != nullptr, "the printed text of a document does not parse", text);
    Require(JSON_GetText(again, "") == text, "the printed text of a document changes when parsed again",
            text);
    JSON_Destory(&again);
}

// A compact copy reads exactly as the parsed document at every path, and so
// do compact copies of its parts, taken from either form.
void CheckCompact(JSONode doc, const std::vector<Read> &reads) {
    JSONode compact = JSON_Compact(doc, "");
    Require(compact != nullptr, "a document has no compact copy");
    Require(JSON_TextLength(compact) == JSON_TextLength(doc), "the compact copy's length differs");
    for (const Read &r : reads) {
        const char *path = r.path.c_str();
        Require(JSON_GetText(compact, path) == JSON_GetText(doc, path), "the compact copy reads otherwise",
                path);
        Require(JSON_Get(compact, path, nullptr, 0) == JSON_Get(doc, path, nullptr, 0),
                "the compact copy finds otherwise", path);
        JSONode fromTree = JSON_Compact(doc, path);
        JSONode fromCompact = JSON_Compact(compact, path);
        Require((fromTree == nullptr) == (fromCompact == nullptr), "a part is compact from one form only",
                path);
        Require(JSON_GetText(fromTree, "") == JSON_GetText(fromCompact, ""), "compact parts differ", path);
        JSON_Destory(&fromTree);
        JSON_Destory(&fromCompact);
    }
    JSON_Destory(&compact);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::vector<Read> reads;
    if (const std::size_t blank = input.find("\n\n"); blank != std::string_view::npos) {
        std::string_view header = input.substr(0, blank);
        input.remove_prefix(blank + 2);
        while (!header.empty() && reads.size() < kMaxReads) {
            reads.push_back(ParseRead(snfuzz::TakeLine(header)));
        }
    }
    for (const char *path : kDriverPaths) {
        Read r;
        r.path = path;
        reads.push_back(r);
    }

    // The text as a C string with nothing after its terminator (an embedded
    // zero byte ends it early, as it would for the driver).
    const snfuzz::ExactText text(input);
    JSONode doc = JSON_Parser(text.get());
    for (const Read &r : reads) {
        CheckRead(doc, r); // a missing document reads as no value everywhere
    }
    if (doc != nullptr) {
        CheckRoundTrip(doc);
        CheckCompact(doc, reads);
    }
    JSON_Destory(&doc);
    Require(doc == nullptr, "JSON_Destory left the handle set");
    JSON_Destory(&doc);
    return 0;
}
