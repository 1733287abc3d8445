/*
 * Checks, by tables of inputs and expected results, how two records decode JSON and what the
 * device flow derives from its fields. The decoding tests compare whole records, so a field that
 * should have been dropped shows up as a difference; the later ones build states directly and look
 * at the message, the flags and the verification URL. The table loops use EXPECT, so one bad row
 * does not hide the rows after it.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "MirvaloKit/CCStatusReport.h"
#include "MirvaloKit/DeviceAuthzState.h"

using namespace mirvalo;
using kittest::json;

namespace {

using LinkState = CCStatusReport::LinkState;
using Phase = DeviceAuthzState::Phase;

// Sets the phase and leaves the other fields at their defaults, so comparing with it also checks
// that no text was taken over.
DeviceAuthzState flow(Phase phase)
{
    return DeviceAuthzState{.phase = phase};
}

} // namespace

TEST(CCStatusReport, DecodesTheLinkStatus)
{
    struct Case {
        const char* payload;
        std::optional<CCStatusReport> report;
    };
    // A fractional count is cut towards zero, so 3.9 gives 3 and -2.5 gives -2, not -3; 1e300 is
    // held at the largest 64-bit integer. A count or heartbeat of the wrong type is treated as
    // missing, whereas an empty heartbeat string is kept. A bad or missing state rejects the whole
    // payload, and the match minds case and trailing blanks.
    const Case cases[] = {
        {R"({"state":"connected"})", CCStatusReport{LinkState::connected, 0, std::nullopt}},
        {R"({"state":"idle","queuedEvents":3.9})", CCStatusReport{LinkState::idle, 3, std::nullopt}},
        {R"({"state":"connecting","queuedEvents":-2.5,"lastHeartbeat":"2024-05-01T10:00:00Z"})",
         CCStatusReport{LinkState::connecting, -2, "2024-05-01T10:00:00Z"}},
        {R"({"state":"disconnected","queuedEvents":"7","lastHeartbeat":12})",
         CCStatusReport{LinkState::disconnected, 0, std::nullopt}},
        {R"({"state":"disconnected","queuedEvents":1e300})",
         CCStatusReport{LinkState::disconnected, 9223372036854775807LL, std::nullopt}},
        {R"({"state":"idle","lastHeartbeat":""})", CCStatusReport{LinkState::idle, 0, ""}},
        {R"({"state":"Connected"})", std::nullopt},
        {R"({"state":"connected "})", std::nullopt},
        {R"({"state":"enrolled"})", std::nullopt},
        {R"({"state":1})", std::nullopt},
        {R"({"queuedEvents":1})", std::nullopt},
        {R"(["connected"])", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(CCStatusReport::fromPayload(json(c.payload)), c.report) << c.payload;
    // An absent payload is a different input from the JSON null in the last row; both decode to
    // nothing.
    EXPECT_EQ(CCStatusReport::fromPayload(std::optional<JSONValue>()), std::nullopt);
}

TEST(DeviceAuthzState, DecodesThePhaseAndTheTextsThatAreStrings)
{
    struct Case {
        const char* payload;
        std::optional<DeviceAuthzState> state;
    };
    // The phase decides whether there is a record at all; a text that is no string, such as the
    // userCode 42, is dropped by itself. Extra keys like polls are ignored. An empty error stays
    // an empty string while a null one becomes absent, a difference that message() depends on.
    const Case cases[] = {
        {R"({"phase":"awaitingApproval","userCode":42})", flow(Phase::awaitingApproval)},
        {R"({"phase":"awaitingApproval","userCode":"ABCD-EFGH","verificationUri":"https://cc.example/activate",
            "verificationUriComplete":"https://cc.example/activate?user_code=ABCD-EFGH","intervalSeconds":5,"polls":2})",
         DeviceAuthzState{Phase::awaitingApproval, "ABCD-EFGH", "https://cc.example/activate",
                          "https://cc.example/activate?user_code=ABCD-EFGH", std::nullopt}},
        {R"({"phase":"failed","error":""})", DeviceAuthzState{.phase = Phase::failed, .error = ""}},
        {R"({"phase":"failed","error":null,"deviceId":"d"})", flow(Phase::failed)},
        {R"({"phase":"enrolled","verificationUri":["x"]})", flow(Phase::enrolled)},
        {R"({"phase":"AwaitingApproval"})", std::nullopt},
        {R"({"phase":"awaiting"})", std::nullopt},
        {R"({"phase":null})", std::nullopt},
        {R"({"state":"idle"})", std::nullopt},
        {R"("idle")", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(DeviceAuthzState::fromPayload(json(c.payload)), c.state) << c.payload;
    EXPECT_EQ(DeviceAuthzState::fromPayload(std::optional<JSONValue>()), std::nullopt);

    const char* names[] = {"idle", "requesting", "awaitingApproval", "enrolling",
                           "enrolled", "denied", "expired", "failed"};
    for (const char* name : names) {
        // Writes each name into a payload and turns the decoded phase back into text, so a
        // spelling that differs between the two directions is caught.
        const std::optional<DeviceAuthzState> state =
            DeviceAuthzState::fromPayload(json(std::string(R"({"phase":")") + name + "\"}"));
        // Stops the test here, since the next line dereferences state.
        ASSERT_TRUE(state) << name;
        EXPECT_EQ(rawValue(state->phase), name);
    }
}

TEST(DeviceAuthzState, EachPhaseHasItsMessageAndFlags)
{
    struct Case {
        DeviceAuthzState state;
        const char* message;
        bool awaiting;
        bool retryable;
    };
    // Awaiting holds in awaitingApproval alone, and a retry is offered after denied, expired and
    // failed. For a failed flow the presence of the error counts, not its content: an absent error
    // gives the general text, an empty one gives an empty message.
    const Case cases[] = {
        {flow(Phase::idle), "Sin conectar.", false, false},
        {flow(Phase::requesting), "Contactando al Centro de Control…", false, false},
        {flow(Phase::awaitingApproval), "Esperando tu aprobación en el navegador…", true, false},
        {flow(Phase::enrolling), "Aprobado — enrolando este equipo…", false, false},
        {flow(Phase::enrolled), "Conectado. La plataforma quedó operativa.", false, false},
        {flow(Phase::denied), "La aprobación fue denegada.", false, true},
        {flow(Phase::expired), "El código expiró. Vuelve a intentar.", false, true},
        {flow(Phase::failed), "No se pudo conectar la cuenta.", false, true},
        {DeviceAuthzState{.phase = Phase::failed, .error = "enrolamiento falló: 500"}, "enrolamiento falló: 500", false,
         true},
        {DeviceAuthzState{.phase = Phase::failed, .error = ""}, "", false, true},
        // Only a failed flow shows the error.
        {DeviceAuthzState{.phase = Phase::denied, .error = "x"}, "La aprobación fue denegada.", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.state.phase)));
        EXPECT_EQ(c.state.message(), c.message);
        EXPECT_EQ(c.state.isAwaiting(), c.awaiting);
        EXPECT_EQ(c.state.isRetryable(), c.retryable);
    }
}

TEST(DeviceAuthzState, TheVerificationURLPrefersTheCompletePageAndAddsTheCodeOnce)
{
    struct Case {
        std::optional<std::string> code;
        std::optional<std::string> page;
        std::optional<std::string> complete;
        std::optional<std::string> url;
    };
    // The code is joined with "?" or, when the page already has a query, with "&", as in
    // "?lang=es&user_code=AB-12". A page already containing "user_code=" is left alone, even when
    // that text sits in the fragment. An empty code still counts as a code, and a complete page
    // that does not parse gives no URL rather than falling back to the plain page.
    const Case cases[] = {
        {"AB-12", "https://cc.example/activate", std::nullopt, "https://cc.example/activate?user_code=AB-12"},
        {"AB-12", "https://cc.example/activate?lang=es", std::nullopt,
         "https://cc.example/activate?lang=es&user_code=AB-12"},
        {"AB-12", "https://cc.example/activate?user_code=ZZ", std::nullopt, "https://cc.example/activate?user_code=ZZ"},
        {"AB-12", "https://cc.example/x#user_code=", std::nullopt, "https://cc.example/x#user_code="},
        {std::nullopt, "https://cc.example/activate", std::nullopt, "https://cc.example/activate"},
        // The code goes in as it is, not percent-encoded.
        {"A&B=C/é", "https://cc.example/a", std::nullopt, "https://cc.example/a?user_code=A&B=C/é"},
        {"", "https://cc.example/a", std::nullopt, "https://cc.example/a?user_code="},
        // The complete page wins, even when it is no URL.
        {"AB-12", "https://cc.example/activate", "https://cc.example/go?c=AB-12", "https://cc.example/go?c=AB-12"},
        {"AB-12", "https://cc.example/activate", "no es una url", std::nullopt},
        {"AB-12", "https://cc.example/activate", "", std::nullopt},
        {std::nullopt, std::nullopt, "mailto:soporte@cc.example", "mailto:soporte@cc.example"},
        {"AB-12", std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        // A code with a blank breaks the URL it is appended to.
        {"AB 12", "https://cc.example/activate", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const DeviceAuthzState state{Phase::awaitingApproval, c.code, c.page, c.complete, std::nullopt};
        EXPECT_EQ(state.verificationURL(), c.url) << c.page.value_or("<sin página>") << " / "
                                                  << c.complete.value_or("<sin página completa>");
    }
}

TEST(DeviceAuthzState, AURLIsAnAbsoluteURIWithoutBlanksOrControlCharacters)
{
    struct Case {
        const char* text;
        bool parses;
    };
    // The scheme must begin with a letter, which refuses "1http", and may not hold "_" or a blank;
    // "urn:isbn:" passes although it has no slashes. Non-ASCII letters pass, yet U+0085 is
    // refused: in UTF-8 it is the two bytes C2 85, so a test for bytes below 0x20 would miss it.
    // Blanks at either end are not trimmed away.
    const Case cases[] = {
        {"https://cc.example/activate", true},
        {"http://127.0.0.1:8080/a?b=c", true},
        {"x-app+1.0-b:algo", true},
        {"urn:isbn:0451450523", true},
        {"https://cc.example/ñandú", true},
        {"cc.example/activate", false},
        {"/activate", false},
        {":activate", false},
        {"1http://cc.example", false},
        {"ht tp://cc.example", false},
        {"ht_tp://cc.example", false},
        {"https://cc.example/a b", false},
        {"https://cc.example/a\tb", false},
        {"https://cc.example/a\nb", false},
        {"https://cc.example/a\x7f", false},
        {"https://cc.example/a\u0085", false},
        {" https://cc.example", false},
        {"https://cc.example ", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // Without a code nothing is appended, so the result depends on the given text alone.
        const DeviceAuthzState state{.phase = Phase::awaitingApproval, .verificationUri = c.text};
        EXPECT_EQ(state.verificationURL().has_value(), c.parses) << c.text;
    }
}
