/*
 * Drives the protected-path read through a real daemon core, from JSON request text to the decoded
 * bytes of the answer. The fixture first grants the operation to service "web", and each case then
 * goes through the same request helper. One table pairs paths with either the expected contents or
 * the expected refusal. The files, links and extra memory mappings must be in place before the
 * table runs, since the cases name them.
 */
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloProtocol/Base64.h"
#include "mirvalod/FsReadProtectedPathOp.h"
#include "mirvalod/tests/DaemonCoreFixture.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;

namespace {

constexpr std::size_t cap = FsReadProtectedPathOp::maxBytes;

// Bytes of every value, so that the Base64 of the answer is checked on all of them.
std::string patterned(std::size_t size)
{
    std::string bytes(size, '\0');
    // 131 is odd, so each run of 256 bytes holds every value once. Adding i / 256 shifts each run
    // by one: byte 0 is 0 and byte 256 is 1, so a swapped or repeated block shows up.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
    return bytes;
}

std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits an anonymous region into many mappings, so that this process's /proc/self/smaps,
// which reports a size of 0, yields more than the cap.
class ManyMappings {
public:
    ManyMappings()
    {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        size_ = page * pages;
        base_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED) return;
        // Neighbouring pages with different protection cannot share a mapping, so closing every
        // second page leaves about 8000 of them. At that count, 132 bytes of text per mapping
        // already pass the cap.
        for (std::size_t i = 0; i < pages; i += 2) ::mprotect(static_cast<char*>(base_) + i * page, page, PROT_NONE);
    }
    ~ManyMappings()
    {
        if (base_ != MAP_FAILED) ::munmap(base_, size_);
    }
    // A copy would unmap the same region a second time.
    ManyMappings(const ManyMappings&) = delete;
    ManyMappings& operator=(const ManyMappings&) = delete;

private:
    static constexpr std::size_t pages = 8000;
    std::size_t size_ = 0;
    void* base_ = MAP_FAILED;
};

class FsReadProtectedPathTest : public DaemonCoreFixture {
public:
    DaemonCore core{std::nullopt, audit, grants};

    // The core already holds this same store, so a grant made after its construction still counts.
    FsReadProtectedPathTest() { grants->replace({{"web", {"fs.readProtectedPath"}}}); }

    JSONValue read(const std::string& path)
    {
        // Encoding the path escapes quotes and control characters, which lets the case with a NUL
        // byte reach the operation intact.
        return answer(core, R"({"op":"fs.readProtectedPath","args":{"path":)" + MirvaloJSON::encode(JSONValue(path)) +
                                R"(},"serviceId":"web"})");
    }
};

} // namespace

// Every kind of path the operation meets: only a regular file of at most the cap is read, whole,
// and the answer repeats the path as sent.
TEST_F(FsReadProtectedPathTest, ReadsOnlyRegularFilesUpToTheCap)
{
    const std::filesystem::path root = folder.path();
    writeFile(root / "empty", "");
    writeFile(root / "full", patterned(cap));
    writeFile(root / "over", patterned(cap + 1));
    writeFile(root / "sub" / "plain.txt", "plain\n");
    std::filesystem::create_directory(root / "folder");
    std::filesystem::create_symlink(root / "sub" / "plain.txt", root / "link");
    std::filesystem::create_directory_symlink(root / "sub", root / "linked-sub");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    const std::string relative =
        (std::filesystem::relative(root / "sub", std::filesystem::current_path()) / ".." / "sub" / "plain.txt").string();
    const std::string p = root.string();

    const ManyMappings mappings;
    // Shows that the split took effect; the smaps case below would prove nothing with a shorter
    // text.
    ASSERT_GT(slurp("/proc/self/smaps").size(), cap);

    struct Case {
        std::string path;
        std::optional<std::string> contents; // the bytes read, or nothing when refused
        std::string refusal;
    };
    const std::string notRegular = "fs.readProtectedPath falló: no es un archivo regular: ";
    const std::string tooLarge = "fs.readProtectedPath falló: archivo supera el tope de 1048576 bytes: ";
    // A link is refused as the last component but followed as a folder on the way. The NUL case
    // would name the existing plain.txt if the path were cut there. With smaps the reported size
    // is 0, so the cap has to act on the bytes read.
    const std::vector<Case> cases{
        {p + "/empty", "", ""},
        {p + "/full", patterned(cap), ""},
        {p + "/over", std::nullopt, tooLarge},
        {p + "/folder", std::nullopt, notRegular},
        {p + "/link", std::nullopt, notRegular},
        {p + "/missing", std::nullopt, notRegular},
        {p + "/fifo", std::nullopt, notRegular},
        {"/dev/null", std::nullopt, notRegular},
        {relative, "plain\n", ""},
        {p + "//linked-sub/./plain.txt", "plain\n", ""},
        {p + "/sub/plain.txt/x", std::nullopt, notRegular},
        {p + "/sub/plain.txt" + std::string(1, '\0') + "x", std::nullopt, notRegular},
        {"/proc/self/smaps", std::nullopt, tooLarge},
    };
    ASSERT_NE(relative.find(".."), std::string::npos);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const JSONValue reply = read(c.path);
        if (!c.contents) {
            EXPECT_EQ(reply, failure("opFailed", c.refusal + c.path)) << MirvaloJSON::encode(reply);
            continue;
        }
        ASSERT_EQ(reply.find("ok")->boolValue(), true) << MirvaloJSON::encode(reply);
        const JSONValue& result = *reply.find("result");
        EXPECT_EQ(result.objectValue()->size(), 3u);
        EXPECT_EQ(*result.find("path"), JSONValue(c.path));
        // The size counts raw bytes, not Base64 characters: 1048576 for "full", whose encoded text
        // has 1398104.
        EXPECT_EQ(*result.find("size"), JSONValue(c.contents->size()));
        const std::string* encoded = result.find("contentsBase64")->stringValue();
        ASSERT_NE(encoded, nullptr);
        EXPECT_EQ(encoded->find('\n'), std::string::npos);
        const std::optional<std::vector<std::uint8_t>> decoded = Base64::decode(*encoded);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.contents);
    }
}
