// The tray application's work at every "ui.stateChanged" push, on the UI thread: the status
// payload of 100 services decoded into a snapshot and turned into tray sections, against
// parsing the same bytes into a JSONValue (what the bus client has already done by then). The
// goal is that the first takes at most twice as long as the second.
#include <string>

#include <benchmark/benchmark.h>

#include "MirvaloKit/PlatformSnapshot.h"
#include "MirvaloKit/TrayMenuBuilder.h"
#include "MirvaloProtocol/MirvaloJSON.h"

using namespace mirvalo;

namespace {

// Builds one JSON status payload in memory at start-up and times two jobs on it: decoding the text
// into a JSONValue, and turning an already decoded JSONValue into a snapshot and tray sections.
// Both benchmarks read the same constant text and report their speed against its size, so their
// rows compare directly.
constexpr int serviceCount = 100;

// A row as the agent writes it: a five-item tray section and a ten-field configuration schema.
std::string serviceRow(int i)
{
    const std::string id = "net.kelvandor.demo.servicio" + std::to_string(i);
    // Only the id, version, display name and pid vary with i: row 7 gets version 1.4.7 and pid
    // 20007. The ten fields are seven at the top level plus three nested under "updates", which is
    // itself a group and not counted.
    return R"({"id":")" + id + R"(","version":"1.4.)" + std::to_string(i) + R"(","displayName":"Servicio )" +
           std::to_string(i) + R"(","state":"running","pid":)" + std::to_string(20000 + i) +
           R"(,"restarts":1,)"
           R"("tray":{"section":[{"type":"status","bind":"cpu.load"},{"type":"status","bind":"mem.rss"},)"
           R"({"type":"status","bind":"queue"},{"type":"action","title":"Reiniciar caché","tool":"cache.reset",)"
           R"("args":{"hard":false}},{"type":"panel","title":"Ajustes…","panel":"general"}],"ownTrayIcon":false},)"
           R"("configSchema":{"type":"object","properties":{)"
           R"("enabled":{"type":"boolean","description":"Activa el servicio","x-risk":"disruptive","default":true},)"
           R"("interval":{"type":"integer","description":"Segundos entre pasadas","x-risk":"safe","minimum":1,"maximum":3600,"default":60},)"
           R"("ratio":{"type":"number","description":"Fracción de CPU","x-risk":"safe","minimum":0,"maximum":1,"default":0.5},)"
           R"("mode":{"type":"string","description":"Modo","x-risk":"disruptive","enum":["rápido","normal","lento"],"default":"normal"},)"
           R"("label":{"type":"string","description":"Etiqueta","x-risk":"safe","minLength":1,"maxLength":40,"default":"demo"},)"
           R"("endpoint":{"type":"string","description":"URL del servidor","x-risk":"dangerous"},)"
           R"("retries":{"type":"integer","description":"Reintentos","x-risk":"safe","default":3},)"
           R"("updates":{"type":"object","description":"Actualizaciones","properties":{)"
           R"("channel":{"type":"string","description":"Canal","x-risk":"safe","enum":["stable","beta"],"default":"stable"},)"
           R"("auto":{"type":"boolean","description":"Automáticas","x-risk":"safe","default":true},)"
           R"("window":{"type":"string","description":"Ventana de mantenimiento","x-risk":"safe","default":"02:00-04:00"}}}}},)"
           R"("permissions":{"darwin":["tcc:camera","net:outbound"]},"privilegedOps":[]})";
}

std::string statusPayload()
{
    std::string text = R"({"platformVersion":"1.1.0","services":[)";
    for (int i = 0; i < serviceCount; ++i) {
        // The comma goes before each element but the first, since JSON allows none after the last.
        if (i > 0) text += ',';
        text += serviceRow(i);
    }
    text += R"(],"trayValues":{)";
    for (int i = 0; i < serviceCount; ++i) {
        if (i > 0) text += ',';
        // The keys repeat the ids that serviceRow writes, and the inner names repeat its "bind"
        // names, so a change there has to be made here too. The index becomes the decimals of the
        // load: service 7 has 0.7 and service 42 has 0.42.
        text += R"("net.kelvandor.demo.servicio)" + std::to_string(i) + R"(":{"cpu.load":0.)" + std::to_string(i) +
                R"(,"mem.rss":)" + std::to_string(1000000 + i) + R"(,"queue":"vacía"})";
    }
    return text + R"(},"platformConfigSchema":{"type":"object","properties":{"updates":{"type":"object","properties":{)"
                  R"("channel":{"type":"string","enum":["stable","beta"],"x-risk":"safe"}}}}}})";
}

// Built during static initialization, before main runs, so no benchmark's timing includes it.
const std::string payloadText = statusPayload();

void parsePayloadIntoJSONValue(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(MirvaloJSON::decode(payloadText));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payloadText.size()));
}

void decodeSnapshotAndBuildSections(benchmark::State& state)
{
    // Decoded once ahead of the loop, so that the parsing stays out of this benchmark's time.
    const JSONValue payload = MirvaloJSON::decode(payloadText);
    for (auto _ : state) {
        // Made anew in every iteration and destroyed at its end, so freeing the snapshot is timed
        // as well.
        const std::optional<PlatformSnapshot> snapshot = PlatformSnapshot::fromPayload(payload);
        benchmark::DoNotOptimize(TrayMenuBuilder::sections(snapshot->services, snapshot->trayValues));
    }
    // The loop reads the decoded tree, not the text, yet the text's size is used so that
    // throughputs compare: taking twice the parse time shows as half its bytes per second.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payloadText.size()));
}

} // namespace

BENCHMARK(parsePayloadIntoJSONValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(decodeSnapshotAndBuildSections)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
