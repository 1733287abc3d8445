#pragma once

// A tool broker on one loop over a real audit store in a temporary SQLite file, with the helpers its tests share:
// descriptors, manifests, calls whose outcome is read back as a value or an error, and the spans and audit rows of one
// correlation id as short texts.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloStore/AuditStore.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "mirvalo_agentd/tools/ToolBroker.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo::testsupport {

inline JSONValue json(const std::string& text)
{
    return MirvaloJSON::decode(text);
}

inline std::string text(const JSONValue& value)
{
    return MirvaloJSON::encode(value);
}

inline ToolDescriptor descriptor(std::string name, SchemaNode schema = {})
{
    std::string description = "herramienta " + name;
    return ToolDescriptor{std::move(name), std::move(description), std::move(schema)};
}

inline ServiceManifest manifest(std::string id, std::vector<ToolDescriptor> tools, std::vector<std::string> access)
{
    ServiceManifest made;
    made.id = std::move(id);
    made.version = "1.0.0";
    made.tools = std::move(tools);
    made.toolAccess = std::move(access);
    return made;
}

// What a call gave: its value, or the JSON-RPC error it failed with.
struct CallOutcome {
    std::optional<JSONValue> value;
    std::optional<JSONRPCError> error;

    // The value as text, or "<code> <message>" of the error.
    std::string summary() const
    {
        if (value) return text(*value);
        return std::to_string(error->code()) + " " + error->message();
    }
};

// Every invocation it is handed, answered with {"owner", "tool", "args" (when given), "correlationId"}.
class RecordingInvoker {
public:
    ToolBroker::Invoker invoker()
    {
        return [this](ToolBroker::Invocation invocation) {
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(invocation);
            }
            return answer(echo(invocation));
        };
    }

    static Awaitable<JSONValue> answer(JSONValue value) { co_return value; }

    static JSONValue echo(const ToolBroker::Invocation& invocation)
    {
        JSONValue::Object answer{{"owner", JSONValue(invocation.owner)}, {"tool", JSONValue(invocation.tool)},
            {"correlationId", JSONValue(invocation.correlationId)}};
        if (invocation.args) answer["args"] = *invocation.args;
        return JSONValue(std::move(answer));
    }

    std::vector<ToolBroker::Invocation> seen() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ToolBroker::Invocation> seen_;
};

class BrokerFixture : public ::testing::Test {
protected:
    ~BrokerFixture() override { loop.stop(); }

    template <class T>
    T run(Awaitable<T> operation)
    {
        return loop.runToCompletion(std::move(operation));
    }

    CallOutcome call(const std::string& caller, const std::string& origin, const std::string& tool,
        std::optional<JSONValue> args = std::nullopt, std::optional<std::string> correlationId = std::nullopt)
    {
        CallOutcome outcome;
        try {
            outcome.value = run(broker->call(caller, origin, tool, std::move(args), std::move(correlationId)));
        } catch (const JSONRPCError& error) {
            outcome.error = error;
        }
        return outcome;
    }

    // The spans of a correlation id as "<caller> <tool> <outcome>".
    std::vector<std::string> spans(const std::string& correlationId)
    {
        std::vector<std::string> lines;
        for (const JSONValue& span : run(broker->trace(correlationId))) {
            lines.push_back(*span.find("caller")->stringValue() + " " + *span.find("tool")->stringValue() + " "
                            + *span.find("outcome")->stringValue());
        }
        return lines;
    }

    // The audit rows of a correlation id as "<caller> <tool> <origin> <outcome>".
    std::vector<std::string> rows(const std::string& correlationId)
    {
        std::vector<std::string> lines;
        for (const AuditStore::Entry& entry : audit->entries(correlationId)) {
            lines.push_back(entry.caller + " " + entry.tool + " " + entry.origin + " " + entry.outcome);
        }
        return lines;
    }

    std::vector<std::string> listed(const std::string& caller, bool privileged)
    {
        std::vector<std::string> names;
        for (const JSONValue& tool : run(broker->list(caller, privileged))) {
            names.push_back(*tool.find("qualified")->stringValue());
        }
        return names;
    }

    EventLoop loop{1};
    TemporaryFolder folder{"tools"};
    Logger logger{"net.kelvandor.mirvalo.agentd", "mirvalo_agentd"};
    std::shared_ptr<SQLiteDatabase> database = std::make_shared<SQLiteDatabase>(folder.file("audit.sqlite"));
    std::shared_ptr<AuditStore> audit = std::make_shared<AuditStore>(database);
    std::shared_ptr<ToolBroker> broker = ToolBroker::make(loop.executor(), audit, logger, folder / "run/payloads");
    RecordingInvoker recorder;
};

} // namespace mirvalo::testsupport
