/*
 * Reads JSON text into values, writes values as text with sorted keys, and converts dates. Reading
 * runs a Boost.JSON parser over the whole text with one of two handlers: ValueBuilder makes a
 * JSONValue directly and can also keep chosen numbers exactly, while TreeBuilder makes a Boost
 * tree. Both pass numbers with a fraction or exponent to NumberText, and their callers take the
 * result only after the parse has succeeded. fromTree and toTree convert between the two forms.
 * The writers append to one string as they recurse. The stack of pending values is the only state
 * kept between calls, one per thread.
 */
#include "MirvaloProtocol/MirvaloJSON.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <span>
#include <vector>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

namespace mirvalo {

std::string DecodingError::describeWithPath() const
{
    return path_.empty() ? description() : path_ + ": " + description();
}

namespace MirvaloJSON {
namespace {

    namespace json = boost::json;

    std::string parseFailure(boost::system::error_code ec)
    {
        // Depth gets its own message because the limit is this library's choice; other failures
        // carry Boost's own text.
        if (ec == json::error::too_deep)
            return "JSON anidado a más de " + std::to_string(maxDepth) + " niveles";
        return "JSON mal formado (" + ec.message() + ")";
    }

    // The parser's own reading of a number with a fraction or an exponent is not always the
    // nearest double (13.387664401253275 came out one unit in the last place above), so what
    // the writer wrote would not read back the same. The number's text is read again here,
    // correctly rounded; the parser's value stays only for a text beyond the range of a
    // double, which it reads as infinity or zero.
    class NumberText {
    public:
        void append(json::string_view part) { text_.append(part.data(), part.size()); }

        // The number ending with `last`; nothing, with the parse stopped, for one beyond the
        // range of a double (refused where it stands, even in a member that a later duplicate
        // key would replace).
        std::optional<double> take(json::string_view last, double parsed, boost::system::error_code& ec)
        {
            // A number that came in one piece is read where it lies. Only when earlier parts are
            // waiting is it joined first: "12." and then "5" are read as "12.5".
            std::string_view text(last.data(), last.size());
            if (!text_.empty()) {
                text_.append(last.data(), last.size());
                text = text_;
            }
            double value = 0;
            // from_chars ignores the locale and leaves value untouched when the result is out of
            // range, so the parser's reading takes over: "1e400" becomes infinity and is refused
            // below, "1e-400" becomes zero and is accepted.
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size()) value = parsed;
            // Cleared before either return, so that the next number does not start with this one's
            // digits.
            text_.clear();
            if (std::isfinite(value)) return value;
            // The flag sets this refusal apart from the parser's own errors; the callers look at
            // it first to choose their message. ec must be set as well, since the handler is about
            // to return false.
            nonFinite_ = true;
            ec = json::error::exponent_overflow;
            return std::nullopt;
        }

        // True once a number beyond the range of a double stopped the parse.
        bool refusedNonFinite() const noexcept { return nonFinite_; }

    private:
        std::string text_; // the parts of a number split across buffers
        bool nonFinite_ = false;
    };

    // Builds a Boost.JSON tree as the library's own parser does, with numbers read by
    // `NumberText`.
    class TreeBuilder {
    public:
        // The parser requires these four limits of its handler and stops with an error when one is
        // passed.
        static constexpr std::size_t max_array_size = json::array::max_size();
        static constexpr std::size_t max_object_size = json::object::max_size();
        static constexpr std::size_t max_string_size = json::string::max_size();
        static constexpr std::size_t max_key_size = json::string::max_size();

        // The stack must be reset before the first push; this also fixes the storage that the
        // finished tree is allocated from.
        explicit TreeBuilder(json::storage_ptr storage) { stack_.reset(std::move(storage)); }

        // Valid only after a complete parse, when a single finished value is left on the stack.
        json::value take() { return stack_.release(); }
        bool refusedNonFinite() const noexcept { return number_.refusedNonFinite(); }

