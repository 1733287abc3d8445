#pragma once

// Programs signed with the signing tool, as the build signs them: an anchor in a trust file
// that belongs to root, a team "TEAMA" certified by it, a certificate without Team ID, and
// a team certified by an anchor that the trust file does not list.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "MirvaloPlatform/CodeSigning.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "tests/support/CodeSignTestSupport.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo::testsupport {

class SignedPrograms {
public:
    SignedPrograms()
    {
        std::filesystem::create_directory(trustFolder());
        std::filesystem::permissions(trustFolder(), std::filesystem::perms(0755));
        tool({"make-anchor", "--key", key("anchor"), "--anchors", anchorsFile()});
        tool({"make-key", "--out", key("stranger-anchor")});
        tool({"make-key", "--out", key("team")});
        tool({"make-key", "--out", key("unanchored")});
        tool({"issue", "--anchor-key", key("anchor"), "--key", key("team"), "--team-id", "TEAMA", "--out",
              certificate("team")});
        tool({"issue", "--anchor-key", key("anchor"), "--key", key("team"), "--out", certificate("no-team")});
        tool({"issue", "--anchor-key", key("stranger-anchor"), "--key", key("unanchored"), "--team-id", "TEAMA", "--out",
              certificate("unanchored")});
    }

    std::filesystem::path trustFolder() const { return folder / "trust"; }
    std::filesystem::path anchorsFile() const { return trustFolder() / "anchors.json"; }
    std::string key(const std::string& name) const { return folder / (name + ".key"); }
    std::string certificate(const std::string& name) const { return folder / (name + ".cert"); }

    // Runs the signing tool; the test fails when the tool does.
    static void tool(const std::vector<std::string>& arguments)
    {
        const ProgramResult result = runProgram(MIRVALO_CODESIGN_TOOL, arguments, {});
        ASSERT_EQ(result.status, 0) << "mirvalo-codesign " << arguments[0] << ": " << result.errors;
    }

    // A copy of `program` at `relative` under the folder.
    std::filesystem::path copyOf(const std::filesystem::path& program, const std::string& relative) const
    {
        const std::filesystem::path copy = folder / relative;
        std::filesystem::create_directories(copy.parent_path());
        std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
        return copy;
    }
    // A copy of `program` signed with `keyName` under the certificate `certificateName`
    // ("" for an ad-hoc signature).
    std::filesystem::path signedCopy(const std::filesystem::path& program, const std::string& relative,
                                     const std::string& keyName = "team", const std::string& certificateName = "team") const
    {
        const std::filesystem::path copy = copyOf(program, relative);
        std::vector<std::string> arguments{"sign", "--key", key(keyName)};
        if (!certificateName.empty()) arguments.insert(arguments.end(), {"--certificate", certificate(certificateName)});
        arguments.push_back(copy);
        tool(arguments);
        return copy;
    }
    // A signed copy whose program bytes changed afterwards.
    std::filesystem::path tamperedCopy(const std::filesystem::path& program, const std::string& relative) const
    {
        const std::filesystem::path copy = signedCopy(program, relative);
        std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(64);
        const char byte = static_cast<char>(file.get());
        file.seekp(64);
        file.put(static_cast<char>(byte ^ 0x01));
        return copy;
    }

    TemporaryFolder folder;
    CodeSigning signing{anchorsFile(), std::make_shared<Ed25519Algorithm>()};
};

} // namespace mirvalo::testsupport
