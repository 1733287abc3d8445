/*
 * Checks how messages become bytes and come back. Bytes go into an Assembler through append
 * together with their sender, and next is then called until it yields no further frame; a stream
 * that cannot go on shows as false from append or as broken from next. Malformed input is put
 * together by hand, independently of encode: a four-byte length, then a body of kind, eight-byte
 * id, four-byte entry count and entries whose key and value each follow a four-byte length.
 */
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "MirvaloPlatform/XPCError.h"
#include "MirvaloPlatform/XPCFrame.h"
#include "XPCTestSupport.h"

namespace mirvalo {
namespace {

using testing::dictionaryOf;
using Status = XPCFrame::Assembler::Status;

// Takes the highest byte first: 258 in four bytes uses shifts 24, 16, 8 and 0 and gives 00 00 01
// 02.
std::string bigEndian(std::uint64_t value, int bytes)
{
    std::string out;
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
    return out;
}

// The length counts the body without its own four bytes, so a body of 3 bytes starts with 00 00 00
// 03.
std::string frameWithBody(const std::string& body)
{
    return bigEndian(body.size(), 4) + body;
}

TEST(XPCFrame, FramesSurviveAnySplitWithEmptyAndBinaryValues)
{
    const XPCDictionary first = dictionaryOf({{"request", "{\"op\":\"x\"}"}, {"empty", ""}, {"bin", std::string("\0\xff\n", 3)}});
    const XPCDictionary second;
    std::string stream = XPCFrame::encode(XPCFrame::Kind::request, 7, first);
    // The top bit of this id is set, so an id treated as signed or cut to 32 bits would not come
    // back equal.
    stream += XPCFrame::encode(XPCFrame::Kind::reply, 0xfedcba9876543210ULL, second);

    const XPCCredentials sender(std::optional<pid_t>(::getpid()), ::getuid(), ::getgid());
    // One byte at a time splits every field, five cuts across them, and the full size delivers
    // both frames in one append, which is why next is called in a loop.
    for (std::size_t step : {std::size_t(1), std::size_t(5), stream.size()}) {
        XPCFrame::Assembler assembler;
        std::vector<XPCFrame::Frame> frames;
        for (std::size_t at = 0; at < stream.size(); at += step) {
            ASSERT_TRUE(assembler.append(std::string_view(stream).substr(at, step), sender));
            XPCFrame::Frame frame;
            XPCCredentials frameSender;
            while (assembler.next(frame, frameSender) == Status::frame) {
                EXPECT_EQ(frameSender.pid(), std::optional<pid_t>(::getpid()));
                frames.push_back(frame);
            }
        }
        ASSERT_EQ(frames.size(), 2u) << "step " << step;
        EXPECT_EQ(frames[0].kind, XPCFrame::Kind::request);
        EXPECT_EQ(frames[0].id, 7u);
        EXPECT_EQ(frames[0].dictionary, first);
        ASSERT_NE(frames[0].dictionary.data("empty"), nullptr);
        EXPECT_EQ(frames[0].dictionary.data("absent"), nullptr);
        EXPECT_EQ(frames[1].kind, XPCFrame::Kind::reply);
        EXPECT_EQ(frames[1].id, 0xfedcba9876543210ULL);
        EXPECT_TRUE(frames[1].dictionary.empty());
    }
}

TEST(XPCFrame, MalformedOrOversizedFramesBreakTheStream)
{
    // Kind and id only, nine bytes. On its own it lacks the entry count, which makes it the body
    // that is too short.
    const std::string header = std::string(1, '\2') + bigEndian(1, 8);
    const std::string entry = bigEndian(1, 4) + "k" + bigEndian(1, 4) + "v";
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"unknown kind", frameWithBody(std::string(1, '\7') + bigEndian(1, 8) + bigEndian(0, 4))},
        {"body shorter than its fixed part", frameWithBody(header)},
        {"entry count beyond the body", frameWithBody(header + bigEndian(2, 4) + entry)},
        {"value length beyond the body", frameWithBody(header + bigEndian(1, 4) + bigEndian(1, 4) + "k" + bigEndian(9, 4) + "v")},
        {"bytes after the last entry", frameWithBody(header + bigEndian(1, 4) + entry + "x")},
        {"a key twice", frameWithBody(header + bigEndian(2, 4) + entry + entry)},
        // Only the length is there: the frame is refused before its body is read.
        {"length above 16 MiB", bigEndian(XPCFrame::maxBodySize + 1, 4)},
    };
    for (const auto& c : cases) {
        XPCFrame::Assembler assembler;
        // append accepts these bytes; the fault is reported when next tries to read a frame from
        // them.
        ASSERT_TRUE(assembler.append(c.bytes, std::nullopt));
        XPCFrame::Frame frame;
        XPCCredentials sender;
        EXPECT_EQ(assembler.next(frame, sender), Status::broken) << c.name;
    }
}

TEST(XPCFrame, TheLimitIsOnTheBody)
{
    // Kind, id, count, two lengths and the key take 22 bytes, so a value of 16777194 bytes fills
    // the body to exactly 16777216. The length prefix is not counted, hence the + 4 below.
    const std::size_t fixed = 1 + 8 + 4 + 8 + 1; // one entry with a one-byte key
    XPCDictionary atLimit = dictionaryOf({{"k", std::string(XPCFrame::maxBodySize - fixed, 'x')}});
    EXPECT_EQ(XPCFrame::encode(XPCFrame::Kind::message, 1, atLimit).size(), XPCFrame::maxBodySize + 4);

    // One byte more gives the 16777217 named in the error.
    XPCDictionary above = dictionaryOf({{"k", std::string(XPCFrame::maxBodySize - fixed + 1, 'x')}});
    try {
        XPCFrame::encode(XPCFrame::Kind::message, 1, above);
        FAIL() << "encoded a frame above the limit";
    } catch (const XPCError& error) {
        EXPECT_EQ(error.kind(), XPCError::Kind::messageTooLarge);
        EXPECT_STREQ(error.what(), "mensaje XPC demasiado grande: 16777217 bytes (máximo 16777216)");
    }
}

TEST(XPCFrame, BytesOfAnotherSenderInsideAFrameBreakTheStream)
{
    const std::string frame = XPCFrame::encode(XPCFrame::Kind::request, 1, dictionaryOf({{"k", "v"}}));
    const XPCCredentials one(std::optional<pid_t>(100), 1000, 1000);
    // Differs from the first sender in the process id alone, which is enough to count as another.
    const XPCCredentials other(std::optional<pid_t>(101), 1000, 1000);

    XPCFrame::Assembler assembler;
    // Six bytes end inside the id, so the rest would complete a frame begun by someone else. A
    // frame is reported with one sender, so append refuses the mixture.
    ASSERT_TRUE(assembler.append(frame.substr(0, 6), one));
    EXPECT_FALSE(assembler.append(frame.substr(6), other));

    // Between frames a new sender is fine, and each frame keeps its own.
    XPCFrame::Assembler between;
    XPCFrame::Frame decoded;
    XPCCredentials sender;
    ASSERT_TRUE(between.append(frame, one));
    ASSERT_EQ(between.next(decoded, sender), Status::frame);
    EXPECT_EQ(sender.pid(), std::optional<pid_t>(100));
    ASSERT_TRUE(between.append(frame, other));
    ASSERT_EQ(between.next(decoded, sender), Status::frame);
    EXPECT_EQ(sender.pid(), std::optional<pid_t>(101));
}

} // namespace
} // namespace mirvalo