        bool on_document_begin(boost::system::error_code&) { return true; }
        bool on_document_end(boost::system::error_code&) { return true; }
        bool on_array_begin(boost::system::error_code&) { return true; }
        // The begin event needs no work, because this one brings the element count: the top n
        // values are taken off the stack and replaced by one array. Objects work the same way,
        // with keys and values.
        bool on_array_end(std::size_t n, boost::system::error_code&)
        {
            stack_.push_array(n);
            return true;
        }
        bool on_object_begin(boost::system::error_code&) { return true; }
        bool on_object_end(std::size_t n, boost::system::error_code&)
        {
            stack_.push_object(n);
            return true;
        }
        // Parts stay on the stack as loose characters until on_string, or on_key for a name, joins
        // them with the last piece.
        bool on_string_part(json::string_view part, std::size_t, boost::system::error_code&)
        {
            stack_.push_chars(part);
            return true;
        }
        bool on_string(json::string_view part, std::size_t, boost::system::error_code&)
        {
            stack_.push_string(part);
            return true;
        }
        bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&)
        {
            stack_.push_chars(part);
            return true;
        }
        bool on_key(json::string_view part, std::size_t, boost::system::error_code&)
        {
            stack_.push_key(part);
            return true;
        }
        bool on_number_part(json::string_view part, boost::system::error_code&)
        {
            number_.append(part);
            return true;
        }
        // Integers keep their own kind in the tree, so 9007199254740993 is held exactly here,
        // while a JSONValue would round it to a double.
        bool on_int64(std::int64_t value, json::string_view, boost::system::error_code&)
        {
            stack_.push_int64(value);
            return true;
        }
        bool on_uint64(std::uint64_t value, json::string_view, boost::system::error_code&)
        {
            stack_.push_uint64(value);
            return true;
        }
        bool on_double(double parsed, json::string_view part, boost::system::error_code& ec)
        {
            // On a refused number nothing is pushed, and the false returned here stops the parse
            // with the error that take has set.
            const std::optional<double> value = number_.take(part, parsed, ec);
            if (value) stack_.push_double(*value);
            return value.has_value();
        }
        bool on_bool(bool value, boost::system::error_code&)
        {
            stack_.push_bool(value);
            return true;
        }
        bool on_null(boost::system::error_code&)
        {
            stack_.push_null();
            return true;
        }
        bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
        bool on_comment(json::string_view, boost::system::error_code&) { return true; }

    private:
        json::value_stack stack_;
        NumberText number_;
    };

    // The stack of values waiting for their container. Each thread keeps its own from one
    // decode to the next, so that a decode asks the allocator only for what it hands back:
    // growing a fresh stack for each document cost more than the rest of the decode for large
    // arrays (glibc gives big blocks from mmap and takes them back at once).
    class PendingStack {
    public:
        using Entries = std::vector<JSONObject::Member>;

        // The flag is read before it is set: the first builder on a thread gets the shared stack,
        // and one created while that is in use falls back to its own. own_ is declared before
        // entries_, so it exists by the time the reference binds to it.
        PendingStack() : entries_(inUse_ ? own_ : shared_) { inUse_ = true; }
        ~PendingStack()
        {
            // A nested builder must not touch the flag or the shared stack, since the outer decode
            // is still using both.
            if (&entries_ == &own_) return;
            // Destroys what is left, including the half-built values of a failed parse, but keeps
            // the capacity. The swap with an empty vector below is what really gives the memory
            // back, as clear alone does not.
            entries_.clear();
            // A rare huge document does not stay in memory for the life of the thread.
            if (entries_.capacity() > keptCapacity) Entries().swap(entries_);
            inUse_ = false;
        }
        // A copy's reference would still point to the stack of the object it was copied from.
        PendingStack(const PendingStack&) = delete;
        PendingStack& operator=(const PendingStack&) = delete;

        Entries& entries() noexcept { return entries_; }

    private:
        static constexpr std::size_t keptCapacity = 4096; // about 300 kB
        static thread_local Entries shared_;
        static thread_local bool inUse_;

