/*
 * Checks the two framing stages on plain buffers, with no socket or loop. The encoder appends a
 * four-byte big-endian length and the payload; the decoder takes whole frames out of an
 * InboundBuffer and leaves an incomplete one there for the next read. feed() imitates a connection
 * by appending one chunk at a time and draining the buffer after each, which lets a test state
 * exactly which read delivers which frame.
 */
#include "MirvaloBus/FrameByteDecoder.h"
#include "MirvaloBus/FrameByteEncoder.h"
#include "RawFrames.h"

#include <gtest/gtest.h>

namespace mirvalo {
namespace {

using rawframes::framed;

// A length field with no payload behind it, for announcing sizes that are never sent.
std::string header(std::uint32_t length)
{
    const auto bytes = FrameByteEncoder::header(length);
    return std::string(bytes.data(), bytes.size());
}

// Feeds `chunks` one read at a time and collects what each read delivers.
std::vector<std::vector<std::string>> feed(const FrameByteDecoder& decoder, const std::vector<std::string>& chunks)
{
    InboundBuffer buffer;
    std::vector<std::vector<std::string>> deliveries;
    for (const auto& chunk : chunks) {
        buffer.append(chunk);
        std::vector<std::string> delivered;
        // The loop tests whether a frame is present, not whether it has content, so zero-length
        // frames are collected too. An empty optional means that the buffer holds no further whole
        // frame.
        while (auto frame = decoder.decode(buffer)) {
            delivered.push_back(std::move(*frame));
        }
        deliveries.push_back(std::move(delivered));
    }
    return deliveries;
}

TEST(FrameStagesTest, EncoderWritesTheBigEndianLengthThenThePayload)
{
    // The explicit size 7 is needed because the literal starts with zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(framed("abc"), std::string("\0\0\0\3abc", 7));
    EXPECT_EQ(framed(""), std::string("\0\0\0\0", 4));
    EXPECT_EQ(header(0x01020304), "\x01\x02\x03\x04");
    std::string out = "x";
    FrameByteEncoder{}.encode("yz", out);
    EXPECT_EQ(out, std::string("x\0\0\0\2yz", 7)); // appended, nothing replaced
}

TEST(FrameStagesTest, DecoderDeliversEachFrameOnceWhenItsLastByteArrives)
{
    const FrameByteDecoder decoder{16};
    // This frame is 4 + 7 = 11 bytes long and the next one 4 + 6 = 10. The cuts in the table count
    // from there: 6 bytes are the header and two payload bytes, 5 bytes of the second frame are
    // its header and one letter.
    const std::string one = framed("{\"a\":1}");
    const std::string two = framed("second");
    using Deliveries = std::vector<std::vector<std::string>>;
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        // One inner list per chunk, empty where a read completes no frame.
        Deliveries expected;
    };
    const Case cases[] = {
        {"header split over reads", {one.substr(0, 1), one.substr(1, 2), one.substr(3)}, {{}, {}, {"{\"a\":1}"}}},
        {"payload split over reads", {one.substr(0, 6), one.substr(6, 3), one.substr(9)}, {{}, {}, {"{\"a\":1}"}}},
        {"two frames in one read", {one + two}, {{"{\"a\":1}", "second"}}},
        {"a frame and a half", {one + two.substr(0, 5), two.substr(5)}, {{"{\"a\":1}"}, {"second"}}},
        {"zero-length frame", {framed("") + framed("")}, {{"", ""}}},
        {"the maximum itself", {framed(std::string(16, 'm'))}, {{std::string(16, 'm')}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed(decoder, c.chunks), c.expected);
    }
}

TEST(FrameStagesTest, OversizedHeaderFailsAsSoonAsItsFourBytesArrive)
{
    const FrameByteDecoder decoder{16};
    InboundBuffer buffer;
    // Three of the four length bytes are not enough to judge the size, so the decoder asks for
    // more instead of failing.
    buffer.append(header(17).substr(0, 3));
    EXPECT_EQ(decoder.decode(buffer), std::nullopt);
    buffer.append(header(17).substr(3)); // no payload byte yet
    try {
        decoder.decode(buffer);
        ADD_FAILURE() << "an oversized header passed";
    } catch (const FramingError& error) {
        EXPECT_EQ(error, FramingError::frameTooLarge(17, 16));
    }
    // A frame already whole before the oversized one is still delivered first.
    InboundBuffer mixed;
    mixed.append(framed("ok") + header(1000));
    EXPECT_EQ(decoder.decode(mixed), "ok");
    EXPECT_THROW(decoder.decode(mixed), FramingError);
}

TEST(FrameStagesTest, EndOfInputDeliversWholeFramesAndDropsAnIncompleteTail)
{
    const FrameByteDecoder decoder{1024};
    const std::string second = framed("second");
    InboundBuffer buffer;
    buffer.append(framed("first") + second.substr(0, second.size() / 2));
    // Half of the second frame is 5 bytes, its header and one letter. At the end of input that
    // remainder is discarded, whereas an oversized header still throws.
    EXPECT_EQ(decoder.decodeLast(buffer, true), std::vector<std::string>{"first"});

    InboundBuffer oversized;
    oversized.append(header(2000));
    EXPECT_THROW(decoder.decodeLast(oversized, true), FramingError);

    InboundBuffer headerOnly;
    headerOnly.append(header(5).substr(0, 2));
    EXPECT_TRUE(decoder.decodeLast(headerOnly, true).empty());
}

TEST(FrameStagesTest, LargePayloadsSurviveTheBufferGrowing)
{
    const FrameByteDecoder decoder{Framing::defaultMaxFrameLength};
    std::string big(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t index = 0; index < big.size(); ++index) {
        big[index] = static_cast<char>(index * 31);
    }
    const std::string stream = framed("small") + framed(big) + framed("after");
    std::vector<std::string> chunks;
    // The stream has 3145757 bytes, which makes 45 chunks, the last one shorter since substr stops
    // at the end. The large frame therefore grows in the buffer over many reads, with a small
    // frame before it in the first chunk and one after it in the last.
    for (std::size_t at = 0; at < stream.size(); at += 70000) {
        chunks.push_back(stream.substr(at, 70000));
    }
    std::vector<std::string> all;
    for (auto& delivered : feed(decoder, chunks)) {
        all.insert(all.end(), delivered.begin(), delivered.end());
    }
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], "small");
    EXPECT_TRUE(all[1] == big);
    EXPECT_EQ(all[2], "after");
}

} // namespace
} // namespace mirvalo
