// The control-centre link on its own: its timings, its backoff, the gateway address, and the session with a
// gateway kept in memory (what the link sends, in which order, and what it does with what it receives). The
// real agent with the test control centre over TLS is in AgentControlCentreTests.

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/WireMessage.h"
#include "MirvaloRuntime/AsyncStream.h"
#include "MirvaloRuntime/OneShot.h"
#include "MirvaloStore/CCLinkStore.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "MirvaloVendor/Ed25519KeyPair.h"
#include "mirvalo_agentd/configuration/SecretsStore.h"
#include "mirvalo_agentd/controlcentre/CCLink.h"
#include "tests/support/Eventually.h"
#include "tests/support/JSONText.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::eventually;
namespace fs = std::filesystem;

namespace {

// ---- Timings, backoff and the gateway address -------------------------------------------------------------

TEST(CCLinkTimings, SettingsThatAreNoPositiveDecimalIntegerLeaveTheDefaults)
{
    // 9223372036854775807 / 10 = 922337203685477580, the largest base whose tenfold still fits: it
    // gives 9223372036854775800, while a base one higher would need 9223372036854775810.
    const std::string tenthOfMax = std::to_string(std::numeric_limits<std::int64_t>::max() / 10);
    struct Case {
        const char* heartbeat; // nullptr: unset
        std::string reconnect; // "-": unset
        CCLink::Timings expected;
    };
    // In order: the heartbeat interval, the base of the reconnect waits and their cap. The default
    // cap is sixty times the base, whereas a base taken from the environment brings a cap of ten
    // times itself, so 500 gives 5000.
    const CCLink::Timings defaults{60000, 1000, 60000};
    // One leading plus sign is accepted. Blanks, a unit, two signs, zero, a minus sign and a
    // number too large for 64 bits are not, and an empty variable counts like an unset one.
    const std::vector<Case> cases{
        {nullptr, "-", defaults},
        {"250", "500", {250, 500, 5000}},
        {"+250", "+500", {250, 500, 5000}},
        {"", "", defaults},
        {"abc", "abc", defaults},
        {" 250", " 500", defaults},
        {"250 ", "500ms", defaults},
        {"+-250", "-+500", defaults},
        {"0", "0", defaults},
        {"-250", "-500", defaults},
        {"99999999999999999999", "99999999999999999999", defaults},
        {nullptr, tenthOfMax, {60000, std::numeric_limits<std::int64_t>::max() / 10,
                                  std::numeric_limits<std::int64_t>::max() / 10 * 10}},
        // Its tenfold does not fit: both stay at their defaults.
        {nullptr, std::to_string(std::numeric_limits<std::int64_t>::max() / 10 + 1), defaults},
    };
    for (const Case& c : cases) {
        Environment environment{{"HOME", "/x"}};
        // A null pointer leaves the variable out of the map altogether, which is a different input
        // from the row with empty texts.
        if (c.heartbeat) environment["MIRVALO_HEARTBEAT_MS"] = c.heartbeat;
        if (c.reconnect != "-") environment["MIRVALO_CC_RECONNECT_MS"] = c.reconnect;
        EXPECT_EQ(CCLink::Timings::fromEnvironment(environment), c.expected)
            << (c.heartbeat ? c.heartbeat : "(unset)") << " / " << c.reconnect;
    }
}

TEST(CCLinkTimings, TheWaitsDoubleUpToThirtyTwoTimesTheBaseWithinTheCapPlusAQuarterOfJitter)
{
    struct Case {
        CCLink::Timings timings;
        std::vector<std::int64_t> delays; // after 0, 1, 2 … consecutive failures
    };
    // In the first row the doubling limit ends the growth: 32 * 1000 = 32000 is still below the
    // cap of 60000. In the second the cap does: after 8 * 500 = 4000 the next step, 8000, is cut
    // to 5000.
    const std::vector<Case> cases{
        {{60000, 1000, 60000}, {1000, 2000, 4000, 8000, 16000, 32000, 32000, 32000, 32000}},
        {{60000, 500, 5000}, {500, 1000, 2000, 4000, 5000, 5000, 5000}},
        // A base whose 32-fold overflows is held at the cap.
        {{60000, std::numeric_limits<std::int64_t>::max() / 10, std::numeric_limits<std::int64_t>::max() / 10 * 10},
            {std::numeric_limits<std::int64_t>::max() / 10, std::numeric_limits<std::int64_t>::max() / 10 * 2,
                std::numeric_limits<std::int64_t>::max() / 10 * 4, std::numeric_limits<std::int64_t>::max() / 10 * 8,
                std::numeric_limits<std::int64_t>::max() / 10 * 10, std::numeric_limits<std::int64_t>::max() / 10 * 10}},
    };
    for (const Case& c : cases) {
        for (std::size_t n = 0; n < c.delays.size(); ++n) {
            EXPECT_EQ(CCLink::reconnectDelayMs(c.timings, static_cast<std::int64_t>(n)), c.delays[n])
                << "base " << c.timings.reconnectBaseMs << ", failures " << n;
        }
    }
    // The limit is a quarter of the delay plus one: 1000 / 4 + 1 = 251 and 500 / 4 + 1 = 126.
    const std::vector<std::pair<std::int64_t, std::int64_t>> jitter{
        {1000, 251}, {2000, 501}, {4000, 1001}, {8000, 2001}, {16000, 4001}, {32000, 8001}, {500, 126}, {5000, 1251}};
    for (const auto& [delay, limit] : jitter) EXPECT_EQ(CCLink::jitterLimitMs(delay), limit) << delay;
}

TEST(CCLinkCommandChecks, ADeadlineEarlierThanNowIsPastAndOneEqualToNowPasses)
{
    // A fixed instant passed in as `now` makes the boundary exact; with the running clock the case
    // of equality could not be hit reliably.
    const Date now{std::chrono::seconds(1700000000)};
    EXPECT_TRUE(CCLink::deadlinePassed(now - std::chrono::seconds(1), now));
    EXPECT_FALSE(CCLink::deadlinePassed(now, now));
    EXPECT_FALSE(CCLink::deadlinePassed(now + std::chrono::seconds(1), now));
}

TEST(CCLinkGateway, TheSchemesAreReplacedAsTextAndGatewayAppended)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://cc.example", "wss://cc.example/gateway"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/gateway"},
        {"https://cc.example/", "wss://cc.example//gateway"},
        {"https://cc.example/base", "wss://cc.example/base/gateway"},
        {"https://a.example/?next=http://b.example", "wss://a.example/?next=ws://b.example/gateway"},
    };
    for (const auto& [enrolled, gateway] : cases) EXPECT_EQ(CCLink::gatewayURL(enrolled), gateway) << enrolled;
}