        Entries own_; // should a decode ever run inside another on the same thread
        Entries& entries_;
    };

    thread_local PendingStack::Entries PendingStack::shared_;
    thread_local bool PendingStack::inUse_ = false;

    // Builds a JSONValue straight from the parser's events, without an intermediate tree.
    // Values wait on one stack, each with its key (empty in an array), until their container
    // ends; a container's own entry, pushed when it begins, holds its key meanwhile. An object
    // takes its members in document order and sorts them once.
    class ValueBuilder {
    public:
        // The parser asks for these limits; with the largest size_t they put no bound of their own
        // on a document.
        static constexpr std::size_t max_array_size = std::size_t(-1);
        static constexpr std::size_t max_object_size = std::size_t(-1);
        static constexpr std::size_t max_string_size = std::size_t(-1);
        static constexpr std::size_t max_key_size = std::size_t(-1);

        explicit ValueBuilder(std::span<ExactMember> exact) : stack_(pending_.entries()), exact_(exact) {}

        // After a complete parse the root is the single entry left, at the front with an empty
        // key. Call it once, and only when the parse gave no error.
        JSONValue take() { return std::move(stack_.front().second); }
        bool refusedNonFinite() const noexcept { return number_.refusedNonFinite(); }

        bool on_document_begin(boost::system::error_code&) { return true; }
        bool on_document_end(boost::system::error_code&) { return true; }
        bool on_array_begin(boost::system::error_code&)
        {
            begin(false);
            return true;
        }
        bool on_array_end(std::size_t n, boost::system::error_code&)
        {
            // The last n entries are this array's elements, and its own entry lies just below
            // them. For [1,2] the stack holds the placeholder, 1 and 2; first points at 1, and end
            // leaves only the placeholder, now filled with the array.
            const auto first = stack_.end() - static_cast<std::ptrdiff_t>(n);
            JSONValue::Array array;
            array.reserve(n);
            for (auto it = first; it != stack_.end(); ++it) array.push_back(std::move(it->second));
            end(first, JSONValue(std::move(array)));
            return true;
        }
        bool on_object_begin(boost::system::error_code&)
        {
            begin(true);
            return true;
        }
        bool on_object_end(std::size_t n, boost::system::error_code&)
        {
            const auto first = stack_.end() - static_cast<std::ptrdiff_t>(n);
            // The members are handed over where they lie on the stack, keys included, and end then
            // erases what remains of them.
            end(first, JSONValue(JSONObject::fromUnordered(std::span(first, stack_.end()))));
            return true;
        }
        bool on_string_part(json::string_view part, std::size_t, boost::system::error_code&)
        {
            text_.append(part.data(), part.size());
            return true;
        }
        bool on_string(json::string_view part, std::size_t, boost::system::error_code&)
        {
            // A string that came whole goes straight into its value. Otherwise the last piece
            // completes text_, which is cleared after the move because a moved-from string has no
            // guaranteed content.
            if (text_.empty()) {
                push(JSONValue(std::string(part.data(), part.size())));
            } else {
                text_.append(part.data(), part.size());
                push(JSONValue(std::move(text_)));
                text_.clear();
            }
            return true;
        }
        bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&)
        {
            key_.append(part.data(), part.size());
            return true;
        }
        bool on_key(json::string_view part, std::size_t, boost::system::error_code&)
        {
            // Here the key is complete, so noteKey can compare it. It then stays in key_ until
            // push attaches it to its value. With no watched members the lookup is skipped.
            key_.append(part.data(), part.size());
            if (!exact_.empty()) noteKey();
            return true;
        }
        bool on_number_part(json::string_view part, boost::system::error_code&)
        {
            number_.append(part);
            return true;
        }
        bool on_int64(std::int64_t value, json::string_view, boost::system::error_code&)
        {
            // Must come before push, which moves the key away. The JSONValue holds a double, so
            // 9007199254740993 is stored as 9007199254740992; the token keeps the integer as it
            // was written.
            if (!exact_.empty()) noteNumber(value);
            push(JSONValue(static_cast<double>(value)));
            return true;
        }
        bool on_uint64(std::uint64_t value, json::string_view, boost::system::error_code&)
        {
            // Integers too large for int64 arrive here, and their token keeps the unsigned value.
            if (!exact_.empty()) noteNumber(value);
            push(JSONValue(static_cast<double>(value)));
            return true;
        }
        bool on_double(double parsed, json::string_view part, boost::system::error_code& ec)
        {
            const std::optional<double> value = number_.take(part, parsed, ec);
            if (!value) return false;
            // The token gets the correctly rounded value from NumberText, not the parser's
            // reading.
            if (!exact_.empty()) noteNumber(*value);
            push(JSONValue(*value));
            return true;
        }
        bool on_bool(bool value, boost::system::error_code&)
        {
            push(JSONValue(value));
            return true;
        }
        bool on_null(boost::system::error_code&)
        {
            push(JSONValue());
            return true;
        }
        bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
        bool on_comment(json::string_view, boost::system::error_code&) { return true; }

