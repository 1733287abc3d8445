// The agent's root on a small tmpfs filled to the last block: a configuration change fails with a clear error and
// leaves its files as they were, an audit row that cannot be stored is reported and loses none before it; once
// space is back the same operations succeed. Mounting needs a privilege; without it the test says so and skips.
// The kill switch has no request that reaches it yet, and an install comes with the installer: their rows join
// this test with them.

#include "tests/stress/StressSupport.h"

#include <sys/mount.h>

using namespace mirvalo;
using namespace mirvalo::stress;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A small tmpfs mounted over a folder for the life of the object, the folder's content copied in.
class SmallDisk {
public:
    explicit SmallDisk(fs::path folder) : folder_(std::move(folder))
    {
        const fs::path aside = folder_.string() + ".antes";
        fs::rename(folder_, aside);
        fs::create_directory(folder_);
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700") != 0) {
            refusal_ = std::strerror(errno);
            fs::remove(folder_);
            fs::rename(aside, folder_);
            return;
        }
        fs::copy(aside, folder_, fs::copy_options::recursive);
        fs::remove_all(aside);
    }
    ~SmallDisk()
    {
        if (!refusal_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Why the mount was refused; none when it is in place.
    const std::optional<std::string>& refusal() const { return refusal_; }

    // Fills the disk to its last block with one file.
    void fill()
    {
        FileDescriptor filler(::open((folder_ / "relleno").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(filler);
        const std::string block(64 * 1024, 'x');
        for (std::size_t size = block.size(); size > 0;) {
            if (::write(filler.get(), block.data(), size) < 0) {
                ASSERT_EQ(errno, ENOSPC);
                size /= 2; // down to the last bytes of the last block
            }
        }
    }

    void free() { fs::remove(folder_ / "relleno"); }

private:
    fs::path folder_;
    std::optional<std::string> refusal_;
};

// A local program that asks one request at a time.
class LocalProgram {
public:
    explicit LocalProgram(const fs::path& socket) : peer_(socket)
    {
        peer_.sendMessage(request(JSONValue(0), "service.hello", helloParams("mirvaloctl-disco")));
        if (!peer_.readFrame()) throw std::runtime_error("sin respuesta al hello");
    }

    // The whole answer.
    JSONValue call(const std::string& method, JSONValue params)
    {
        const double id = static_cast<double>(++last_);
        if (!peer_.sendMessage(request(JSONValue(id), method, std::move(params))))
            throw std::runtime_error("envío " + method);
        while (const std::optional<std::string> frame = peer_.readFrame()) {
            JSONValue answer = MirvaloJSON::decode(*frame);
            const JSONValue* answerId = answer.find("id");
            if (answerId && answerId->numberValue() == id) return answer;
        }
        throw std::runtime_error("sin respuesta a " + method);
    }

private:
    RawPeer peer_;
    std::uint64_t last_ = 0;
};

JSONValue patchTo(double interval)
{
    return JSONValue::Object{{"subject", "platform"},
        {"patch", JSONValue::Object{{"health", JSONValue::Object{{"intervalSeconds", JSONValue(interval)}}}}}};
}

std::string errorText(const JSONValue& answer)
{
    const JSONValue* error = answer.find("error");
    return error ? *error->find("message")->stringValue() : std::string();
}

// The tools of the audit's newest rows, oldest first.
std::vector<std::string> auditedOutcomes(LocalProgram& local)
{
    const JSONValue answer = local.call("ctl.tools.audit", JSONValue::Object{{"limit", -1}});
    std::vector<std::string> outcomes;
    const JSONValue* rows = answer.find("result");
    if (!rows || !rows->arrayValue()) return {"sin filas: " + MirvaloJSON::encode(answer)};
    for (const JSONValue& row : *rows->arrayValue())
        outcomes.push_back(*row.find("outcome")->stringValue());
    return outcomes;
}

} // namespace

TEST(FullDisk, OperationsFailClearlyKeepTheirFilesAndSucceedOnceSpaceIsBack)
{
    std::unique_ptr<SmallDisk> disk;
    AgentOnRoot agent(JSONValue::Object{}, std::nullopt, {}, [&](AgentOnRoot& agent) {
        disk = std::make_unique<SmallDisk>(agent.root);
    });
    if (disk->refusal()) {
        agent.stopAndCheck();
        GTEST_SKIP() << "no se puede montar un tmpfs para la raíz (hace falta privilegio): " << *disk->refusal();
    }
    LocalProgram local(agent.socket());
    const JSONValue tool = JSONValue::Object{{"tool", "platform/platform.status"}, {"args", JSONValue::Object{}}};

    // Before: one change and one audited call.
    ASSERT_EQ(errorText(local.call("platform.config.patch", patchTo(20))), "");
    ASSERT_EQ(errorText(local.call("ctl.tools.call", tool)), "");
    const std::string layer = testsupport::readFile(agent.root / "config/platform.local.json");
    const std::string meta = testsupport::readFile(agent.root / "config/platform.meta.json");
    const std::vector<std::string> auditedBefore = auditedOutcomes(local);
    ASSERT_EQ(auditedBefore.size(), 1u);

    disk->fill();
    {
        SCOPED_TRACE("disco lleno");
        const std::string refused = errorText(local.call("platform.config.patch", patchTo(30)));
        EXPECT_NE(refused.find("No space left on device"), std::string::npos) << refused;
        EXPECT_EQ(testsupport::readFile(agent.root / "config/platform.local.json"), layer);
        EXPECT_EQ(testsupport::readFile(agent.root / "config/platform.meta.json"), meta);
        const JSONValue read = local.call("platform.config.get", JSONValue::Object{{"subject", "platform"}});
        const JSONValue* health = read.find("result") ? read.find("result")->find("health") : nullptr;
        ASSERT_TRUE(health) << MirvaloJSON::encode(read);
        EXPECT_EQ(MirvaloJSON::encode(*health), R"({"intervalSeconds":20})");

        // The tool runs; the row it could not store is reported, and none stored before is lost.
        EXPECT_EQ(errorText(local.call("ctl.tools.call", tool)), "");
        EXPECT_TRUE(agent.agent->waitForError("no se pudo guardar el registro de auditoría")) << agent.agent->errors();
        const std::vector<std::string> audited = auditedOutcomes(local);
        ASSERT_GE(audited.size(), 1u);
        EXPECT_EQ(audited.front(), auditedBefore.front());
        EXPECT_EQ(std::vector<std::string>{}, [&] {
            std::vector<std::string> temporaries;
            for (const auto& entry : fs::recursive_directory_iterator(agent.root / "config"))
                if (entry.path().filename().string().ends_with(".tmp")) temporaries.push_back(entry.path().string());
            return temporaries;
        }());
    }

    disk->free();
    {
        SCOPED_TRACE("espacio de vuelta");
        const JSONValue changed = local.call("platform.config.patch", patchTo(30));
        EXPECT_EQ(errorText(changed), "");
        EXPECT_EQ(MirvaloJSON::encode(*changed.find("result")->find("epoch")), "2");
        EXPECT_EQ(errorText(local.call("ctl.tools.call", tool)), "");
        const std::vector<std::string> audited = auditedOutcomes(local);
        EXPECT_GE(audited.size(), auditedBefore.size() + 1);
    }
    agent.stopAndCheck();
}