// ---- The session with a gateway in memory ----------------------------------------------------------------

// A gateway in memory. Each socket the link opens records the request it was opened with and every text it
// sends; the test hands the newest socket messages, closes it from the far side, refuses or holds openings.
class FakeGateway : public std::enable_shared_from_this<FakeGateway> {
public:
    class Socket;

    CCLink::Connector connector();

    std::shared_ptr<Socket> socket(std::size_t index);
    std::size_t socketCount();
    // Every text sent over every socket, in order.
    std::vector<std::string> sent();
    std::vector<WireMessage> sentMessages();

    // Looked at in each open(), so a test can clear it while the link is running and the next
    // attempt gets through.
    std::atomic<bool> refuseOpenings{false};
    std::atomic<bool> holdOpenings{false}; // until the link closes the socket
    // Unlike the flags above this is no atomic and is read without the mutex, so assigning it
    // while the link connects would be a data race.
    std::function<void()> onConnect;       // set before the link starts

private:
    // Guards the two lists below, which the link's side fills while the test reads them.
    std::mutex mutex_;
    std::vector<std::shared_ptr<Socket>> sockets_;
    // One list for all sockets, so the frames of successive connections have one common order:
    // after a heartbeat and an event on the first socket, the second socket's heartbeat is at
    // index 2.
    std::vector<std::string> sent_;
    friend class Socket;
};

// One connection seen from both ends: the link uses the overrides, the test uses deliver() and
// dropByPeer(). Either end sets `closed`, but only close() sets `closedByLink`, which is how a
// test can tell that the link itself ended the connection.
class FakeGateway::Socket final : public CCLink::Socket {
public:
    Socket(std::shared_ptr<FakeGateway> gateway, WebSocketClient::Request request)
        : request(std::move(request)), gateway_(std::move(gateway)), incoming_(AsyncStream<WebSocketClient::Message>::make())
    {
    }

    Awaitable<void> open() override
    {
        // This strong reference lasts across the wait below, so the gateway cannot disappear while
        // an opening is held. A gateway that is already gone acts like one that refuses.
        const auto gateway = gateway_.lock();
        if (!gateway || gateway->refuseOpenings) throw WebSocketError(WebSocketError::Kind::open, "rechazada");
        // A held opening cannot succeed later: the call that ends this wait has already set
        // `closed`, so the next line throws and `opened` stays false.
        if (gateway->holdOpenings) co_await closing_.wait();
        if (closed) throw WebSocketError(WebSocketError::Kind::closed, "cerrada");
        opened = true;
    }

    Awaitable<void> sendText(std::string text) override
    {
        const auto gateway = gateway_.lock();
        // A text sent after the close throws instead of being recorded, so sent() lists only what
        // went out over a socket still open.
        if (!gateway || closed) throw WebSocketError(WebSocketError::Kind::closed, "cerrada");
        // No suspension happens while the lock is held, so the thread that took the mutex is also
        // the one that releases it.
        std::lock_guard lock(gateway->mutex_);
        gateway->sent_.push_back(std::move(text));
        co_return;
    }

    Awaitable<WebSocketClient::Message> receive() override
    {
        std::optional<WebSocketClient::Message> message = co_await incoming_.first.next();
        // The stream yields no value once dropByPeer() has finished it; the link then sees the
        // same kind of error as from any closed socket.
        if (!message) throw WebSocketError(WebSocketError::Kind::closed, "cerrada");
        co_return std::move(*message);
    }