    private:
        // A value in place: the key waiting for it goes with it.
        void push(JSONValue value)
        {
            // Moving the key out and clearing it leaves an empty one for the next value, which is
            // what array elements need, as no key event comes before them.
            stack_.emplace_back(std::move(key_), std::move(value));
            key_.clear();
        }

        void begin(bool object)
        {
            // Depth 0 means that the root is starting, and depth 1 a container directly inside it;
            // deeper ones need no record. In {"a":{"b":1}} the root is entry 0 and the object
            // under "a" is entry 1.
            if (depth_ == 0) rootIsObject_ = object;
            if (depth_ == 1) {
                nestedIsObject_ = object;
                // Taken before the push below, so it is the index of the entry about to be added.
                // An index stays right when the stack grows and its elements move, where a pointer
                // would not.
                nestedEntry_ = stack_.size();
            }
            ++depth_;
            // The placeholder takes the container's key with it, which leaves key_ free for the
            // members inside.
            push(JSONValue());
        }

        // The container whose elements start at `first` is complete: it replaces the entry
        // pushed when it began.
        void end(std::vector<JSONObject::Member>::iterator first, JSONValue container)
        {
            // begin has pushed an entry for this container, so there is one before first even when
            // the container is empty. It is filled before the erase, which then drops the elements
            // above it.
            std::prev(first)->second = std::move(container);
            stack_.erase(first, stack_.end());
            --depth_;
        }

        // ---- The members whose tokens are kept exactly --------------------------------

        // The top-level member that holds the current object, when it is one level down.
        std::optional<std::string_view> nestedKey() const
        {
            // The view points into a stack entry and holds only until the next push, so callers
            // use it at once. Depth 2 leaves out deeper objects, and the two flags leave out
            // arrays.
            if (depth_ == 2 && rootIsObject_ && nestedIsObject_) return std::string_view(stack_[nestedEntry_].first);
            return std::nullopt;
        }

        // A new member under a watched key replaces what an earlier one gave.
        void noteKey()
        {
            const std::string_view key(key_);
            // At the top level a repeated key replaces the whole member, so tokens found inside it
            // go too: with "n" watched under "a", {"a":{"n":1},"a":{}} ends without a token.
            if (depth_ == 1 && rootIsObject_) {
                for (ExactMember& member : exact_)
                    if (member.parent.empty() ? member.key == key : member.parent == key) member.token.reset();
            } else if (const auto parent = nestedKey()) {
                // The same rule one level down: in {"a":{"n":1,"n":"x"}} the second "n" clears the
                // token, and the string sets no new one.
                for (ExactMember& member : exact_)
                    if (!member.parent.empty() && member.parent == *parent && member.key == key) member.token.reset();
            }
        }

