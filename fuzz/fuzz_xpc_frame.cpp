// The framing of the XPC stand-in: a stream cut into chunks from one or more senders is
// rebuilt into frames, each from the sender whose bytes began it; a malformed or oversized
// frame breaks the stream, and bytes of another sender in the middle of a frame are refused.
// Every frame encodes again to a frame that decodes equal.
//
// Input: one byte seeding the chunk sizes, one byte whose bits choose the sender of each chunk
// (the same sender, another one, or none), then the stream.

#include <algorithm>
#include <string>
#include <vector>

#include "MirvaloPlatform/XPCError.h"
#include "MirvaloPlatform/XPCFrame.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;

namespace {

std::optional<XPCCredentials> senderFor(unsigned choice)
{
    switch (choice % 3) {
    case 0: return XPCCredentials(std::optional<pid_t>(100), 1000, 1000);
    case 1: return XPCCredentials(std::optional<pid_t>(200), 1000, 1000);
    default: return std::nullopt;
    }
}

bool same(const std::optional<XPCCredentials>& a, const XPCCredentials& b)
{
    return a ? a->sameSender(b) : XPCCredentials().sameSender(b);
}

void checkReencoded(const XPCFrame::Frame& frame)
{
    const std::string bytes = XPCFrame::encode(frame.kind, frame.id, frame.dictionary);
    XPCFrame::Assembler assembler;
    fuzz::check(assembler.append(bytes, std::nullopt), "el frame escrito no se acepta");
    XPCFrame::Frame again;
    XPCCredentials sender;
    fuzz::check(assembler.next(again, sender) == XPCFrame::Assembler::Status::frame, "el frame escrito no se lee");
    fuzz::check(again.kind == frame.kind && again.id == frame.id && again.dictionary == frame.dictionary,
                "el frame escrito se lee distinto");
    fuzz::check(assembler.next(again, sender) == XPCFrame::Assembler::Status::needMore, "sobran bytes tras el frame");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    std::uint32_t seed = data[0] | 0x100u;
    unsigned senders = data[1];
    const std::string_view stream = fuzz::asText(data + 2, size - 2);

    XPCFrame::Assembler assembler;
    // The sender of each chunk, by the stream offset where the chunk begins.
    std::vector<std::pair<std::size_t, std::optional<XPCCredentials>>> chunks;
    std::size_t fed = 0;
    std::size_t frameStart = 0; // where the next frame begins in the stream
    while (fed < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t length = std::min<std::size_t>(stream.size() - fed, 1 + (seed >> 16) % 61);
        std::optional<XPCCredentials> sender = senderFor(senders & 3);
        senders = (senders >> 2) | ((senders & 3) << 6);
        const bool midFrame = fed > frameStart;
        const std::optional<XPCCredentials>* frameSender = nullptr;
        for (const auto& [offset, chunkSender] : chunks)
            if (offset <= frameStart) frameSender = &chunkSender;
        const bool accepted = assembler.append(stream.substr(fed, length), sender);
        if (midFrame && frameSender) {
            const bool sameSender = frameSender->has_value() == sender.has_value()
                && (!sender || sender->sameSender(**frameSender));
            fuzz::check(accepted == sameSender, "la mezcla de remitentes en un frame no se detectó como se debe");
        } else {
            fuzz::check(accepted, "se rechazaron bytes que empiezan un frame");
        }
        if (!accepted) return 0;
        chunks.emplace_back(fed, std::move(sender));
        fed += length;

        for (;;) {
            XPCFrame::Frame frame;
            XPCCredentials from;
            const XPCFrame::Assembler::Status status = assembler.next(frame, from);
            if (status == XPCFrame::Assembler::Status::needMore) break;
            if (status == XPCFrame::Assembler::Status::broken) return 0;
            // The frame came from the chunk that began it.
            const std::optional<XPCCredentials>* began = nullptr;
            for (const auto& [offset, chunkSender] : chunks)
                if (offset <= frameStart) began = &chunkSender;
            fuzz::check(began && same(*began, from), "el frame se atribuye a otro remitente");
            checkReencoded(frame);
            std::size_t frameSize = 4 + 13;
            for (const auto& [key, value] : frame.dictionary.entries()) frameSize += 8 + key.size() + value.size();
            frameStart += frameSize;
            fuzz::check(frameStart <= fed, "un frame más largo que lo recibido");
        }
    }
    return 0;
}
