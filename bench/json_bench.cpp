// Cost of handling one sensor-data message: parse it, then read what message
// processing and the data report read from it.
#include <benchmark/benchmark.h>

#include <string>

#include "KesJSON.h"

namespace {

// Adjacent raw literals join into one JSON text with no line breaks, and the \" pairs in Label
// reach the parser as escapes. The paths read below depend on this layout, so reordering the items
// changes what the benchmarks measure.
const char *const kDataMessage =
    R"({"vexaCommData":{"commCmd":2055,"agentID":"00170a1b2c3d4e5f","handlerName":"SenHub",)"
    R"("sendTS":1690000000,"data":{"SenHub":{"SenData":{"e":[)"
    R"({"n":"Temperature","u":"Cel","v":25.50,"min":-40,"max":85,"asm":"r"},)"
    R"({"n":"Humidity","u":"%","v":48.2,"min":0,"max":100,"asm":"r"},)"
    R"({"n":"Door","bv":false,"asm":"rw"},{"n":"Label","sv":"north/wing \"B\"","asm":"rw"}],)"
    R"("bn":"SenData"},"Net":{"e":[{"n":"Health","v":100,"asm":"r"},{"n":"Neighbor","sv":"",)"
    R"("asm":"r"},{"n":"sw","sv":"1.0.3","asm":"r"}],"bn":"Net"},"Info":{"e":[{"n":"Name",)"
    R"("sv":"hub-1","asm":"rw"},{"n":"reset","bv":0,"asm":"rw"}],"bn":"Info"}}}}})";

void BM_ParseDataMessage(benchmark::State &state) {
    for (auto _ : state) {
        JSONode doc = JSON_Parser(kDataMessage);
        benchmark::DoNotOptimize(doc);
        // Releasing the tree inside the loop keeps memory flat over many iterations, so the timing
        // covers parse and release together.
        JSON_Destory(&doc);
    }
    // Runs after the timed loop, so building the string to get the length costs the result
    // nothing.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::string(kDataMessage).size()));
}
BENCHMARK(BM_ParseDataMessage);

// Parse plus the reads of one message: the shape checks, the hub key, the whole
// data object, and the report's items.
void BM_ParseAndReadDataMessage(benchmark::State &state) {
    char buf[1024];
    for (auto _ : state) {
        JSONode doc = JSON_Parser(kDataMessage);
        // The message has SenHub but no IoTGW under data, so this times a lookup of an absent key.
        JSON_Get(doc, "[vexaCommData][data][IoTGW]", buf, sizeof(buf));
        JSON_Get(doc, "[vexaCommData][data][SenHub]", buf, sizeof(buf));
        JSON_Get(doc, "[vexaCommData][agentID]", buf, sizeof(buf));
        std::string data = JSON_GetText(doc, "[vexaCommData][data]");
        benchmark::DoNotOptimize(data);
        // Parses the extracted text again, so each iteration builds two trees and must release
        // both.
        JSONode kept = JSON_Parser(data.c_str());
        JSON_Get(kept, "[SenHub][SenData][e]", buf, sizeof(buf));
        JSON_Get(kept, "[SenHub][Net][e][0][v]", buf, sizeof(buf));
        benchmark::DoNotOptimize(buf);
        JSON_Destory(&kept);
        JSON_Destory(&doc);
    }
}
BENCHMARK(BM_ParseAndReadDataMessage);

void BM_GetNestedValue(benchmark::State &state) {
    // Parsed once outside the loop, so only the path lookup is timed.
    JSONode doc = JSON_Parser(kDataMessage);
    char buf[1024];
    for (auto _ : state) {
        // Counting from 0, entry 3 is Label, after Temperature, Humidity and Door; its value
        // contains escaped quotes.
        JSON_Get(doc, "[vexaCommData][data][SenHub][SenData][e][3][sv]", buf, sizeof(buf));
        benchmark::DoNotOptimize(buf);
    }
    JSON_Destory(&doc);
}
BENCHMARK(BM_GetNestedValue);

} // namespace

BENCHMARK_MAIN();
