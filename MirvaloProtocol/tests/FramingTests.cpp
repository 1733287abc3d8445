/*
 * Tests the length-prefixed framing of a byte stream: four bytes of big-endian length, then the
 * payload. Encoding is checked against literal bytes and at the largest length the header can
 * express. Decoding feeds chunks to a FrameDecoder, which keeps incomplete bytes between calls and
 * returns the payloads completed by each one. The decoder applies a maximum length as soon as a
 * header is complete, and once it has refused a frame it goes on failing.
 */
#include <sys/mman.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MirvaloProtocol/Framing.h"

using namespace mirvalo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Builds a header without a payload, so a test can announce lengths it does not send. Each cast
// keeps the low 8 bits: 16777217 is 0x01000001 and gives the bytes 1, 0, 0, 1.
std::string header(std::uint32_t length)
{
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

// The failure of one append call; fails the test when the call succeeds.
FramingError failureOf(FrameDecoder& decoder, std::string_view chunk)
{
    try {
        decoder.append(chunk);
    } catch (const FramingError& error) {
        return error;
    }
    // Marks the test as failed but does not leave the function, so a value must still be returned.
    // The error with 0 and 0 equals none of those the tests expect.
    ADD_FAILURE() << "append succeeded";
    return FramingError::frameTooLarge(0, 0);
}

} // namespace

TEST(Framing, EncodeWritesTheBigEndianLength)
{
    // The explicit size 9 is needed because the literal starts with NUL bytes, at which the string
    // would otherwise end.
    EXPECT_EQ(Framing::encode("hello"), std::string("\0\0\0\5hello", 9));
    EXPECT_EQ(Framing::encode(""), std::string(4, '\0'));
    // 0x010203 gives a different value in each length byte, so a swapped byte order cannot pass.
    const std::string payload(0x010203, 'x');
    const std::string frame = Framing::encode(payload);
    EXPECT_EQ(frame.substr(0, 4), std::string("\0\1\2\3", 4));
    EXPECT_EQ(frame.substr(4), payload);
    // No maximum is applied when writing.
    const std::string large(Framing::defaultMaxFrameLength + 1, 'y');
    EXPECT_EQ(Framing::encode(large).size(), large.size() + 4);
}

TEST(Framing, EncodeRefusesWhatFourBytesCannotExpress)
{
    // 2^32 bytes of address space that are never touched: the length is checked first.
    const std::size_t size = std::size_t{1} << 32;
    // 2^32 is one more than the largest 32-bit length. MAP_NORESERVE and read-only pages give a
    // view of that size without using 4 GiB of memory.
    void* memory = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) GTEST_SKIP() << "no address space for a 4 GiB mapping";
    const std::string_view payload(static_cast<const char*>(memory), size);
    try {
        Framing::encode(payload);
        // Does not end the test, so the mapping is still released below.
        ADD_FAILURE() << "a 4 GiB payload was framed";
    } catch (const FramingError& error) {
        // The error carries the full length; cut down to 32 bits it would be 0.
        EXPECT_EQ(error.length(), size);
        EXPECT_EQ(error.max(), 4294967295u);
        EXPECT_EQ(error.description(), "frame de 4294967296 bytes excede el máximo de 4294967295");
    }
    munmap(memory, size);
}

TEST(FrameDecoder, SplitsAnyCutOfTheStream)
{
    // Four frames of 11, 4, 7 and 304 bytes, 326 in all. The empty one checks that a payload of no
    // bytes is still delivered.
    const std::string stream = Framing::encode("{\"a\":1}") + Framing::encode("") + Framing::encode("xyz")
        + Framing::encode(std::string(300, 'p'));
    const std::vector<std::string> expected = {"{\"a\":1}", "", "xyz", std::string(300, 'p')};

    // Each cut: chunk sizes used in turn until the stream is delivered.
    const std::vector<std::vector<std::size_t>> cuts = {
        {1}, {2}, {3}, {4}, {5}, {7}, {11}, {stream.size()}, {0, 1}, {4, 0, 7, 300}, {stream.size() - 1, 1},
    };
    for (const auto& sizes : cuts) {
        SCOPED_TRACE(::testing::PrintToString(sizes));
        FrameDecoder decoder;
        std::vector<std::string> payloads;
        std::size_t at = 0;
        // Goes round the sizes until the stream is used up, with the last chunk clipped to what is
        // left. A list may contain 0 to deliver empty chunks, but needs at least one other size or
        // the loop would not end.
        for (std::size_t turn = 0; at < stream.size(); ++turn) {
            const std::size_t size = std::min(sizes[turn % sizes.size()], stream.size() - at);
            for (std::string& payload : decoder.append(std::string_view(stream).substr(at, size)))
                payloads.push_back(std::move(payload));
            at += size;
        }
        EXPECT_EQ(payloads, expected);
        EXPECT_EQ(decoder.pendingBytes(), 0u);
    }
}

