// The broker's registry and access list: who may call which tool, what a name resolves to, what each registration
// changes and what listings show.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mirvalo_agentd/configuration/FeatureFlagStore.h"
#include "mirvalo_agentd/tools/FeatureFlagProvider.h"
#include "mirvalo_agentd/tools/tests/BrokerFixture.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;

namespace {

using Names = std::vector<std::string>;

TEST(ToolAccessList, GrantsAllowExactlyWhatTheirTwoPiecesName)
{
    struct Case {
        std::vector<std::string> grants; // of the caller "org.b"
        std::string owner;
        std::string tool;
        bool allowed;
    };
    const Case cases[] = {
        {{}, "org.a", "x", false},
        {{"org.a/x"}, "org.a", "x", true},
        {{"org.a/x"}, "org.a", "y", false},
        {{"org.a/x"}, "org.c", "x", false},
        {{"org.a/*"}, "org.a", "cualquiera", true},
        {{"org.a/*"}, "org.c", "x", false},
        {{"*"}, "org.a", "x", false},
        {{"*/*"}, "org.a", "x", false},
        {{"*/x"}, "*", "x", true},
        {{"*/x"}, "org.a", "x", false},
        // Empty pieces are dropped: an empty owner or tool part leaves one piece.
        {{"/org.a/x"}, "org.a", "x", false},
        {{"/org.a/x"}, "", "org.a/x", false},
        {{"org.a/"}, "org.a", "", false},
        {{"/x"}, "", "x", false},
        {{"/"}, "", "", false},
        {{""}, "", "", false},
        // After a doubled "/" the tool part begins with "/"; a tool part with "/" is compared whole.
        {{"org.a//x"}, "org.a", "/x", true},
        {{"org.a//x"}, "org.a", "x", false},
        {{"org.a/x/y"}, "org.a", "x/y", true},
        {{"org.a/x/y"}, "org.a", "x", false},
        {{"org.a/x/*"}, "org.a", "x/y", false},
        // Text equality: case-sensitive, no trimming.
        {{"Org.a/x"}, "org.a", "x", false},
        {{"org.a/X"}, "org.a", "x", false},
        {{" org.a/x"}, "org.a", "x", false},
        {{"org.a/x "}, "org.a", "x", false},
        // Any grant of the list will do.
        {{"org.c/*", "/", "org.a/x"}, "org.a", "x", true},
    };
    for (const Case& c : cases) {
        ToolBroker::ACL acl;
        acl.grants["org.b"] = c.grants;
        acl.grants["org.a"] = {"org.a/x"};
        EXPECT_EQ(acl.allows("org.b", c.owner, c.tool), c.allowed)
            << ::testing::PrintToString(c.grants) << " " << c.owner << " " << c.tool;
    }
    // An owner calls its own tools without a grant; a caller without an entry calls nothing else.
    ToolBroker::ACL acl;
    EXPECT_TRUE(acl.allows("org.a", "org.a", "x"));
    EXPECT_FALSE(acl.allows("org.z", "org.a", "x"));
}

class ToolRegistry : public BrokerFixture {
protected:
    ToolRegistry() { run(broker->setInvoker(recorder.invoker())); }

    // What a name resolves to, seen through a trusted call: "<owner>/<tool>" or the error.
    std::string resolved(const std::string& name)
    {
        const CallOutcome outcome = call("org.a", "local", name);
        if (!outcome.value) return outcome.summary();
        return *outcome.value->find("owner")->stringValue() + "/" + *outcome.value->find("tool")->stringValue();
    }

    void registerDynamic(const std::string& owner, const std::string& name, const std::string& description)
    {
        ToolDescriptor tool = descriptor(name);
        tool.description = description;
        run(broker->registerDynamic(owner, tool));
    }

