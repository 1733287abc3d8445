// The control-centre and diagnostics commands against a scripted peer in the agent's place, and the enrolment token's
// sources.

#include <gtest/gtest.h>

#include <sstream>

#include "mirvaloctl/ControlCentreCommands.h"
#include "mirvaloctl/Mirvaloctl.h"
#include "mirvaloctl/tests/CtlTestSupport.h"
#include "tests/support/Eventually.h"

using namespace mirvalo;
using namespace mirvalo::mirvaloctl;
using namespace std::chrono_literals;
using testsupport::json;
using testsupport::paramsText;
using testsupport::ScriptedPeer;

namespace {

// The tool run by a shell that hands it `input` on standard input; `variable`, when given, as MIRVALO_ENROLL_TOKEN.
testsupport::ProgramResult runCtlWithInput(const std::vector<std::string>& arguments, const std::string& input,
    const std::optional<std::string>& variable = std::nullopt)
{
    // After -c and the script, MIRVALOCTL becomes $0 and the input $1. The shift inside the braces
    // removes the input, so "$@" holds just the tool's arguments. printf '%s' adds no newline and
    // leaves backslashes alone; an empty input gives end of file at once.
    std::vector<std::string> shellArguments{
        "-c", R"(printf '%s' "$1" | { shift; exec "$0" "$@"; })", MIRVALOCTL, input};
    shellArguments.insert(shellArguments.end(), arguments.begin(), arguments.end());
    Environment environment = testsupport::ctlEnvironment();
    // An empty text is set as an empty variable, which is a different case from no variable.
    if (variable) environment[Enroll::tokenVariable] = *variable;
    // A pipeline ends with the status of its last command, so the status returned is the tool's
    // and not printf's.
    return testsupport::runProgram("/bin/sh", shellArguments, environment);
}

} // namespace

