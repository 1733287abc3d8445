// Decoding and encoding a small JSON-RPC request and a 1 MB document.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "MirvaloProtocol/MirvaloJSON.h"

using namespace mirvalo;

namespace {

// 240 bytes, the size of a typical bus request.
const std::string smallRequest =
    R"({"jsonrpc":"2.0","id":4711,"method":"tool.call","params":{"tool":"org.demo.clock/now",)"
    R"("arguments":{"timezone":"Europe/Madrid","format":"iso8601","precision":3},)"
    R"("correlationId":"c0a8-0001-7f3e","caller":"org.demo.ui","deadlineMs":30000}})";

std::string megabyteDocument()
{
    std::string text = "{\"services\":[";
    for (int i = 0; text.size() < 1024 * 1024; ++i) {
        if (i) text += ',';
        text += R"({"id":"org.demo.service)" + std::to_string(i)
              + R"(","state":"running","pid":)" + std::to_string(10000 + i)
              + R"(,"restarts":2,"uptime":12345.5,"tags":["a","b","ñandú"],"healthy":true,"note":null})";
    }
    return text + "]}";
}

void decodeSmallRequest(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(MirvaloJSON::decode(smallRequest));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(smallRequest.size()));
}

void encodeSmallRequest(benchmark::State& state)
{
    const JSONValue value = MirvaloJSON::decode(smallRequest);
    for (auto _ : state) benchmark::DoNotOptimize(MirvaloJSON::encode(value));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(smallRequest.size()));
}

void parseSmallRequestTree(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(MirvaloJSON::parse(smallRequest));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(smallRequest.size()));
}

void decodeMegabyte(benchmark::State& state)
{
    const std::string text = megabyteDocument();
    for (auto _ : state) benchmark::DoNotOptimize(MirvaloJSON::decode(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void encodeMegabyte(benchmark::State& state)
{
    const JSONValue value = MirvaloJSON::decode(megabyteDocument());
    for (auto _ : state) benchmark::DoNotOptimize(MirvaloJSON::encode(value));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(megabyteDocument().size()));
}

// Boost.JSON's own parser and serializer, for scale.
void boostParseMegabyte(benchmark::State& state)
{
    const std::string text = megabyteDocument();
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

} // namespace

BENCHMARK(decodeSmallRequest);
BENCHMARK(encodeSmallRequest);
BENCHMARK(parseSmallRequestTree);
BENCHMARK(decodeMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(boostParseMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
