/*
 * Signs copies of real programs, damages them or the trust file, and compares the status each
 * check reports. A check goes from a pid or a sender's credentials to a guest, from a guest or a
 * path to static code, and then to `checkValidity`; a failure at an earlier step becomes the
 * result. The tests share the fixture's `world`, which holds the keys, the folder and the anchors
 * file. Because that file is read again at check time, rewriting it changes the verdict on
 * programs already signed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloPlatform/XPCFrame.h"
#include "MirvaloPlatform/XPCMessage.h"
#include "tests/support/CodeSignTestSupport.h"
#include "tests/support/RunProgram.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
namespace fs = std::filesystem;

namespace {

class CodeSigningTest : public RootTrustTest {
protected:
    void SetUp() override
    {
        RootTrustTest::SetUp();
        // A skip in the base `SetUp` returns from that function alone, so control still arrives
        // here. The world is then left null, which is harmless because gtest does not run the body
        // of a skipped test.
        if (!IsSkipped()) world = std::make_unique<CodeSignWorld>();
    }

    // Folds a failed lookup and a failed check into one result, so tests compare a single status.
    // A file that could not be opened as static code reports the lookup's status and no team.
    CodeValidity validityOf(const fs::path& file) const
    {
        const CodeSignResult<StaticCode> code = world->signing.staticCode(file);
        if (!code.ok()) return {code.status(), std::nullopt};
        return code.value().checkValidity();
    }
    // The whole road for a running process: its pidfd, its image, the check.
    CodeValidity validityOfPid(pid_t pid) const
    {
        const CodeSignResult<GuestCode> guest = world->signing.guest(pid);
        if (!guest.ok()) return {guest.status(), std::nullopt};
        const CodeSignResult<StaticCode> code = world->signing.staticCode(guest.value());
        if (!code.ok()) return {code.status(), std::nullopt};
        return code.value().checkValidity();
    }

    std::unique_ptr<CodeSignWorld> world;
};

std::vector<std::uint8_t> bytesOf(const fs::path& file)
{
    const std::string text = readFile(file);
    return {text.begin(), text.end()};
}

void writeBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes)
{
    // The size is passed explicitly because program bytes contain zeros, at which a plain C string
    // would end.
    writeFile(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Appends to `file` a trailer, built by hand, that names `namedKey` but whose signature
// `actualSigner` made.
void appendHandMadeTrailer(const fs::path& file, const Ed25519PrivateKey& namedKey,
                           const Ed25519PrivateKey& actualSigner, const TeamCertificate& certificate)
{
    // The file must still be unsigned here: the digest below covers its whole current length, so
    // an existing trailer would be counted as content. The same bytes are kept in memory and
    // written back with the new trailer after them.
    std::vector<std::uint8_t> bytes = bytesOf(file);
    CodeSignature signature;
    {
        const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        signature.contentDigest = digestFileContent(fd.get(), bytes.size()).value();
    }
    signature.signingKey = namedKey.publicKey();
    // The signature covers a message built from the content digest, and comes from `actualSigner`
    // even though the trailer names `namedKey`. Passing the same key twice gives a consistent
    // signature; passing two keys gives one that cannot verify.
    const std::vector<std::uint8_t> made = actualSigner.sign(CodeSignature::signedMessage(signature.contentDigest));
    std::copy(made.begin(), made.end(), signature.signature.begin());
    signature.certificate = certificate;
    const std::vector<std::uint8_t> trailer = signature.encode();
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    writeBytes(file, bytes);
}

} // namespace

TEST_F(CodeSigningTest, SignedCopyOfARealProgramStillRunsAndYieldsItsTeam)
{
    const fs::path program = world->signedCopy(echoProgram, "echo", "TEAM.A-1");
    // The copy must keep the mode of the original, or the signed program could not be run below.
    EXPECT_EQ(fs::status(program).permissions(), fs::status(echoProgram).permissions());

    const ProgramResult run = runProgram(program, {"firmado"}, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "firmado\n");

    const CodeValidity validity = validityOf(program);
    EXPECT_EQ(validity.status, CodeSignStatus::ok);
    EXPECT_EQ(validity.teamIdentifier, "TEAM.A-1");
}

// Runs a table of preparations, each applied to a fresh copy of the echo program, and compares
// both status and team. The team is expected to be absent for every status other than ok, so a
// rejected file does not report the identifier its certificate claims. One ok case also has no
// team, because its certificate names none.
TEST_F(CodeSigningTest, EachFaultOfAFileHasItsOwnStatus)
{
    const Ed25519PrivateKey stranger = Ed25519PrivateKey::generate();
    CodeSignWorld& w = *world;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        CodeSignStatus status;
        std::optional<std::string> team;
    };
    const Case cases[] = {
        {"team certificate", [&](const fs::path& f) { w.sign(f, w.team, w.certificate("ABCDE12345", w.team, w.anchor)); },
         CodeSignStatus::ok, "ABCDE12345"},
        {"certificate without a Team ID",
         [&](const fs::path& f) { w.sign(f, w.team, w.certificate(std::nullopt, w.team, w.anchor)); }, CodeSignStatus::ok,
         std::nullopt},
        {"unsigned", [](const fs::path&) {}, CodeSignStatus::noSignature, std::nullopt},
        {"ad hoc", [&](const fs::path& f) { w.sign(f, w.team, std::nullopt); }, CodeSignStatus::notAnchored, std::nullopt},
        {"certificate from an anchor nobody trusts",
         [&](const fs::path& f) { w.sign(f, w.team, w.certificate("ABCDE12345", w.team, stranger)); },
         CodeSignStatus::notAnchored, std::nullopt},
        {"certificate naming a trusted anchor but signed by another key",
         [&](const fs::path& f) {
             // The certificate is really signed by `stranger`; swapping in the trusted anchor's
             // public key afterwards leaves that signature in place. Recognising the anchor key is
             // therefore not enough, the certificate's own signature has to verify against it.
             TeamCertificate forged = w.certificate("ABCDE12345", w.team, stranger);
             forged.anchorKey = w.anchor.publicKey();
             w.sign(f, w.team, forged);
         },
         CodeSignStatus::notAnchored, std::nullopt},
        {"someone else's certificate beside one's own key",
         [&](const fs::path& f) {
             // Here the content signature is good, since `stranger` both signs and is named. What
             // must fail is the link to the certificate, which was issued for `w.team` and not for
             // the signing key.
             appendHandMadeTrailer(f, stranger, stranger, w.certificate("ABCDE12345", w.team, w.anchor));
         },
         CodeSignStatus::notAnchored, std::nullopt},
        {"content changed after signing",
         [&](const fs::path& f) {
             w.sign(f, w.team, w.certificate("ABCDE12345", w.team, w.anchor));
             std::vector<std::uint8_t> bytes = bytesOf(f);
             // Flipping one bit keeps the file length and the trailer intact, so the trailer is
             // still found and parsed and the fault shows up in the digest.
             bytes[100] ^= 0x01;
             writeBytes(f, bytes);
         },
         CodeSignStatus::digestMismatch, std::nullopt},
        {"signature made by another key than the one it names",
         [&](const fs::path& f) {
             // The reverse of the borrowed certificate: the named key matches the certificate, but
             // the signature was made with another private key. The digest is right as well, which
             // leaves the signature as the one thing wrong.
             appendHandMadeTrailer(f, w.team, stranger, w.certificate("ABCDE12345", w.team, w.anchor));
         },
         CodeSignStatus::badSignature, std::nullopt},
        {"bytes appended after the trailer",
         [&](const fs::path& f) {
             w.sign(f, w.team, w.certificate("ABCDE12345", w.team, w.anchor));
             std::vector<std::uint8_t> bytes = bytesOf(f);
             // The footer is looked for at the very end of the file. One extra byte shifts it away
             // from there, so the file counts as unsigned rather than as damaged.
             bytes.push_back(0);
             writeBytes(f, bytes);
         },
         CodeSignStatus::noSignature, std::nullopt},
        {"trailer length beyond the file",
         [&](const fs::path& f) {
             std::vector<std::uint8_t> bytes(10, 'x');
             // The length is big-endian, so these four bytes claim a body of 200 bytes while just
             // 10 precede them. The magic after them is correct, which makes this a malformed
             // trailer and not a missing one.
             bytes.insert(bytes.end(), {0, 0, 0, 200});
             bytes.insert(bytes.end(), CodeSignature::magic.begin(), CodeSignature::magic.end());
             writeBytes(f, bytes);
         },
         CodeSignStatus::malformedSignature, std::nullopt},
        {"trailer of an unknown format version",
         [&](const fs::path& f) {
             w.sign(f, w.team, w.certificate("ABCDE12345", w.team, w.anchor));
             std::vector<std::uint8_t> bytes = bytesOf(f);
             const std::size_t lengthAt = bytes.size() - CodeSignature::footerSize;
             // Reads the big-endian body length that opens the footer; bytes 0, 0, 1, 4 would give
             // 260. Each byte is widened to `std::size_t` before the large shifts, so that they
             // are not done in `int`.
             const std::size_t bodySize = (std::size_t{bytes[lengthAt]} << 24) | (std::size_t{bytes[lengthAt + 1]} << 16) |
                                          (std::size_t{bytes[lengthAt + 2]} << 8) | bytes[lengthAt + 3];
             // Stepping back over the footer and then the body lands on the first body byte, which
             // holds the format version. The content before it is untouched, so the digest is not
             // what fails.
             bytes[bytes.size() - CodeSignature::footerSize - bodySize] = 2;
             writeBytes(f, bytes);
         },
         CodeSignStatus::malformedSignature, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy is made again for every case under the same name, so that damage or a signature
        // from the previous one does not carry over.
        const fs::path file = w.copyOf(echoProgram, "program");
        c.prepare(file);
        const CodeValidity validity = validityOf(file);
        EXPECT_EQ(validity.status, c.status);
        EXPECT_EQ(validity.teamIdentifier, c.team);
    }

    EXPECT_EQ(validityOf(w.folder / "absent").status, CodeSignStatus::fileUnreadable);
    // A folder can be opened for reading but has no program content to judge, so it shares the
    // status of an absent file.
    EXPECT_EQ(validityOf(w.folder.path()).status, CodeSignStatus::fileUnreadable);
}

TEST_F(CodeSigningTest, SigningAgainReplacesTheSignature)
{
    const fs::path program = world->copyOf(echoProgram, "echo");
    // Taken before the first signature, so the size check below can tell a replaced trailer from a
    // second one appended after the first.
    const auto unsignedSize = fs::file_size(program);
    world->sign(program, world->team, std::nullopt);
    EXPECT_EQ(validityOf(program).status, CodeSignStatus::notAnchored);

    world->sign(program, world->team, world->certificate("TEAMB", world->team, world->anchor));
    // Digest and signature are left blank because this object serves to compute the encoded
    // length, which the comparison takes not to depend on their values. The certificate does
    // matter, as its identifier is part of the trailer.
    const CodeSignature expected{{}, world->team.publicKey(), {}, world->certificate("TEAMB", world->team, world->anchor)};
    EXPECT_EQ(fs::file_size(program), unsignedSize + expected.encode().size());
    EXPECT_EQ(validityOf(program).teamIdentifier, "TEAMB");
    EXPECT_EQ(runProgram(program, {"otra vez"}, {}).output, "otra vez\n");
}

TEST_F(CodeSigningTest, SigningRefusesACertificateOfAnotherKey)
{
    const fs::path program = world->copyOf(echoProgram, "echo");
    const std::string before = readFile(program);
    // This certificate is issued for the anchor's own key, so it does not match `world->team`,
    // which does the signing. The refusal must come before the file is touched, as the unchanged
    // content shows.
    const TeamCertificate other = world->certificate("TEAMB", world->anchor, world->anchor);
    EXPECT_THROW(world->sign(program, world->team, other), Error);
    EXPECT_EQ(readFile(program), before);
    EXPECT_THROW(world->sign(world->folder / "absent", world->team, std::nullopt), SystemError);
    EXPECT_THROW(world->certificate("no válido", world->team, world->anchor), Error);
}

// Spoils the trust file or its folder in one way at a time, checks a signed and an unsigned
// program, then restores a good state before the next case. Unreadable or unacceptable anchors
// must yield a status of their own and not look like a verdict on the program.
TEST_F(CodeSigningTest, EveryCheckFailsWhileTheTrustFileIsRefused)
{
    const fs::path signedProgram = world->signedCopy(echoProgram, "signed", "TEAMA");
    const fs::path unsignedProgram = world->copyOf(echoProgram, "unsigned");
    const fs::path file = world->anchorsFile();
    const fs::path folder = world->trustFolder();
    // Saved before anything is spoiled, since several cases delete or overwrite the file and the
    // restoring step writes this text back.
    const std::string goodText = readFile(file);
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"missing", [&] { fs::remove(file); }},
        {"writable by its group", [&] { fs::permissions(file, fs::perms(0664)); }},
        {"writable by others", [&] { fs::permissions(file, fs::perms(0646)); }},
        {"owned by another user", [&] { ASSERT_EQ(::chown(file.c_str(), 1000, 0), 0); }},
        {"folder writable by its group", [&] { fs::permissions(folder, fs::perms(0775)); }},
        {"folder writable by others", [&] { fs::permissions(folder, fs::perms(01777)); }},
        {"folder owned by another user", [&] { ASSERT_EQ(::chown(folder.c_str(), 1000, 0), 0); }},
        {"a link to a good file",
         [&] {
             fs::rename(file, folder / "real.json");
             fs::create_symlink(folder / "real.json", file);
         }},
        {"a folder", [&] {
             fs::remove(file);
             fs::create_directory(file);
         }},
        {"empty", [&] { world->writeAnchors(""); }},
        {"not JSON", [&] { world->writeAnchors("anchors"); }},
        {"no anchors member", [&] { world->writeAnchors(R"({"keys": []})"); }},
        {"anchors not a list", [&] { world->writeAnchors(R"({"anchors": "x"})"); }},
        {"a key that is not base64",
         [&] { world->writeAnchors(R"({"anchors": ["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA A="]})"); }},
        {"a key of 31 bytes", [&] { world->writeAnchors(R"({"anchors": ["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="]})"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        EXPECT_EQ(validityOf(signedProgram).status, CodeSignStatus::anchorsUnavailable);
        // The unsigned program gets the same status and not `noSignature`, so the trust file's
        // state takes precedence over what the program itself carries.
        EXPECT_EQ(validityOf(unsignedProgram).status, CodeSignStatus::anchorsUnavailable);
        // Put everything back the way it was.
        std::error_code ignored;
        // `remove_all` copes with the file being a regular file, a link or a folder, and the error
        // code keeps an already missing one from throwing. Removing the path first also drops a
        // wrong owner or mode along with the old file.
        fs::remove_all(file, ignored);
        fs::remove(folder / "real.json", ignored);
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
        fs::permissions(folder, fs::perms(0755));
        world->writeAnchors(goodText);
        // An assertion and not an expectation: if restoring failed, later cases would report
        // unavailable anchors for the wrong reason and seem to pass.
        ASSERT_EQ(validityOf(signedProgram).status, CodeSignStatus::ok);
    }

    // A trust file that lists no anchor is read, and anchors nothing.
    world->writeAnchors(R"({"anchors": [], "comment": "none yet"})");
    // An empty list is a valid trust file, so the result is `notAnchored` and not
    // `anchorsUnavailable`. The extra `comment` member does not make it invalid.
    EXPECT_EQ(validityOf(signedProgram).status, CodeSignStatus::notAnchored);
    // The file is read at every check: a second anchor is taken at once.
    const Ed25519PrivateKey second = Ed25519PrivateKey::generate();
    // The anchor that issued the certificate is listed second, so the check has to look past the
    // first key.
    world->trustAnchors({&second, &world->anchor});
    EXPECT_EQ(validityOf(signedProgram).status, CodeSignStatus::ok);
}

TEST_F(CodeSigningTest, RunningProcessIsJudgedByItsImage)
{
    ChildProcess signedSleep(world->signedCopy(sleepProgram, "sleep", "TEAMA"), {"sleep", "600"});
    const CodeValidity validity = validityOfPid(signedSleep.pid());
    EXPECT_EQ(validity.status, CodeSignStatus::ok);
    EXPECT_EQ(validity.teamIdentifier, "TEAMA");

    ChildProcess unsignedSleep(sleepProgram, {"sleep", "600"});
    EXPECT_EQ(validityOfPid(unsignedSleep.pid()).status, CodeSignStatus::noSignature);
}

// Covers a process in both stages of ending: a zombie, whose pid still exists because nobody has
// waited for it, and a reaped one, whose pid is free. Both must count as gone, as must 0 and -1,
// which name no single process.
TEST_F(CodeSigningTest, EndedProcessIsGone)
{
    ChildProcess child(world->signedCopy(sleepProgram, "sleep", "TEAMA"), {"sleep", "600"});
    const pid_t pid = child.pid();
    child.killLeavingZombie();
    EXPECT_EQ(validityOfPid(pid).status, CodeSignStatus::processGone);
    child.reap();
    EXPECT_EQ(validityOfPid(pid).status, CodeSignStatus::processGone);
    EXPECT_EQ(validityOfPid(0).status, CodeSignStatus::processGone);
    EXPECT_EQ(validityOfPid(-1).status, CodeSignStatus::processGone);
}

// Obtains the image while the process is alive and keeps it across the process's end. The same
// `image` object passes once and then fails twice, so liveness is tested again inside
// `checkValidity` and not just when the guest is looked up.
TEST_F(CodeSigningTest, ImageReadAfterItsProcessEndedIsNeverJudged)
{
    ChildProcess child(world->signedCopy(sleepProgram, "sleep", "TEAMA"), {"sleep", "600"});
    const CodeSignResult<GuestCode> guest = world->signing.guest(child.pid());
    ASSERT_TRUE(guest.ok());
    const CodeSignResult<StaticCode> image = world->signing.staticCode(guest.value());
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(image.value().checkValidity().status, CodeSignStatus::ok);

    // The image still opens and still carries a good signature, but its process has ended.
    child.killLeavingZombie();
    EXPECT_EQ(image.value().checkValidity().status, CodeSignStatus::processGone);
    child.reap();
    EXPECT_EQ(image.value().checkValidity().status, CodeSignStatus::processGone);
}

// Takes the sender's identity from a real socket connection, then follows it to a verdict. The
// listener, the exec and the accept are ordered so that the peer is already running the signed
// program when it is judged.
TEST_F(CodeSigningTest, ConnectedSenderIsJudgedThroughTheKernelsPidfd)
{
    const fs::path program = world->signedCopy(sleepProgram, "sleep", "TEAMA");
    const std::string socketPath = world->folder / "peer.sock";
    const FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `copy` adds no terminator; the zero-initialised address and the limit of one byte less than
    // the array supply it.
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the fork, so the child's connect finds a queue to join and completes
    // without waiting for the accept.
    ASSERT_EQ(::listen(listener.get(), 1), 0);

    // The child connects, then becomes the signed program: the connection names that process.
    int execWatch[2];
    // Both ends close on exec, which turns the pipe into a signal: the parent reads end of file
    // once the child has become the signed program or has exited.
    ASSERT_EQ(::pipe2(execWatch, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Opened without close-on-exec, unlike the other descriptors here, because the connection
        // has to survive `execv` and stay open while the parent inspects it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // `_exit` ends the child without running the exit handlers or flushing the buffers it
        // inherited from the test process.
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(126);
        char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    ChildProcess child(pid);
    ::close(execWatch[1]);
    char ignored;
    // Blocks until the child's write end is gone, retrying if a signal interrupts. The parent has
    // to close its own write end first, or end of file would not arrive. Judging the child earlier
    // could find the test binary as its image.
    while (::read(execWatch[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::close(execWatch[0]);
    pollfd waiting{listener.get(), POLLIN, 0};
    // Bounds the wait to 60 seconds. A child that failed to connect has exited by now, and a plain
    // accept would block on it for good.
    ASSERT_EQ(::poll(&waiting, 1, 60000), 1) << "the child never connected";
    const FileDescriptor connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(connection);

    const std::optional<XPCCredentials> sender = XPCFrame::connectingProcess(connection.get());
    ASSERT_TRUE(sender.has_value());
    ASSERT_EQ(sender->pid(), pid);
    const CodeSignResult<GuestCode> guest = world->signing.guest(*sender);
    ASSERT_TRUE(guest.ok());
    EXPECT_EQ(guest.value().pid(), pid);
    const CodeSignResult<StaticCode> image = world->signing.staticCode(guest.value());
    ASSERT_TRUE(image.ok());
    const CodeValidity validity = image.value().checkValidity();
    EXPECT_EQ(validity.status, CodeSignStatus::ok);
    EXPECT_EQ(validity.teamIdentifier, "TEAMA");

    // With the kernel's pidfd the sender stays the sender: once it has ended it is gone,
    // whatever process takes its pid later.
    if (sender->pidfd() >= 0) {
        child.killLeavingZombie();
        child.reap();
        EXPECT_EQ(world->signing.guest(*sender).status(), CodeSignStatus::processGone);
    }
}

// Tries credentials that are empty, contradictory, wrong in kind, or partial but sufficient. A
// pidfd alone or a pid alone is enough to find the guest; when both are given they must agree.
TEST_F(CodeSigningTest, SenderCredentialsThatNameNoReachableProcess)
{
    ChildProcess child(sleepProgram, {"sleep", "600"});
    ChildProcess other(sleepProgram, {"sleep", "600"});
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    ASSERT_GE(pidfd, 0);
    // The pid belongs to `other` while the pidfd refers to `child`, so neither can be preferred
    // and the sender has no identity.
    const XPCCredentials mismatched(other.pid(), 0, 0, pidfd);
    // Despite its name this is a second pidfd for `child`, so the two credentials do not share one
    // descriptor number.
    const int otherPidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    const XPCCredentials pidfdOnly(std::nullopt, 0, 0, otherPidfd);

    EXPECT_EQ(world->signing.guest(XPCCredentials()).status(), CodeSignStatus::noSenderIdentity);
    EXPECT_EQ(world->signing.guest(mismatched).status(), CodeSignStatus::noSenderIdentity);
    // An open folder is a valid descriptor but not a pidfd, so no process can be derived from it.
    EXPECT_EQ(world->signing.guest(XPCCredentials(std::nullopt, 0, 0, ::open("/", O_RDONLY | O_CLOEXEC))).status(),
              CodeSignStatus::noSenderIdentity);
    const CodeSignResult<GuestCode> guest = world->signing.guest(pidfdOnly);
    ASSERT_TRUE(guest.ok());
    // No pid was supplied, so this value must have been recovered from the pidfd.
    EXPECT_EQ(guest.value().pid(), child.pid());
    EXPECT_EQ(world->signing.guest(XPCCredentials(child.pid(), 0, 0)).value().pid(), child.pid());
}
