// Decoding and encoding a small JSON-RPC request and a 1 MB document. The goal for the
// document: decoding into JSONValue within 1.3x Boost.JSON's own parse of the same bytes
// (boostParseMegabyte, same run).
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"

using namespace mirvalo;

namespace {

// 240 bytes, the size of a typical bus request.
const std::string smallRequest =
    R"({"jsonrpc":"2.0","id":4711,"method":"tool.call","params":{"tool":"org.demo.clock/now",)"
    R"("arguments":{"timezone":"Europe/Madrid","format":"iso8601","precision":3},)"
    R"("correlationId":"c0a8-0001-7f3e","caller":"org.demo.ui","deadlineMs":30000}})";

// About 1 MB of what services report: objects whose keys come in no particular order, arrays,
// short and long strings with escapes and non-ASCII text, integers (some beyond 2^53) and
// doubles.
std::string megabyteDocument()
{
    std::string text = "{\"services\":[";
    for (int i = 0; text.size() < 1024 * 1024; ++i) {
        if (i) text += ',';
        const std::string n = std::to_string(i);
        text += R"({"id":"org.demo.service)" + n + R"(","state":"running","pid":)" + std::to_string(10000 + i)
              + R"(,"restarts":)" + std::to_string(i % 7) + R"(,"uptime":)" + std::to_string(i) + R"(.25)"
              + R"(,"load":[0.125,)" + std::to_string(i % 100) + R"(.5,1e-3],"epoch":)"
              + std::to_string(9007199254740993LL + i) + R"(,"tags":["a","b","ñandú","\u00e9t\u00e9"],)"
              + R"("note":"línea 1\nlínea \"2\"\tcon \/ y \\ y 日本",)"
              + R"("healthy":true,"owner":null,"limits":{"memory":536870912,"cpu":0.5,"files":1024}})";
    }
    return text + "]}";
}

const std::string megabyte = megabyteDocument();

void decodeSmallRequest(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(MirvaloJSON::decode(smallRequest));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(smallRequest.size()));
}

// The bus's decode of a frame: straight from the bytes to the message.
void decodeBusMessage(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(JSONRPCMessage::decode(smallRequest));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(smallRequest.size()));
}

// The same message through a Boost.JSON tree in a stack arena, then converted: how the bus
// decoded a frame before, kept for scale.
void decodeBusMessageThroughTree(benchmark::State& state)
{
    for (auto _ : state) {
        unsigned char buffer[4096];
        boost::json::monotonic_resource arena(buffer, sizeof buffer);
        benchmark::DoNotOptimize(JSONRPCMessage::decode(MirvaloJSON::parse(smallRequest, &arena)));
    }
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
    for (auto _ : state) benchmark::DoNotOptimize(MirvaloJSON::decode(megabyte));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(megabyte.size()));
}

void encodeMegabyte(benchmark::State& state)
{
    const JSONValue value = MirvaloJSON::decode(megabyte);
    for (auto _ : state) benchmark::DoNotOptimize(MirvaloJSON::encode(value));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(megabyte.size()));
}

// Boost.JSON's own parser, for scale.
void boostParseMegabyte(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(megabyte));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(megabyte.size()));
}

} // namespace

BENCHMARK(decodeSmallRequest);
BENCHMARK(decodeBusMessage);
BENCHMARK(decodeBusMessageThroughTree);
BENCHMARK(encodeSmallRequest);
BENCHMARK(parseSmallRequestTree);
BENCHMARK(decodeMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(boostParseMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(encodeMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
