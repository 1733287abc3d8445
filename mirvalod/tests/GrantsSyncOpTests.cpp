#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirvalod/DaemonOpError.h"
#include "mirvalod/GrantsSyncOp.h"
#include "mirvalod/tests/DaemonCoreFixture.h"
#include "tests/support/FileSizeLimit.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
using Table = GrantsStore::Table;

namespace {

JSONValue services(int count)
{
    JSONValue::Object result;
    result.emplace("services", count);
    JSONValue::Object answer;
    answer.emplace("ok", true);
    answer.emplace("result", std::move(result));
    return answer;
}

// The names in the folder that a write may have left behind.
std::vector<std::string> temporaryFilesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp") != std::string::npos) names.push_back(name);
    }
    return names;
}

class GrantsSyncTest : public DaemonCoreFixture {
public:
    DaemonCore core{std::nullopt, audit, grants};
    std::filesystem::path file = folder / "grants.json";

    JSONValue sync(const std::string& grantsObject)
    {
        return answer(core, R"({"op":"daemon.grants.sync","args":{"grants":)" + grantsObject + "}}");
    }
};

} // namespace

// The first sync on a machine makes the file: compact, no line end, the process's default
// creation mode, nothing left beside it.
TEST_F(GrantsSyncTest, FirstSyncCreatesTheCompactFile)
{
    EXPECT_FALSE(grants->isGranted("fs.readProtectedPath", "web"));
    const mode_t mask = ::umask(027);
    const JSONValue reply = sync("{}");
    ::umask(mask);
    EXPECT_EQ(reply, services(0)) << MirvaloJSON::encode(reply);
    EXPECT_EQ(readFile(file), R"({"grants":{}})");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(temporaryFilesIn(folder.path()), std::vector<std::string>{});
    EXPECT_EQ(rows().back().outcome, "ok");
}

// A sync replaces the whole table as delivered: strings kept in order with their duplicates,
// other elements dropped; a value that is not an array refuses the sync before anything is
// written; a service left out loses its grants; empty lists count.
TEST_F(GrantsSyncTest, SyncReplacesTheWholeTableOrNothing)
{
    EXPECT_EQ(sync(R"({"web":["fs.readProtectedPath","fs.readProtectedPath",7]})"), services(1));
    const std::string written = readFile(file);
    EXPECT_EQ(written, R"({"grants":{"web":["fs.readProtectedPath","fs.readProtectedPath"]}})");
    EXPECT_TRUE(grants->isGranted("fs.readProtectedPath", "web"));
    EXPECT_EQ(grants->snapshot(), (Table{{"web", {"fs.readProtectedPath"}}}));

    EXPECT_EQ(sync(R"({"cli":["fs.readProtectedPath"],"web":"fs.readProtectedPath"})"),
              failure("opFailed", "daemon.grants.sync falló: concesiones de web: se esperaba array de strings"));
    EXPECT_EQ(readFile(file), written);
    EXPECT_EQ(grants->snapshot(), (Table{{"web", {"fs.readProtectedPath"}}}));
    EXPECT_FALSE(grants->isGranted("fs.readProtectedPath", "cli"));
    EXPECT_EQ(rows().back().outcome, "error");

    EXPECT_EQ(sync(R"({"cli":[],"other":[null,true,1.5,{},["fs.readProtectedPath"]]})"), services(2));
    EXPECT_EQ(readFile(file), R"({"grants":{"cli":[],"other":[]}})");
    EXPECT_FALSE(grants->isGranted("fs.readProtectedPath", "web"));
    EXPECT_EQ(grants->snapshot(), (Table{{"cli", {}}, {"other", {}}}));
}

// The schema in front of the operation already asks for an object; the operation does not rely on it.
TEST_F(GrantsSyncTest, OperationRefusesGrantsThatAreNotAnObject)
{
    const GrantsSyncOp op(grants);
    for (const char* args : {R"({})", R"({"grants":["web"]})", R"({"grants":null})"}) {
        SCOPED_TRACE(args);
        JSONValue::Object object = *MirvaloJSON::decode(args).objectValue();
        try {
            run(op.execute(std::move(object), DaemonOpContext{{}, DaemonPeerVerdict::unverified("r")}));
            ADD_FAILURE() << "sin fallo";
        } catch (const DaemonOpError& error) {
            EXPECT_STREQ(error.what(), "grants no es objeto");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

// The grant decides whether the read runs, and a daemon started again on the same file keeps it.
TEST_F(GrantsSyncTest, GrantAllowsTheReadAlsoAfterARestart)
{
    writeFile(folder / "secret.txt", "s3cr3t");
    const std::string read = R"({"op":"fs.readProtectedPath","args":{"path":)" +
                             MirvaloJSON::encode(JSONValue(folder.file("secret.txt"))) + R"(},"serviceId":"web"})";
    EXPECT_EQ(answer(core, read), failure("notGranted", "sin concesión para fs.readProtectedPath (servicio: web)"));

    ASSERT_EQ(sync(R"({"web":["fs.readProtectedPath"]})"), services(1));
    const JSONValue granted = answer(core, read);
    EXPECT_EQ(*granted.find("result")->find("contentsBase64"), JSONValue("czNjcjN0")) << MirvaloJSON::encode(granted);

    const DaemonCore restarted(std::nullopt, audit, std::make_shared<GrantsStore>(file));
    EXPECT_EQ(answer(restarted, read), granted);
}

// A write that fails, here on the process's file-size limit, leaves the previous file and table
// in force and no temporary file.
TEST_F(GrantsSyncTest, FailedWriteLeavesFileAndTableAsTheyWere)
{
    ASSERT_EQ(sync(R"({"web":["fs.readProtectedPath"]})"), services(1));
    const std::string written = readFile(file);

    constexpr rlim_t limit = 256 * 1024;
    std::string large = R"({"web":[)";
    for (int i = 0; i < 20000; ++i) large += (i ? ",\"" : "\"") + std::string("op.number.") + std::to_string(i) + "\"";
    large += "]}";
    ASSERT_GT(large.size(), limit);
    JSONValue reply;
    {
        const testsupport::FileSizeLimit limited(limit);
        reply = sync(large);
    }
    ASSERT_EQ(reply.find("ok")->boolValue(), false) << MirvaloJSON::encode(reply);
    EXPECT_EQ(*reply.find("error")->find("code"), JSONValue("opFailed"));
    EXPECT_TRUE(reply.find("error")->find("message")->stringValue()->starts_with(
        "daemon.grants.sync falló: no se pudo escribir"))
        << MirvaloJSON::encode(reply);
    EXPECT_EQ(readFile(file), written);
    EXPECT_EQ(grants->snapshot(), (Table{{"web", {"fs.readProtectedPath"}}}));
    EXPECT_FALSE(grants->isGranted("op.number.0", "web"));
    EXPECT_EQ(temporaryFilesIn(folder.path()), std::vector<std::string>{});
    EXPECT_EQ(rows().back().outcome, "error");
}