        void noteNumber(NumberToken token)
        {
            // key_ still holds the number's own key here. A number in an array, or more than one
            // object below the root, has no parent to match and is passed over: in
            // {"a":{"n":5,"m":{"n":6}}} only the 5 counts for "n" under "a".
            const std::string_view key(key_);
            std::optional<std::string_view> parent;
            if (depth_ == 1 && rootIsObject_) {
                parent = std::string_view();
            } else {
                parent = nestedKey();
                if (!parent) return;
            }
            for (ExactMember& member : exact_)
                if (member.parent == *parent && member.key == key) member.token = token;
        }

        // Declared before stack_, because members are initialised in this order and stack_ refers
        // to the entries inside it.
        PendingStack pending_;
        PendingStack::Entries& stack_;
        std::string key_;  // the key of the next member
        std::string text_; // the parts of a string split across buffers
        NumberText number_;
        // The caller's own array: tokens are written into it during the parse, so it must outlive
        // the decode.
        std::span<ExactMember> exact_;
        int depth_ = 0;
        bool rootIsObject_ = false;
        bool nestedIsObject_ = false;
        std::size_t nestedEntry_ = 0; // where the container one level down waits on the stack
    };

    void refuseByteOrderMark(std::string_view text)
    {
        // The length is tested first so that memcmp does not read past a shorter text. Without
        // this check the parser would report the mark as a plain syntax error.
        if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0)
            throw DecodingError("", "el documento empieza con una marca de orden de bytes (BOM), que no se admite");
    }

    json::parse_options parseOptions()
    {
        // Only the depth departs from Boost's defaults, so comments, trailing commas and invalid
        // UTF-8 stay refused.
        json::parse_options options;
        options.max_depth = maxDepth;
        return options;
    }

    json::value parseChecked(std::string_view text, json::storage_ptr storage)
    {
        refuseByteOrderMark(text);
        json::basic_parser<TreeBuilder> parser(parseOptions(), std::move(storage));
        boost::system::error_code ec;
        // The false says that no more text will follow, so a truncated document is an error rather
        // than a parse waiting for its rest.
        const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
        // The parser stops after the first complete value and the blanks behind it. Text left
        // over, as in "1 2", would otherwise be dropped without notice.
        if (!ec && consumed != text.size()) ec = json::error::extra_data;
        if (ec) {
            // Asked first, because the error code alone would lead to the general message about
            // malformed JSON.
            if (parser.handler().refusedNonFinite()) throw DecodingError("", "número fuera del rango de un double");
            throw DecodingError("", parseFailure(ec));
        }
        return parser.handler().take();
    }

    // ---- Writing --------------------------------------------------------------------

    constexpr char hexDigits[] = "0123456789abcdef";

    // Length of the valid UTF-8 sequence at `p` (at most `left` bytes), or 0 when invalid.
    std::size_t validSequenceLength(const unsigned char* p, std::size_t left) noexcept
    {
        // Needs at least one byte at p. The lead byte sets the length and may narrow the second
        // byte's range: E0 80 80 fails because 80 is below A0, and ED A0 80 because A0 is above
        // 9F. Continuation bytes, C0, C1 and F5 upwards cannot lead a sequence.
        const unsigned char lead = p[0];
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF; // range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;      // no overlong forms
            if (lead == 0xED) high = 0x9F;     // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;      // no overlong forms
            if (lead == 0xF4) high = 0x8F;     // nothing above U+10FFFF
        } else {
            return 0;
        }
        // The length is compared first, which keeps p[1] and the later bytes within the text.
        if (left < length || p[1] < low || p[1] > high) return 0;
        for (std::size_t i = 2; i < length; ++i)
            if ((p[i] & 0xC0) != 0x80) return 0;
        return length;
    }

    void writeString(std::string& out, std::string_view text)
    {
        out.push_back('"');
        // Bytes that need no change are not copied one by one: run marks where they begin, and
        // they go out together when something must be escaped. For a/b the writer copies "a", adds
        // the escaped slash, and copies "b" at the end.
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const auto* end = p + text.size();
        const auto* run = p; // start of the bytes not yet copied
        // Copies but does not move run, so each use inside the loop is followed by setting run
        // past the byte just handled.
        auto flush = [&](const unsigned char* upTo) {
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upTo - run));
        };
        while (p < end) {
            const unsigned char c = *p;
            // The slash is left out of the plain characters because it is written escaped. DEL,
            // 0x7F, counts as plain.
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '/') {
                ++p;
                continue;
            }
            if (c >= 0x80) {
                // A valid sequence joins the current run and is written as it is, not as an
                // escape.
                std::size_t length = validSequenceLength(p, static_cast<std::size_t>(end - p));
                if (length) {
                    p += length;
                    continue;
                }
                // Only the one bad byte is replaced, and reading goes on at the next: C3 28 gives
                // U+FFFD and then "(".
                flush(p);
                out.append("\xEF\xBF\xBD"); // U+FFFD for the invalid byte
                run = ++p;
                continue;
            }
            flush(p);
            switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '/': out.append("\\/"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                out.append("\\u00");
                out.push_back(hexDigits[c >> 4]);
                out.push_back(hexDigits[c & 0xF]);
            }
            run = ++p;
        }
        // Copies the tail after the last escape, or the whole text when there was none.
        flush(p);
        out.push_back('"');
    }

    template <typename Integer>
    void writeInteger(std::string& out, Integer value)
    {
        // The longest 64-bit integer takes 20 characters, sign included, so to_chars has room and
        // its error needs no check.
        char buffer[24];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out.append(buffer, result.ptr);
    }

    void writeNumber(std::string& out, double value)
    {
        // JSON has no form for NaN or infinity. The exception leaves in out whatever was written
        // before this number.
        if (!std::isfinite(value))
            throw EncodingError("número no finito: no se puede escribir en JSON");
        // Whole numbers are written without a fraction, so a double 3.0 gives 3, the same text as
        // the integer 3.
        if (isIntegral(value)) {
            writeInteger(out, static_cast<std::int64_t>(value)); // -0 becomes 0
            return;
        }
        char buffer[32];
        // Without a precision, to_chars gives the shortest text that reads back as the same
        // double: 0.1 stays "0.1". The longest such text has 24 characters, which fits.
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out.append(buffer, result.ptr);
    }

    void writeValue(std::string& out, const JSONValue& value)
    {
        // Compact form, with no blanks. The recursion goes as deep as the value nests; for a
        // decoded value that is at most maxDepth.
        switch (value.kind()) {
        case JSONValue::Kind::boolean: out.append(*value.boolValue() ? "true" : "false"); break;
        case JSONValue::Kind::number: writeNumber(out, *value.numberValue()); break;
        case JSONValue::Kind::string: writeString(out, *value.stringValue()); break;
        case JSONValue::Kind::null: out.append("null"); break;
        case JSONValue::Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const JSONValue& element : *value.arrayValue()) {
                if (!first) out.push_back(',');
                first = false;
                writeValue(out, element);
            }
            out.push_back(']');
            break;
        }
        case JSONValue::Kind::object: {
            // The map already holds its keys in byte order.
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : *value.objectValue()) {
                if (!first) out.push_back(',');
                first = false;
                writeString(out, key);
                out.push_back(':');
                writeValue(out, member);
            }
            out.push_back('}');
            break;
        }
        }
    }

    // Two spaces per level, one member or element per line, " : " between key and value; an
    // empty array or object stays on its line.
    void writeIndented(std::string& out, const JSONValue& value, std::size_t depth)
    {
        const auto newline = [&](std::size_t level) {
            out.push_back('\n');
            out.append(2 * level, ' ');
        };
        // Empty containers fail both tests and reach writeValue, which writes [] or {} on the same
        // line, as it does the scalars.
        if (const JSONValue::Array* array = value.arrayValue(); array && !array->empty()) {
            out.push_back('[');
            bool first = true;
            for (const JSONValue& element : *array) {
                if (!first) out.push_back(',');
                first = false;
                // depth is the level of the brackets, so elements go one level deeper, while the
                // closing bracket returns to depth.
                newline(depth + 1);
                writeIndented(out, element, depth + 1);
            }
            newline(depth);
            out.push_back(']');
        } else if (const JSONValue::Object* object = value.objectValue(); object && !object->empty()) {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : *object) {
                if (!first) out.push_back(',');
                first = false;
                newline(depth + 1);
                writeString(out, key);
                out.append(" : ");
                writeIndented(out, member, depth + 1);
            }
            newline(depth);
            out.push_back('}');
        } else {
            writeValue(out, value);
        }
    }

    void writeValue(std::string& out, const json::value& value)
    {
        switch (value.kind()) {
        case json::kind::null: out.append("null"); break;
        case json::kind::bool_: out.append(value.get_bool() ? "true" : "false"); break;
        // Integers are written from their own type without passing through a double, so large ones
        // keep all their digits.
        case json::kind::int64: writeInteger(out, value.get_int64()); break;
        case json::kind::uint64: writeInteger(out, value.get_uint64()); break;
        case json::kind::double_: writeNumber(out, value.get_double()); break;
        case json::kind::string: writeString(out, value.get_string()); break;
        case json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const json::value& element : value.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                writeValue(out, element);
            }
            out.push_back(']');
            break;
        }
        case json::kind::object: {
            const json::object& object = value.get_object();
            // A Boost object keeps insertion order, so pointers to its members are sorted instead
            // of the members themselves. The keys then come out in the order that the JSONValue
            // writer gives.
            std::vector<const json::key_value_pair*> members;
            members.reserve(object.size());
            for (const auto& member : object) members.push_back(&member);
            // string_view compares like memcmp: byte order, which is code-point order in UTF-8.
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->key() < b->key(); });
            out.push_back('{');
            bool first = true;
            for (const auto* member : members) {
                if (!first) out.push_back(',');
                first = false;
                writeString(out, member->key());
                out.push_back(':');
                writeValue(out, member->value());
            }
            out.push_back('}');
            break;
        }
        }
    }

    // ---- Dates ------------------------------------------------------------------------

    bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& value)
    {
        // The caller must have checked that the text reaches at + count. A sign or a blank is
        // refused like other non-digits; "2024" builds up as 2, 20, 202, 2024.
        value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            value = value * 10 + (text[i] - '0');
        }
        return true;
    }

} // namespace