TEST(FrameDecoder, OneByteAtATime)
{
    const std::string frame = Framing::encode("hola");
    FrameDecoder decoder;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        EXPECT_THAT(decoder.append(frame.substr(i, 1)), IsEmpty());
        // Header bytes count as pending too, so the number grows by one per byte until the frame
        // is complete.
        EXPECT_EQ(decoder.pendingBytes(), i + 1);
    }
    EXPECT_THAT(decoder.append(frame.substr(frame.size() - 1)), ElementsAre("hola"));
    EXPECT_EQ(decoder.pendingBytes(), 0u);
}

TEST(FrameDecoder, SeveralFramesInOneChunk)
{
    FrameDecoder decoder;
    // The chunk ends inside the third frame's header, so the decoder has to keep 3 bytes before it
    // can know the length.
    const std::string chunk = Framing::encode("uno") + Framing::encode("dos") + Framing::encode("tres").substr(0, 3);
    EXPECT_THAT(decoder.append(chunk), ElementsAre("uno", "dos"));
    EXPECT_EQ(decoder.pendingBytes(), 3u);
    EXPECT_THAT(decoder.append(Framing::encode("tres").substr(3)), ElementsAre("tres"));
    // Four zero bytes are a whole frame; its empty payload comes out at once, without waiting for
    // more input.
    EXPECT_THAT(decoder.append(std::string(4, '\0')), ElementsAre(""));
    EXPECT_EQ(decoder.pendingBytes(), 0u);
}

TEST(FrameDecoder, TheMaximumIsAcceptedAndOneMoreRefusedAtTheHeader)
{
    FrameDecoder accepting;
    EXPECT_EQ(accepting.maxFrameLength(), 16777216u);
    EXPECT_THAT(accepting.append(header(16777216)), IsEmpty());
    // One byte short of the announced length, so nothing comes out until the "b" arrives.
    EXPECT_THAT(accepting.append(std::string(16777215, 'a')), IsEmpty());
    const std::vector<std::string> payloads = accepting.append("b");
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].size(), 16777216u);
    EXPECT_EQ(payloads[0].back(), 'b');
    EXPECT_EQ(accepting.pendingBytes(), 0u);

    // Refused with the header alone, before any payload byte.
    FrameDecoder refusing;
    // Three bytes do not make a length yet, so there is nothing to refuse; the fourth one triggers
    // the failure.
    EXPECT_THAT(refusing.append(header(16777217).substr(0, 3)), IsEmpty());
    const FramingError error = failureOf(refusing, header(16777217).substr(3));
    EXPECT_EQ(error, FramingError::frameTooLarge(16777217, 16777216));
    EXPECT_EQ(error.description(), "frame de 16777217 bytes excede el máximo de 16777216");
    // The refused header is not consumed and stays counted as pending.
    EXPECT_EQ(refusing.pendingBytes(), 4u);

    FrameDecoder largest;
    // The length is read as unsigned: with all bits set it is 4294967295, not -1.
    EXPECT_EQ(failureOf(largest, header(0xFFFFFFFFu)).description(),
              "frame de 4294967295 bytes excede el máximo de 16777216");
}

TEST(FrameDecoder, FailureDropsTheCallsPayloadsAndSticks)
{
    FrameDecoder decoder(10);
    EXPECT_THAT(decoder.append(Framing::encode("antes")), ElementsAre("antes"));

    // One complete frame, then a header above the maximum and two bytes after it.
    const std::string chunk = Framing::encode("perdido") + header(11) + "zz";
    // "perdido" has 7 bytes and fits the maximum of 10, but the exception replaces the return
    // value, so its payload is lost.
    EXPECT_EQ(failureOf(decoder, chunk), FramingError::frameTooLarge(11, 10));
    // The 11 bytes of the complete frame are gone; 4 of the header and the 2 after it remain.
    EXPECT_EQ(decoder.pendingBytes(), 6u);

    // Later calls fail the same way, whatever they bring.
    EXPECT_EQ(failureOf(decoder, Framing::encode("ok")), FramingError::frameTooLarge(11, 10));
    // The refused call still added its 6 bytes, 4 of header and 2 of payload, to the 6 already
    // held.
    EXPECT_EQ(decoder.pendingBytes(), 12u);
    EXPECT_EQ(failureOf(decoder, ""), FramingError::frameTooLarge(11, 10));
}

TEST(FrameDecoder, PayloadsAreNotInspected)
{
    // Neither payload is valid JSON and the second is not even UTF-8; only the length of 2 matters
    // against the maximum of 3.
    FrameDecoder decoder(3);
    EXPECT_THAT(decoder.append(Framing::encode("{x") + Framing::encode("\xff\xfe")), ElementsAre("{x", "\xff\xfe"));
}
