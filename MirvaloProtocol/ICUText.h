#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// The text services that schemas, manifests and names take from ICU: lengths in user-perceived
// characters, canonical normalisation and regular expressions in ICU syntax. Texts are UTF-8;
// an invalid sequence reads as U+FFFD.
namespace mirvalo::ICUText {

// The number of extended grapheme clusters in `text`: "año" has 3, and a letter followed by
// a combining accent counts once.
std::size_t graphemeCount(std::string_view text);

// The NFC form of `text`: names compared by the bytes of their NFC forms compare by Unicode
// scalars after canonical normalisation, so "e" + U+0301 and "é" are one name. ASCII comes
// back unchanged.
std::string nfc(std::string_view text);

// A compiled regular expression, without options: case-sensitive, "." stops at line breaks,
// "^" and "$" refer to the whole text (ICU's "$" also matches before a final line break).
// Immutable once compiled, so one instance may be shared by any number of threads.
class Regex {
public:
    // Nothing when `pattern` is not a valid ICU regular expression.
    static std::shared_ptr<const Regex> compile(std::string_view pattern);

    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // True when a match is found anywhere in `text`. A match that would take too long (an
    // exponential pattern on an unlucky text) gives up after about a second: false.
    bool search(std::string_view text) const;
    // True when one match covers the whole of `text`, from its first to its last character;
    // false too when the match gives up.
    bool matchesWhole(std::string_view text) const;

private:
    struct Compiled;
    explicit Regex(std::unique_ptr<Compiled> compiled);

    std::unique_ptr<Compiled> compiled_;
};

} // namespace mirvalo::ICUText