// The argument alone decides the source, and a chosen source that turns out empty does not fall
// back on the next: "-" with no input is an error even while the variable holds a token.
TEST(EnrollToken, ArgumentThenStandardInputThenTheVariable)
{
    const struct {
        // No argument leads to the variable, whereas an empty argument is an error.
        std::optional<std::string> argument;
        // Only the first line counts, and its ending goes, CR included: "tok-2\r\nsegunda\n" gives
        // "tok-2". Blanks stay part of the token, and a last line without a newline is accepted.
        std::string input;
        // A null pointer stands for an unset variable; unset and empty both end in the error.
        const char* variable;
        std::optional<std::string> token; // none: the validation error
    } cases[] = {
        {"tok-1", "", nullptr, "tok-1"},
        {"tok-1", "otro\n", "de-la-variable", "tok-1"},
        {"-", "tok-2\n", "de-la-variable", "tok-2"},
        {"-", "tok-2\r\nsegunda\n", nullptr, "tok-2"},
        {"-", "tok-2", nullptr, "tok-2"},
        {"-", " con blancos \n", nullptr, " con blancos "},
        {std::nullopt, "tok-3\n", "de-la-variable", "de-la-variable"},
        {std::nullopt, "", nullptr, std::nullopt},
        {std::nullopt, "", "", std::nullopt},
        {"", "", "de-la-variable", std::nullopt},
        {"-", "", "de-la-variable", std::nullopt},
        {"-", "\n", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        std::istringstream input(c.input);
        const std::string shown = c.argument.value_or("<none>") + " / " + c.input;
        if (c.token) {
            EXPECT_EQ(Enroll::chosenToken(c.argument, input, c.variable), *c.token) << shown;
        } else {
            // Written out instead of EXPECT_THROW because the message is compared as well.
            // Reaching the line after the call means that a token was accepted, hence the failure
            // there.
            try {
                Enroll::chosenToken(c.argument, input, c.variable);
                ADD_FAILURE() << shown;
            } catch (const Mirvaloctl::ValidationError& error) {
                EXPECT_EQ(error.description(), Enroll::missingToken);
            }
        }
    }
}

// Only the JSON value true gives primary=true: the text "true" and the number 1 read false.
// Identifiers that are absent or not texts become "?", and an answer that is not an object behaves
// like one without members.
TEST(EnrollLine, MembersAndTheirFallbacks)
{
    const struct {
        const char* answer;
        const char* line;
    } cases[] = {
        {R"({"deviceId": "d-1", "sessionId": "s-1", "primary": true})", "enrolado: device=d-1 sesión=s-1 primary=true"},
        {R"({"deviceId": "d-1", "sessionId": "s-1", "primary": false})",
            "enrolado: device=d-1 sesión=s-1 primary=false"},
        {R"({"deviceId": "d-1", "sessionId": "s-1"})", "enrolado: device=d-1 sesión=s-1 primary=false"},
        {R"({"deviceId": 1, "primary": "true"})", "enrolado: device=? sesión=? primary=false"},
        {R"({"primary": 1})", "enrolado: device=? sesión=? primary=false"},
        {"[true]", "enrolado: device=? sesión=? primary=false"},
    };
    for (const auto& c : cases) EXPECT_EQ(Enroll::enrolledLine(json(c.answer)), c.line) << c.answer;
}

TEST(ControlCentreAgainstPeer, EnrollSendsTheTokenFromEachSourceAndPrintsTheAnswer)
{
    // One peer serves all the cases, so its list of requests grows and the latest is the one to
    // look at.
    ScriptedPeer peer;
    peer.answer("ctl.enroll", json(R"({"deviceId": "d-1", "sessionId": "s-1", "primary": true})"));
    const std::string root = peer.rootText();
    const struct {
        std::vector<std::string> arguments;
        std::string input;
        std::optional<std::string> variable;
        // Keys in sorted order, with ccPublicKey present only when the option was given. In the
        // last row the argument wins over the variable.
        std::string params;
    } cases[] = {
        {{"enroll", "tok-1", "--url", "https://cc.example.com"}, "", std::nullopt,
            R"({"token":"tok-1","url":"https:\/\/cc.example.com"})"},
        {{"enroll", "tok-1", "--url", "u", "--cc-public-key", "AAAA"}, "", std::nullopt,
            R"({"ccPublicKey":"AAAA","token":"tok-1","url":"u"})"},
        {{"enroll", "-", "--url", "u"}, "tok-2\n", std::nullopt, R"({"token":"tok-2","url":"u"})"},
        {{"enroll", "--url", "u"}, "", "tok-3", R"({"token":"tok-3","url":"u"})"},
        {{"enroll", "tok-1", "--url", "u"}, "", "tok-3", R"({"token":"tok-1","url":"u"})"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--root", root});
        const auto run = runCtlWithInput(arguments, c.input, c.variable);
        EXPECT_EQ(run.status, 0) << c.params << run.errors;
        EXPECT_EQ(run.output, "enrolado: device=d-1 sesión=s-1 primary=true\n");
        EXPECT_EQ(run.errors, "");
        const auto requests = peer.requests();
        // back() on an empty list is undefined, so the test must stop here if nothing arrived.
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().method, "ctl.enroll");
        EXPECT_EQ(paramsText(requests.back().params), c.params);
    }
}

// Covers a missing token, an empty variable, an empty standard input beside a filled variable, and
// an empty argument.
TEST(ControlCentreAgainstPeer, WithoutATokenNothingIsSentAndTheStatusIs64)
{
    ScriptedPeer peer;
    // Answered on purpose: a request sent by mistake would succeed and be recorded, and so would
    // fail the checks that follow.
    peer.answer("ctl.enroll", json("{}"));
    for (const auto& [arguments, input, variable] :
        std::vector<std::tuple<std::vector<std::string>, std::string, std::optional<std::string>>>{
            {{"enroll", "--url", "u"}, "", std::nullopt},
            {{"enroll", "--url", "u"}, "", ""},
            {{"enroll", "-", "--url", "u"}, "", "tok-3"},
            {{"enroll", "", "--url", "u"}, "", std::nullopt},
        }) {
        std::vector<std::string> withRoot = arguments;
        withRoot.insert(withRoot.end(), {"--root", peer.rootText()});
        const auto run = runCtlWithInput(withRoot, input, variable);
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.output, "");
        // Only the first line is the error; the usage text comes after it.
        EXPECT_EQ(testsupport::linesOf(run.errors).at(0), std::string("Error: ") + Enroll::missingToken);
        EXPECT_NE(run.errors.find("Uso: mirvaloctl enroll"), std::string::npos) << run.errors;
    }
    EXPECT_TRUE(peer.requests().empty());
    // The list of requests would miss a tool that connected and left without asking anything; this
    // count shows that no connection came and went.
    EXPECT_EQ(peer.endedConnections(), 0);
}

// A path that is missing or not a text is printed as "?" and still ends with status 0.
TEST(ControlCentreAgainstPeer, DiagCollectPrintsThePathOrAQuestionMark)
{
    const struct {
        std::string answer;
        std::string output;
    } cases[] = {
        {R"({"path": "/r/run/diag-1.zip"})", "/r/run/diag-1.zip\n"},
        {R"({"path": 5})", "?\n"},
        {"{}", "?\n"},
        {R"(["x"])", "?\n"},
    };
    for (const auto& c : cases) {
        // A new peer for each case, so that request 0 belongs to this run.
        ScriptedPeer peer;
        peer.answer("ctl.diag.collect", json(c.answer));
        const auto run = testsupport::runCtl({"diag", "collect", "--root", peer.rootText()});
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(paramsText(peer.requests().at(0).params), "none");
    }
}
