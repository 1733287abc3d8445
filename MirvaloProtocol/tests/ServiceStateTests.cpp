/*
 * Pins the text form of the service states and checks it as a bare enum value, as a standalone
 * JSON string and inside a larger JSON object. The enum's list, the raw-text lookup and the
 * generic JSON readers and writers are held against the same literals, so a renamed or reordered
 * state shows up here.
 */
#include <unordered_set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/ServiceState.h"

using namespace mirvalo;

TEST(ServiceState, EveryStateSurvivesAWriteAndARead)
{
    // Matched to allServiceStates by index, so the order is pinned as well as the spelling.
    const char* const expected[] = {"discovered", "resolved", "configured", "starting", "running",    "degraded",
                                    "blocked",    "failed",   "stopping",   "stopped",  "quarantined"};
    // Has to stop the test: with a longer list the loop would read past the end of expected.
    ASSERT_EQ(allServiceStates.size(), 11u);
    EXPECT_EQ(allServiceStates.front(), ServiceState::discovered);
    EXPECT_EQ(allServiceStates.back(), ServiceState::quarantined);
    std::unordered_set<ServiceState> seen;
    for (std::size_t i = 0; i < allServiceStates.size(); ++i) {
        const ServiceState state = allServiceStates[i];
        SCOPED_TRACE(expected[i]);
        // insert reports false for a state already in the set, which catches a duplicate in the
        // list.
        EXPECT_TRUE(seen.insert(state).second);
        EXPECT_EQ(rawValue(state), expected[i]);
        EXPECT_EQ(serviceStateFromRawValue(expected[i]), state);
        const std::string text = MirvaloJSON::encode(toJSONTree(state));
        EXPECT_EQ(text, std::string("\"") + expected[i] + "\"");
        EXPECT_EQ(readJSON<ServiceState>(MirvaloJSON::parse(text)), state);
    }
}

TEST(ServiceState, RefusesOtherValues)
{
    // Nothing is trimmed or case-folded, and "stop" does not pass as a prefix of "stopped".
    for (const char* text : {"Running", " running", "running ", "", "RUNNING", "stop"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(serviceStateFromRawValue(text), std::nullopt);
    }

    struct Case {
        const char* json;
        const char* failure;
    };
    // An unknown text is repeated after the message, even when empty, while null counts as a
    // missing member rather than a wrong type.
    const Case cases[] = {
        {R"({"state":"Running"})", "state: estado de servicio desconocido: Running"},
        {R"({"state":""})", "state: estado de servicio desconocido: "},
        {R"({"state":5})", "state: se esperaba un texto"},
        {R"({"state":null})", "state: falta el campo obligatorio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            RecordReader(MirvaloJSON::parse(c.json)).required<ServiceState>("state");
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.describeWithPath(), c.failure);
        }
    }
}

TEST(ServiceState, InsideRecords)
{
    boost::json::object object;
    putJSON(object, "states", std::vector<ServiceState>{ServiceState::running, ServiceState::failed});
    putJSON(object, "last", std::optional<ServiceState>(ServiceState::stopped));
    // Members come out sorted by key: "states" was put first, yet "last" is written first.
    EXPECT_EQ(MirvaloJSON::encode(boost::json::value(object)), R"({"last":"stopped","states":["running","failed"]})");
    EXPECT_EQ(readJSON<std::vector<ServiceState>>(object.at("states")),
              (std::vector<ServiceState>{ServiceState::running, ServiceState::failed}));
}