boost::json::value parse(std::string_view text) { return parseChecked(text, json::storage_ptr()); }

// The tree's memory comes from storage. When that is a resource without a reference count, the
// caller must keep it alive as long as the tree.
boost::json::value parse(std::string_view text, json::storage_ptr storage)
{
    return parseChecked(text, std::move(storage));
}

JSONValue fromTree(const json::value& tree)
{
    switch (tree.kind()) {
    case json::kind::null: return JSONValue();
    case json::kind::bool_: return JSONValue(tree.get_bool());
    // Integers become doubles, so beyond 2^53 neighbouring values can merge: 9007199254740993
    // turns into 9007199254740992.
    case json::kind::int64: return JSONValue(static_cast<double>(tree.get_int64()));
    case json::kind::uint64: return JSONValue(static_cast<double>(tree.get_uint64()));
    case json::kind::double_: return JSONValue(tree.get_double());
    case json::kind::string: return JSONValue(std::string(tree.get_string()));
    case json::kind::array: {
        JSONValue::Array array;
        array.reserve(tree.get_array().size());
        for (const json::value& element : tree.get_array()) array.push_back(fromTree(element));
        return JSONValue(std::move(array));
    }
    case json::kind::object: {
        std::vector<JSONObject::Member> members;
        members.reserve(tree.get_object().size());
        // The members are gathered in the tree's order and put in key order once, by
        // fromUnordered.
        for (const auto& member : tree.get_object()) members.emplace_back(member.key(), fromTree(member.value()));
        return JSONValue(JSONObject::fromUnordered(members));
    }
    }
    // The cases above return for each kind they list, so only a kind outside them gets here.
    throw DecodingError("", "Valor JSON no reconocido");
}