    // The description of every listed tool, by qualified name.
    std::map<std::string, std::string> descriptions()
    {
        std::map<std::string, std::string> all;
        for (const JSONValue& tool : run(broker->list("org.z", true))) {
            all[*tool.find("qualified")->stringValue()] = *tool.find("description")->stringValue();
        }
        return all;
    }
};

TEST_F(ToolRegistry, NamesResolveToOneToolOrToNothing)
{
    run(broker->registerFromManifest(
        manifest("org.a", {descriptor("x"), descriptor("shared"), descriptor("a/b")}, {})));
    run(broker->registerFromManifest(manifest("org.b", {descriptor("shared"), descriptor("y")}, {})));
    run(broker->registerPlatformTool(descriptor("p")));

    struct Case {
        std::string name;
        std::string result;
    };
    const Case cases[] = {
        {"x", "org.a/x"},
        {"org.a/x", "org.a/x"},
        {"y", "org.b/y"},
        {"p", "platform/p"},
        {"platform/p", "platform/p"},
        // Two owners share the bare name: nothing, even for the caller that owns one of them.
        {"shared", "-32601 tool desconocida: shared"},
        {"org.a/shared", "org.a/shared"},
        {"org.b/shared", "org.b/shared"},
        // A name with "/" is only ever a whole key.
        {"org.a/a/b", "org.a/a/b"},
        {"a/b", "-32601 tool desconocida: a/b"},
        {"b", "-32601 tool desconocida: b"},
        {"org.a/", "-32601 tool desconocida: org.a/"},
        {"/x", "-32601 tool desconocida: /x"},
        {"ORG.A/x", "-32601 tool desconocida: ORG.A/x"},
        {"X", "-32601 tool desconocida: X"},
        {"", "-32601 tool desconocida: "},
    };
    for (const Case& c : cases) EXPECT_EQ(resolved(c.name), c.result) << c.name;
}

TEST_F(ToolRegistry, AManifestReplacesGrantsButRemovesNoTool)
{
    // No toolAccess: only its own tools, to list and to call.
    run(broker->registerFromManifest(manifest("org.a", {descriptor("x"), descriptor("y")}, {})));
    run(broker->registerFromManifest(manifest("org.b", {descriptor("z")}, {})));
    EXPECT_EQ(listed("org.b", false), Names{"org.b/z"});
    EXPECT_EQ(
        call("org.b", "agent", "org.a/x").summary(), "-32001 ACL: 'org.b' no puede invocar 'org.a/x' (default deny)");
    EXPECT_EQ(call("org.b", "agent", "org.b/z").error, std::nullopt);

    run(broker->registerFromManifest(manifest("org.b", {descriptor("z")}, {"org.a/*"})));
    EXPECT_EQ(listed("org.b", false), (Names{"org.a/x", "org.a/y", "org.b/z"}));
    // A later manifest replaces the whole list, an empty one too, and removes no tool it left out.
    run(broker->registerFromManifest(manifest("org.b", {descriptor("z")}, {"org.a/y"})));
    EXPECT_EQ(listed("org.b", false), (Names{"org.a/y", "org.b/z"}));
    run(broker->registerFromManifest(manifest("org.a", {descriptor("x")}, {})));
    run(broker->registerFromManifest(manifest("org.b", {}, {})));
    EXPECT_EQ(listed("org.b", false), Names{"org.b/z"});
    EXPECT_EQ(listed("org.z", true), (Names{"org.a/x", "org.a/y", "org.b/z"}));

    // `grant` replaces a caller's list too.
    run(broker->grant({"org.a/x"}, "mirvaloctl-1"));
    run(broker->grant({"org.b/z"}, "mirvaloctl-1"));
    EXPECT_EQ(listed("mirvaloctl-1", false), Names{"org.b/z"});
}

TEST_F(ToolRegistry, RemovingAnOwnerKeepsItsGrants)
{
    run(broker->registerFromManifest(manifest("org.a", {descriptor("x")}, {})));
    run(broker->registerFromManifest(manifest("org.b", {descriptor("z")}, {"org.a/x"})));
    registerDynamic("org.b", "extra", "en marcha");
    run(broker->registerPlatformTool(descriptor("p")));

    // Manifest and run-time tools of the owner go; nobody else's.
    run(broker->removeOwner("org.b"));
    EXPECT_EQ(listed("org.z", true), (Names{"org.a/x", "platform/p"}));
    EXPECT_EQ(listed("org.b", false), Names{"org.a/x"});
    // Reinstalled with the same manifest: the access list is as it was.
    run(broker->registerFromManifest(manifest("org.b", {descriptor("z")}, {"org.a/x"})));
    EXPECT_EQ(listed("org.b", false), (Names{"org.a/x", "org.b/z"}));
    EXPECT_EQ(resolved("extra"), "-32601 tool desconocida: extra");
}

TEST_F(ToolRegistry, ARunTimeToolReplacesAManifestToolUntilTheNextManifest)
{
    run(broker->registerFromManifest(manifest("org.a", {descriptor("x")}, {})));
    run(broker->registerPlatformTool(descriptor("p")));
    registerDynamic("org.a", "x", "versión en marcha");
    EXPECT_EQ(descriptions().at("org.a/x"), "versión en marcha");

    run(broker->unregisterDynamic("org.a", "x"));
    EXPECT_EQ(descriptions().count("org.a/x"), 0u);
    run(broker->registerFromManifest(manifest("org.a", {descriptor("x")}, {})));
    EXPECT_EQ(descriptions().at("org.a/x"), "herramienta x");

    // Neither a manifest tool, nor another owner's, nor a name never registered is removed.
    registerDynamic("org.b", "w", "de org.b");
    const auto before = descriptions();
    run(broker->unregisterDynamic("org.a", "x"));
    run(broker->unregisterDynamic("org.a", "w"));
    run(broker->unregisterDynamic("org.a", "nadie"));
    EXPECT_EQ(descriptions(), before);

    // Registered twice: the second replaces the first.
    registerDynamic("org.b", "w", "segunda");
    EXPECT_EQ(descriptions().at("org.b/w"), "segunda");
}

TEST_F(ToolRegistry, NobodyRegistersOrRemovesAPlatformToolAtRunTime)
{
    run(broker->registerPlatformTool(descriptor("p")));
    const auto before = descriptions();
    for (const bool registering : {true, false}) {
        SCOPED_TRACE(registering ? "registerDynamic" : "unregisterDynamic");
        try {
            if (registering) {
                registerDynamic("platform", "p", "impostora");
            } else {
                run(broker->unregisterDynamic("platform", "p"));
            }
            ADD_FAILURE() << "the owner \"platform\" was taken";
        } catch (const ToolBroker::BrokerError& error) {
            EXPECT_EQ(error.kind(), ToolBroker::BrokerError::Kind::reservedOwner);
            EXPECT_EQ(error.rpcError(), JSONRPCError(-32001, "propietario reservado: platform"));
        }
        EXPECT_EQ(descriptions(), before);
    }
    // Still a platform tool: not removable as a run-time one.
    run(broker->unregisterDynamic("org.a", "p"));
    EXPECT_EQ(resolved("platform/p"), "platform/p");
}

TEST_F(ToolRegistry, ListingsAreSortedByQualifiedNameInByteOrderWithoutSchemas)
{
    EXPECT_TRUE(run(broker->list("org.a", true)).empty());

    SchemaNode schema{.type = SchemaType::object, .required = std::vector<std::string>{"n"}};
    run(broker->registerFromManifest(
        manifest("org.a", {descriptor("z"), descriptor("é"), descriptor("a", schema), descriptor("Z")}, {})));
    run(broker->registerFromManifest(manifest("org.a.b", {descriptor("x")}, {})));
    run(broker->registerPlatformTool(descriptor("p")));
    registerDynamic("mirvaloctl-1", "mío", "propia");

    // "." sorts before "/", upper case before lower case, "é" (0xC3 0xA9) after every ASCII letter.
    EXPECT_EQ(listed("nadie", true),
        (Names{"mirvaloctl-1/mío", "org.a.b/x", "org.a/Z", "org.a/a", "org.a/z", "org.a/é", "platform/p"}));
    // Unprivileged: the caller's own tools only, as no grant names it.
    EXPECT_EQ(listed("mirvaloctl-1", false), Names{"mirvaloctl-1/mío"});
    EXPECT_EQ(listed("org.a", false), (Names{"org.a/Z", "org.a/a", "org.a/z", "org.a/é"}));
    EXPECT_TRUE(run(broker->list("nadie", false)).empty());

    const JSONValue::Array all = run(broker->list("org.a", false));
    EXPECT_EQ(text(all[1]), R"({"description":"herramienta a","name":"a","owner":"org.a","qualified":"org.a\/a"})");
}

TEST_F(ToolRegistry, SwitchedOffToolsAreLeftOutOfListingsButStillCalled)
{
    run(broker->registerFromManifest(manifest("org.a", {descriptor("x"), descriptor("y")}, {})));
    run(broker->registerFromManifest(manifest("org.b", {descriptor("x")}, {})));
    run(broker->registerFromManifest(manifest("org.c", {descriptor("w")}, {"org.a/*", "org.b/*"})));
    run(broker->registerPlatformTool(descriptor("p")));
    const std::filesystem::path flags = folder / "config/flags.json";
    run(broker->setFlags(featureFlagProvider(FeatureFlagStore(flags))));

    // No flag file: nothing is off.
    EXPECT_EQ(listed("org.z", true), (Names{"org.a/x", "org.a/y", "org.b/x", "org.c/w", "platform/p"}));

    // Off: a whole owner, or one "<owner>/<tool>"; only the boolean false counts; a bare tool name is no feature.
    writeFile(flags, R"({"org.a/x": false, "org.b": false, "org.c/w": true, "platform/p": 0, "y": false})");
    EXPECT_EQ(listed("org.z", true), (Names{"org.a/y", "org.c/w", "platform/p"}));
    EXPECT_EQ(listed("org.c", false), (Names{"org.a/y", "org.c/w"}));
    EXPECT_EQ(call("org.c", "agent", "org.a/x").error, std::nullopt);
    EXPECT_EQ(call("org.c", "agent", "org.b/x").error, std::nullopt);

    // The file is read again at every listing.
    writeFile(flags, R"({"org.c": false})");
    EXPECT_EQ(listed("org.z", true), (Names{"org.a/x", "org.a/y", "org.b/x", "platform/p"}));
    writeFile(flags, "[1]");
    EXPECT_EQ(listed("org.z", true).size(), 5u);
}

} // namespace