    void close() override
    {
        // Set before the shared shutdown, so whoever sees `closed` after a close by the link finds
        // this flag already true.
        closedByLink = true;
        dropByPeer();
    }

    // With `isText` false the same data arrives as a binary frame.
    void deliver(std::string data, bool isText = true) { incoming_.second.push({isText, std::move(data)}); }
    void dropByPeer()
    {
        // The flag has to be set before the waiter is woken: a held open() checks it as soon as it
        // resumes and would otherwise count as opened. Finishing the stream then ends a receive()
        // that is still waiting.
        closed = true;
        closing_.setValue();
        incoming_.second.finish();
    }

    const WebSocketClient::Request request;
    std::atomic<bool> opened{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> closedByLink{false};

private:
    std::weak_ptr<FakeGateway> gateway_; // the gateway holds its sockets
    // The first half is the reading end for receive(), the second the writing end for deliver()
    // and dropByPeer().
    std::pair<AsyncStream<WebSocketClient::Message>, AsyncStream<WebSocketClient::Message>::Producer> incoming_;
    // Awaited only by an open() that the gateway holds back.
    OneShot<> closing_;
};

CCLink::Connector FakeGateway::connector()
{
    // The lambda keeps a bare `this`, so the gateway has to exist for as long as the link may
    // connect. In the fixture it is a member declared before the link and is thus released after
    // it.
    return [this](WebSocketClient::Request request) -> std::shared_ptr<CCLink::Socket> {
        // Runs before the lock is taken, because a hook that asked the gateway for its sockets
        // would deadlock on this non-recursive mutex. It sees the state just before the opening.
        if (onConnect) onConnect();
        // shared_from_this() needs a gateway owned by a shared_ptr, as the fixture's is; otherwise
        // it throws std::bad_weak_ptr.
        auto socket = std::make_shared<Socket>(shared_from_this(), std::move(request));
        std::lock_guard lock(mutex_);
        // Recorded before the link calls open(), so refused and held openings are part of
        // socketCount() too.
        sockets_.push_back(socket);
        return socket;
    };
}

std::shared_ptr<FakeGateway::Socket> FakeGateway::socket(std::size_t index)
{
    std::lock_guard lock(mutex_);
    // An index not reached yet throws std::out_of_range, so tests wait for a state, a count or a
    // sent text before they ask for a socket.
    return sockets_.at(index);
}

std::size_t FakeGateway::socketCount()
{
    std::lock_guard lock(mutex_);
    return sockets_.size();
}

std::vector<std::string> FakeGateway::sent()
{
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<WireMessage> FakeGateway::sentMessages()
{
    std::vector<WireMessage> messages;
    // sent() takes the lock itself and returns a copy. Locking here as well would deadlock, and
    // this way the decoding does not hold up the link's sends.
    for (const std::string& text : sent()) messages.push_back(WireMessage::decode(text));
    return messages;
}

std::string eventAckText(const std::string& eventId)
{
    return WireMessage::eventAck(eventId).encodedString();
}

// Gives each test its own folder, database, gateway and log. A test lays down the enrolment with
// enrol(), builds the link with makeLink() and drives its coroutines through run(); whatever the
// link then does by itself is awaited with eventually().
class CCLinkSession : public testsupport::LoopFixture {
protected:
    CCLinkSession()
    {
        // This also creates `root`, which the next line needs: SQLite creates a missing database
        // file but not its folder.
        fs::create_directories(root / "config");
        database = std::make_shared<SQLiteDatabase>((root / "audit.sqlite").string());
        store = std::make_shared<CCLinkStore>(database);
    }

    ~CCLinkSession() override
    {
        // The stop is awaited while the store and the gateway still exist, since the link uses
        // both. A test that never called makeLink() has nothing to stop.
        if (link) run(link->stopLink());
    }

    void enrol(const std::string& url = "https://cc.example")
    {
        // Puts an enrolment on disk directly, without running one. The address is pasted into the
        // JSON unescaped, so it must contain no quote or backslash.
        testsupport::writeFile(root / "config/cc.json",
            R"({"url": ")" + url + R"(", "deviceId": "dev-1", "sessionId": "ses-1", "primary": true})");
        testsupport::writeFile(root / "secrets/cc-device-token", "device-token-1");
    }

    // The lines the link logs, from debug up.
    std::vector<std::string> lines()
    {
        std::lock_guard lock(log->mutex);
        return log->lines;
    }

    bool logged(const std::string& text)
    {
        // One copy is searched from end to end; iterators from two separate lines() calls would
        // belong to different vectors.
        const std::vector<std::string> all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    // With the default timings a periodic heartbeat is a minute away, so tests see just the one
    // that opens a connection. Reconnects come almost at once: the waits are 1, 2, 4, 8 and then
    // 10 ms, plus jitter.
    std::shared_ptr<CCLink> makeLink(CCLink::Timings timings = {60000, 1, 10})
    {
        Logger logger("test", "CCLink");
        logger.setLevel(LogLevel::debug);
        logger.setSink([log = log](std::string_view line) {
            std::lock_guard lock(log->mutex);
            log->lines.emplace_back(line);
        });
        // The enrolment gets a logger of its own, without the sink, so lines() holds the link's
        // lines alone. The clear-text test depends on that when it expects exactly one line.
        auto enrollment = std::make_shared<DeviceEnrollment>(loop.executor(), FileSecretsStore(root / "secrets"),
            root / "config", Logger("test", "CCLink"), DeviceEnrollment::Options{});
        // The bus, the supervisor, the configuration manager and the broker are null, so the
        // command tests keep to methods answered by a handler set in the test or by writing the
        // flags file.
        link = std::make_shared<CCLink>(loop.executor(),
            CCLink::Parts{.enrollment = enrollment,
                .store = store,
                .services = []() -> Awaitable<std::vector<ServiceStatusReport>> {
                    // A fixed answer that comes back in the heartbeat, where the first-frame test
                    // looks for the one service and its 2 restarts.
                    co_return std::vector<ServiceStatusReport>{{.id = "com.example.a", .version = "1.0.0",
                        .state = ServiceState::running, .recentRestarts = 2, .cpuPercent = std::nullopt,
                        .memoryMB = std::nullopt}};
                },
                .configEpochs = []() -> Awaitable<std::map<std::string, std::int64_t>> {
                    co_return std::map<std::string, std::int64_t>{{"platform", 3}};
                },
                .logger = logger,
                .timings = timings,
                .connector = gateway->connector(),
                .developmentMode = false,
                .bus = nullptr,
                .supervisor = nullptr,
                .configManager = nullptr,
                .broker = nullptr,
                .flagsFile = root / "config/flags.json"});
        return link;
    }

    std::string state() { return *run(link->statusReport()).find("state")->stringValue(); }

    CCEvent storedEvent(int index)
    {
        // Ids and times grow together from fixed starting points: index 0 is "E-1000" and index
        // 149 is "E-1149", 149 seconds later. The flush test needs this to know which events are
        // the oldest.
        return CCEvent{.eventId = "E-" + std::to_string(1000 + index), .deviceId = "dev-1",
            .ts = Date(std::chrono::seconds(1700000000 + index)), .type = "service.crashed", .payload = std::nullopt};
    }

    std::vector<std::string> sentEventIds()
    {
        std::vector<std::string> ids;
        // Repeats are kept: an event sent in two flushes appears twice, and the tests count on it.
        for (const WireMessage& message : gateway->sentMessages()) {
            if (const auto* event = message.as<CCEvent>()) ids.push_back(event->eventId);
        }
        return ids;
    }

    // Declared first and so destroyed last, after the link, the store and the database that use
    // files inside it.
    testsupport::TemporaryFolder folder;
    fs::path root = folder / "root";
    std::shared_ptr<SQLiteDatabase> database;
    std::shared_ptr<CCLinkStore> store;
    std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
    std::shared_ptr<CCLink> link;
    // Shared with the link's logger: its tasks may log after the test.
    struct Log {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();
};

TEST_F(CCLinkSession, NotEnrolledTheLinkStaysIdleAndDropsEvents)
{
    makeLink();
    // The report is compared whole, so a "lastHeartbeat" member before any heartbeat would fail
    // here.
    EXPECT_EQ(MirvaloJSON::encode(run(link->statusReport())), R"({"queuedEvents":0,"state":"idle"})");
    run(link->start());
    // The second start checks that repeating the call changes nothing; the socket count at the end
    // covers both.
    run(link->start());
    run(link->publish("service.crashed", JSONValue(JSONValue::Object{{"id", JSONValue("a")}})));
    // Without an enrolment the event is not even stored, whereas an enrolled link that is merely
    // stopped keeps it for later.
    EXPECT_EQ(store->pendingCount(), 0);
    EXPECT_EQ(state(), "idle");
    EXPECT_EQ(gateway->socketCount(), 0u);
}

TEST_F(CCLinkSession, TheFirstFrameIsAHeartbeatThenTheLinkIsConnectedAndFlushes)
{
    enrol("https://cc.example/");
    // Stored before the link starts, so the first flush has one event to send: with the heartbeat
    // that makes the two texts awaited below.
    store->enqueue(storedEvent(0));
    makeLink();
    run(link->start());
    ASSERT_TRUE(eventually([&] { return state() == "connected"; }));

    const auto socket = gateway->socket(0);
    EXPECT_EQ(socket->request.url, "wss://cc.example//gateway");
    EXPECT_EQ(socket->request.headers,
        (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer device-token-1"}}));
    EXPECT_EQ(socket->request.openTimeout, WebSocketClient::defaultOpenTimeout);

    // The link can report "connected" before its flush has gone out, so the texts need a wait of
    // their own.
    ASSERT_TRUE(eventually([&] { return gateway->sent().size() == 2; }));
    const std::vector<WireMessage> sent = gateway->sentMessages();
    const Heartbeat* heartbeat = sent[0].as<Heartbeat>();
    ASSERT_NE(heartbeat, nullptr);
    EXPECT_EQ(heartbeat->deviceId, "dev-1");
    EXPECT_EQ(heartbeat->sessionId, "ses-1");
    EXPECT_TRUE(heartbeat->primary);
    EXPECT_EQ(heartbeat->platformVersion, "1.1.0");
    ASSERT_EQ(heartbeat->services.size(), 1u);
    EXPECT_EQ(heartbeat->services[0].recentRestarts, 2);
    EXPECT_EQ(heartbeat->configEpochs, (std::map<std::string, std::int64_t>{{"platform", 3}}));
    EXPECT_FALSE(heartbeat->metrics);
    // No metrics member at all on the wire.
    EXPECT_EQ(gateway->sent()[0].find("metrics"), std::string::npos);
    ASSERT_NE(sent[1].as<CCEvent>(), nullptr);
    EXPECT_EQ(sent[1].as<CCEvent>()->eventId, "E-1000");

    const JSONValue report = run(link->statusReport());
    EXPECT_EQ(*report.find("queuedEvents")->numberValue(), 1);
    const std::string* lastHeartbeat = report.find("lastHeartbeat")->stringValue();
    ASSERT_NE(lastHeartbeat, nullptr);
    EXPECT_TRUE(MirvaloJSON::parseDate(*lastHeartbeat)) << *lastHeartbeat;

    // Published events carry an upper-case id and the enrolled device id; they stay until acknowledged.
    run(link->publish("service.failed", std::nullopt));
    // Three ids and not two: publishing flushes all that is pending, so "E-1000", not acknowledged
    // yet, goes out a second time ahead of the new event.
    ASSERT_TRUE(eventually([&] { return sentEventIds().size() == 3; }));
    // Copied, because the vector the event is read from is a temporary that ends with this
    // statement.
    const CCEvent published = *gateway->sentMessages().back().as<CCEvent>();
    EXPECT_EQ(published.deviceId, "dev-1");
    EXPECT_EQ(published.type, "service.failed");
    EXPECT_FALSE(published.payload);
    // The length of a UUID in text form: 32 hexadecimal digits and 4 hyphens. The next line then
    // rules out lower-case digits.
    EXPECT_EQ(published.eventId.size(), 36u);
    EXPECT_EQ(published.eventId.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(sentEventIds(), (std::vector<std::string>{"E-1000", "E-1000", published.eventId}));
    EXPECT_EQ(store->pendingCount(), 2);

    // Binary frames, text that is no message, messages that are not for the device and acks of unknown ids are
    // passed over; an event-ack removes its event and sends nothing.
    const std::size_t sentBefore = gateway->sent().size();
    socket->deliver(eventAckText("E-1000"), false);
    socket->deliver("no es json");
    socket->deliver(R"({"type":"event-ack"})");
    socket->deliver(WireMessage(*heartbeat).encodedString());
    socket->deliver(eventAckText("E-unknown"));
    // Messages are taken in order, so by now the binary acknowledgement of "E-1000" has been
    // passed over. Had it been honoured, the count would go on to 0 instead of resting at 1.
    socket->deliver(eventAckText(published.eventId));
    ASSERT_TRUE(eventually([&] { return store->pendingCount() == 1; }));
    socket->deliver(eventAckText("E-1000"));
    ASSERT_TRUE(eventually([&] { return store->pendingCount() == 0; }));
    EXPECT_EQ(gateway->sent().size(), sentBefore);
    EXPECT_EQ(state(), "connected");
}

TEST_F(CCLinkSession, AFlushSendsTheHundredOldestAndTheRestAtTheNextFlush)
{
    enrol();
    // Fifty more than one flush takes, so the second flush has a remainder to send.
    for (int i = 0; i < 150; ++i) store->enqueue(storedEvent(i));
    makeLink();
    run(link->start());
    ASSERT_TRUE(eventually([&] { return sentEventIds().size() == 100; }));
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) expected.push_back(storedEvent(i).eventId);
    EXPECT_EQ(sentEventIds(), expected);

    for (int i = 0; i < 100; ++i) gateway->socket(0)->deliver(eventAckText(storedEvent(i).eventId));
    ASSERT_TRUE(eventually([&] { return store->pendingCount() == 50; }));
    EXPECT_EQ(sentEventIds().size(), 100u); // acknowledgements trigger no flush

    // Publishing serves as the trigger for the second flush: 50 events left plus this one make 51,
    // and 100 + 51 = 151 ids in total.
    run(link->publish("service.crashed", std::nullopt));
    ASSERT_TRUE(eventually([&] { return sentEventIds().size() == 151; }));
    const std::vector<std::string> ids = sentEventIds();
    for (int i = 100; i < 150; ++i) EXPECT_EQ(ids[static_cast<std::size_t>(i)], storedEvent(i).eventId);
}

TEST_F(CCLinkSession, AClosedSocketGivesDisconnectedThenANewConnectionHeartbeatFirst)
{
    enrol();
    store->enqueue(storedEvent(0));
    // A long backoff leaves the link disconnected long enough to see it.
    makeLink({60000, 300, 3000});
    run(link->start());
    ASSERT_TRUE(eventually([&] { return gateway->sent().size() == 2; }));

    gateway->socket(0)->dropByPeer();
    // The state is visible only during the first wait, which is 300 ms plus a jitter limited by
    // 300 / 4 + 1 = 76.
    ASSERT_TRUE(eventually([&] { return state() == "disconnected"; }));
    // A heartbeat and an event on each of the two connections make four texts.
    ASSERT_TRUE(eventually([&] { return gateway->sent().size() == 4; }));
    const std::vector<WireMessage> sent = gateway->sentMessages();
    EXPECT_NE(sent[2].as<Heartbeat>(), nullptr);
    ASSERT_NE(sent[3].as<CCEvent>(), nullptr); // unacknowledged: sent again
    EXPECT_EQ(sent[3].as<CCEvent>()->eventId, "E-1000");
    EXPECT_EQ(gateway->socketCount(), 2u);
    EXPECT_EQ(state(), "connected");
}

TEST_F(CCLinkSession, AFailedOpeningLeavesNoHeartbeatAndTheLinkTriesAgain)
{
    enrol();
    gateway->refuseOpenings = true;
    makeLink();
    run(link->start());
    // Refused sockets count as well, so three of them mean that the link went on after at least
    // two failures.
    ASSERT_TRUE(eventually([&] { return gateway->socketCount() >= 3; }));
    EXPECT_TRUE(gateway->sent().empty());
    EXPECT_FALSE(run(link->statusReport()).find("lastHeartbeat"));
    // The link is not started again: its own next attempt has to get through.
    gateway->refuseOpenings = false;
    ASSERT_TRUE(eventually([&] { return state() == "connected"; }));
}

TEST_F(CCLinkSession, TheClearTextWarningPrecedesTheOpeningAndNoLineHoldsTheToken)
{
    enrol("http://cc.example.org");
    gateway->refuseOpenings = true;
    // The hook runs on the link's side while the test reads the result, so both take this mutex.
    std::mutex mutex;
    std::optional<std::vector<std::string>> linesAtOpening;
    gateway->onConnect = [&] {
        std::lock_guard lock(mutex);
        // Only the first opening is kept, since later ones would also see the lines about failed
        // attempts.
        if (!linesAtOpening) linesAtOpening = lines();
    };
    makeLink();
    run(link->start());
    // Waiting for a second socket as well as the failure line makes sure that a whole attempt has
    // failed before the log is examined.
    ASSERT_TRUE(eventually([&] { return gateway->socketCount() >= 2 && logged("CC link caído: rechazada"); }));
    run(link->stopLink());
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(linesAtOpening);
        ASSERT_EQ(linesAtOpening->size(), 1u);
        EXPECT_NE(linesAtOpening->front().find("warning"), std::string::npos) << linesAtOpening->front();
        EXPECT_NE(linesAtOpening->front().find("el CC se alcanza sin TLS: http://cc.example.org — el token viaja sin cifrar"),
            std::string::npos)
            << linesAtOpening->front();
    }
    // The logger is set to debug, so this search covers the link's most detailed output over
    // several attempts.
    for (const std::string& line : lines()) EXPECT_EQ(line.find("device-token-1"), std::string::npos) << line;

    // Connected at last: "CC link conectado" names the enrolled URL, not the gateway's.
    gateway->refuseOpenings = false;
    run(link->start());
    ASSERT_TRUE(eventually([&] { return state() == "connected"; }));
    EXPECT_TRUE(logged("cc=http://cc.example.org [CCLink] CC link conectado"));
}

TEST_F(CCLinkSession, StopLinkDuringAnOpeningClosesItUnusedAndLeavesTheLinkIdle)
{
    enrol();
    gateway->holdOpenings = true;
    makeLink();
    run(link->start());
    // The socket is recorded before its opening is held, so one socket that never opens is enough
    // to catch the link in the middle of connecting.
    ASSERT_TRUE(eventually([&] { return gateway->socketCount() == 1; }));
    EXPECT_EQ(state(), "connecting");

    run(link->stopLink());
    EXPECT_EQ(state(), "idle");
    const auto socket = gateway->socket(0);
    EXPECT_TRUE(socket->closedByLink);
    EXPECT_FALSE(socket->opened);
    // The task ends without another state change or another connection.
    run(link->publish("service.crashed", std::nullopt));
    EXPECT_EQ(state(), "idle");
    EXPECT_EQ(gateway->socketCount(), 1u);
    EXPECT_TRUE(gateway->sent().empty());
}

TEST_F(CCLinkSession, StopLinkClosesTheConnectionAndKeepsTheLastHeartbeat)
{
    enrol();
    makeLink();
    run(link->start());
    ASSERT_TRUE(eventually([&] { return state() == "connected"; }));
    run(link->stopLink());
    // Repeated because stopping a link that is already idle must return and leave the report as it
    // was.
    run(link->stopLink());
    EXPECT_TRUE(gateway->socket(0)->closedByLink);
    const JSONValue report = run(link->statusReport());
    EXPECT_EQ(*report.find("state")->stringValue(), "idle");
    EXPECT_TRUE(report.find("lastHeartbeat"));

    // Queued while stopped, delivered once started again.
    run(link->publish("service.crashed", std::nullopt));
    EXPECT_EQ(store->pendingCount(), 1);
    run(link->start());
    ASSERT_TRUE(eventually([&] { return sentEventIds().size() == 1; }));
    // The restart opened a connection of its own; the socket closed by the stop is not used again.
    EXPECT_EQ(gateway->socketCount(), 2u);
}

// ---- Commands ------------------------------------------------------------------------------------------------

// A session whose control centre signs its commands with a key the device has pinned.
class CCLinkCommands : public CCLinkSession {
protected:
    CCLinkCommands()
    {
        // Both the enrolment and the pinned key are on disk before the link is built, so it does
        // not matter when the link reads them. `key` is ready here although declared last, since
        // members are initialised before the constructor's body runs.
        enrol();
        testsupport::writeFile(root / "secrets/cc-public-key", key.vendorKey().publicKey);
        makeLink();
    }

    // `fields` as a command to the platform, signed, as the gateway sends it.
    std::string signedCommand(const std::string& fields)
    {
        JSONValue command = testsupport::json(fields);
        JSONValue::Object& members = *command.objectValue();
        members.emplace("target", JSONValue("platform"));
        members.emplace("issuedBy", JSONValue("ops"));
        // So far ahead that the deadline check cannot turn the command away while a test runs.
        members.emplace("deadline", JSONValue("2999-01-01T00:00:00Z"));
        members.emplace("sig", JSONValue(""));
        CCCommand decoded = CCCommand::decode(MirvaloJSON::toTree(command));
        // What gets signed is the payload derived from the decoded command, not the JSON text, so
        // the layout of `fields` has no influence on the signature.
        const std::string payload = decoded.signingPayload();
        // A view of the same bytes, not a copy, so `payload` has to stay alive and unchanged until
        // sign() returns.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
        decoded.sig = key.sign(std::span(bytes, payload.size())).signature;
        return WireMessage(std::move(decoded)).encodedString();
    }

    void connect()
    {
        run(link->start());
        // A failed ASSERT returns from this helper alone: the failure is recorded, but the test
        // that called it goes on.
        ASSERT_TRUE(eventually([&] { return state() == "connected"; }));
    }

    // The acknowledgements sent so far, in short: "<cmdId> acked <result>" or "<cmdId> nacked <code> <message>".
    std::vector<std::string> sentAcks()
    {
        std::vector<std::string> acks;
        for (const WireMessage& message : gateway->sentMessages()) {
            const auto* ack = message.as<CCAck>();
            // Heartbeats and events share the list with the acknowledgements and are left out.
            if (!ack) continue;
            acks.push_back(ack->cmdId + " " + CCAck::text(ack->status) + " "
                + (ack->error ? std::to_string(ack->error->code()) + " " + ack->error->message()
                              : testsupport::text(ack->result.value_or(JSONValue()))));
        }
        return acks;
    }

    Ed25519KeyPair key{"cc-key"};
};

TEST_F(CCLinkCommands, TheHandlersAnswerThroughTheAckAndTheUpdateOneLearnsWhetherDualControlWasApproved)
{
    // Filled by the handler without a lock. That holds because the test reads it only after the
    // acknowledgements of all six commands have arrived.
    std::vector<std::string> approvals;
    link->setUpdateHandler([&approvals](JSONValue params, bool approved) -> Awaitable<JSONValue> {
        approvals.push_back(testsupport::text(params) + (approved ? " approved" : " not approved"));
        co_return JSONValue(JSONValue::Object{{"updated", JSONValue("a")}});
    });
    link->setInstallHandler([](JSONValue) -> Awaitable<JSONValue> {
        throw JSONRPCError(RPCErrorCode::invalidParams, "service.install exige {url, sha256, start?}");
        // Not reached, yet needed: the co_return makes this lambda a coroutine, so the exception
        // comes out when the result is awaited and not from the call itself.
        co_return JSONValue();
    });
    link->setPlatformUpdateHandler([](JSONValue) -> Awaitable<JSONValue> {
        // The JSONRPCError above keeps its own code, -32602, in the acknowledgement; this plain
        // exception gets -32603 and its text becomes the message.
        throw std::runtime_error("disco lleno");
        co_return JSONValue();
    });
    connect();
    const std::string approved = R"("dualControl": {"required": true, "approvedBy": "ana"})";
    // Approval takes both `required` and a non-empty `approvedBy`: u1 has neither, u2 lacks the
    // first and u3 the second, so of the four updates only u4 counts as approved.
    const std::vector<std::string> commands{
        R"({"cmdId": "u1", "method": "service.update", "params": {"id": "a"}})",
        R"({"cmdId": "u2", "method": "service.update", "dualControl": {"required": false, "approvedBy": "ana"}})",
        R"({"cmdId": "u3", "method": "service.update", "dualControl": {"required": true, "approvedBy": ""}})",
        R"({"cmdId": "u4", "method": "service.update", "params": [1], )" + approved + "}",
        R"({"cmdId": "i1", "method": "service.install", )" + approved + "}",
        R"({"cmdId": "p1", "method": "platform.update", )" + approved + "}",
    };
    for (const std::string& command : commands) gateway->socket(0)->deliver(signedCommand(command));
    ASSERT_TRUE(eventually([&] { return sentAcks().size() == commands.size(); }));
    // Compared in order: commands delivered back to back are answered in the sequence in which
    // they came.
    EXPECT_EQ(sentAcks(), (std::vector<std::string>{R"(u1 acked {"updated":"a"})", R"(u2 acked {"updated":"a"})",
                              R"(u3 acked {"updated":"a"})", R"(u4 acked {"updated":"a"})",
                              "i1 nacked -32602 service.install exige {url, sha256, start?}",
                              "p1 nacked -32603 disco lleno"}));
    // A command without params reaches the handler as null, and u4 shows that an array is handed
    // over unchanged.
    EXPECT_EQ(approvals, (std::vector<std::string>{R"({"id":"a"} not approved)", "null not approved",
                             "null not approved", "[1] approved"}));
}

TEST_F(CCLinkCommands, ACommandOnceBegunRunsToItsEndAndIsStoredThoughItsConnectionDropsAndTheLinkStops)
{
    // Shared with the handler, which the link keeps and may still be running when the locals of
    // this test are gone.
    auto release = std::make_shared<OneShot<>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    link->setInstallHandler([release, calls](JSONValue) -> Awaitable<JSONValue> {
        ++*calls;
        co_await release->wait();
        co_return JSONValue(JSONValue::Object{{"installed", JSONValue("a")}});
    });
    connect();
    const std::string command = signedCommand(
        R"({"cmdId": "c1", "method": "service.install", "dualControl": {"required": true, "approvedBy": "ana"}})");
    gateway->socket(0)->deliver(command);
    // The handler must have begun before the connection goes, or the test would cover a command
    // that never started.
    ASSERT_TRUE(eventually([&] { return *calls == 1; }));
    // The receive loop waits for the command, so only the stop ends the connection here.
    gateway->socket(0)->dropByPeer();
    run(link->stopLink());
    // Released only after stopLink() has returned, which shows two things: the stop does not wait
    // for the running command, and the command ends while the link is stopped.
    release->setValue();
    ASSERT_TRUE(eventually([&] { return store->cachedAck("c1").has_value(); }));
    EXPECT_EQ(testsupport::text(*store->cachedAck("c1")->result), R"({"installed":"a"})");
    // With no connection left when the command ended, the store is the only place that has its
    // result.
    EXPECT_TRUE(sentAcks().empty());

    // Sent again, the command gets its stored acknowledgement and does not run.
    run(link->start());
    ASSERT_TRUE(eventually([&] { return state() == "connected"; }));
    // The last socket is the new connection; index 0 still names the one that was dropped.
    gateway->socket(gateway->socketCount() - 1)->deliver(command);
    ASSERT_TRUE(eventually([&] { return sentAcks().size() == 1; }));
    EXPECT_EQ(sentAcks()[0], R"(c1 acked {"installed":"a"})");
    EXPECT_EQ(*calls, 1);
}

TEST_F(CCLinkCommands, FlagsSetWritesAnyValueWholeAndAFileThatCannotBeWrittenIsRefusedWithNothingLeftBehind)
{
    connect();
    gateway->socket(0)->deliver(signedCommand(R"({"cmdId": "f1", "method": "flags.set", "params": {"flags": [1]}})"));
    ASSERT_TRUE(eventually([&] { return sentAcks().size() == 1; }));
    EXPECT_EQ(sentAcks()[0], R"(f1 acked {"ok":true})");
    EXPECT_EQ(testsupport::readFile(root / "config/flags.json"), "[1]");

    // A folder where the file should be: the write fails, the temporary file is gone, the folder stays.
    fs::remove(root / "config/flags.json");
    fs::create_directories(root / "config/flags.json/x");
    gateway->socket(0)->deliver(signedCommand(R"({"cmdId": "f2", "method": "flags.set", "params": {"flags": {}}})"));
    ASSERT_TRUE(eventually([&] { return sentAcks().size() == 2; }));
    // rfind() with position 0 tests the start of the text only; what follows the code is an error
    // message that is not compared in full.
    EXPECT_EQ(sentAcks()[1].rfind("f2 nacked -32603 ", 0), 0u) << sentAcks()[1];
    EXPECT_NE(sentAcks()[1].find("flags.json"), std::string::npos) << sentAcks()[1];
    EXPECT_FALSE(fs::exists(root / "config/.flags.json.tmp"));
    EXPECT_TRUE(fs::exists(root / "config/flags.json/x"));
    // A refusal is stored like a success, so the same command sent again can be answered from the
    // store.
    EXPECT_EQ(store->cachedAck("f2")->error->code(), RPCErrorCode::internalError);
}

} // namespace