json::value toTree(const JSONValue& value)
{
    switch (value.kind()) {
    case JSONValue::Kind::boolean: return json::value(*value.boolValue());
    // Each number becomes a double in the tree, even 5; the writer's rule for whole numbers still
    // gives "5" for it.
    case JSONValue::Kind::number: return json::value(*value.numberValue());
    case JSONValue::Kind::string: return json::value(json::string_view(*value.stringValue()));
    case JSONValue::Kind::null: return json::value(nullptr);
    case JSONValue::Kind::array: {
        json::array array;
        array.reserve(value.arrayValue()->size());
        for (const JSONValue& element : *value.arrayValue()) array.push_back(toTree(element));
        return json::value(std::move(array));
    }
    case JSONValue::Kind::object: {
        json::object object;
        object.reserve(value.objectValue()->size());
        // The source map has no repeated keys, so each emplace adds a member, and the tree
        // receives them in byte order.
        for (const auto& [key, member] : *value.objectValue()) object.emplace(key, toTree(member));
        return json::value(std::move(object));
    }
    }
    return json::value(nullptr);
}

JSONValue decode(std::string_view text) { return decode(text, {}); }

JSONValue decode(std::string_view text, std::span<ExactMember> exact)
{
    refuseByteOrderMark(text);
    // Clears tokens from an earlier decode, so a member missing from this text ends without one.
    // After a failed parse the tokens may hold numbers from the part already read, so use them
    // only when decode returns.
    for (ExactMember& member : exact) member.token.reset();
    // The parser owns the builder, and with it the thread's pending stack, until this function is
    // left by return or by exception.
    json::basic_parser<ValueBuilder> parser(parseOptions(), exact);
    boost::system::error_code ec;
    const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && consumed != text.size()) ec = json::error::extra_data;
    if (ec) {
        if (parser.handler().refusedNonFinite()) throw DecodingError("", "número fuera del rango de un double");
        throw DecodingError("", parseFailure(ec));
    }
    return parser.handler().take();
}

std::string encode(const JSONValue& value)
{
    std::string out;
    encodeTo(out, value);
    return out;
}

std::string encode(const json::value& tree)
{
    std::string out;
    encodeTo(out, tree);
    return out;
}

// Adds to what out already holds. If a number that is not finite throws, the text written up to
// then stays in out.
void encodeTo(std::string& out, const JSONValue& value) { writeValue(out, value); }
void encodeTo(std::string& out, const json::value& tree) { writeValue(out, tree); }

std::string encodeIndented(const JSONValue& value)
{
    std::string out;
    // The root starts at level 0, and no line break follows its last character.
    writeIndented(out, value, 0);
    return out;
}

std::string formatDate(Date date)
{
    using namespace std::chrono;
    // floor goes down for times before 1970 too, so the time of day is not negative: one second
    // before the epoch gives 1969-12-31T23:59:59Z.
    const auto day = floor<days>(date);
    const year_month_day ymd{day};
    const hh_mm_ss time{date - day};
    char buffer[32];
    // Zero padding gives the 20 characters that parseDate expects for years 0 to 9999.
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

std::optional<Date> parseDate(std::string_view text)
{
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':'
        || text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    int y, mo, d, h, mi, s;
    // The length and separators checked above guarantee that these six fields lie within the text.
    if (!readDigits(text, 0, 4, y) || !readDigits(text, 5, 2, mo) || !readDigits(text, 8, 2, d)
        || !readDigits(text, 11, 2, h) || !readDigits(text, 14, 2, mi) || !readDigits(text, 17, 2, s))
        return std::nullopt;
    // ok() knows the calendar: 2024-02-29 passes, 2023-02-29 and month 13 do not. The time fields
    // need only upper bounds, since readDigits gives no negative number; a leap second written as
    // 60 is refused.
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

} // namespace MirvaloJSON
} // namespace mirvalo
