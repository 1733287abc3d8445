#include "MirvaloProtocol/ICUText.h"

#include <algorithm>
#include <cstdint>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace mirvalo::ICUText {

namespace {

bool isASCII(std::string_view text) noexcept
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

icu::UnicodeString unicode(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

} // namespace

std::size_t graphemeCount(std::string_view text)
{
    // In ASCII every character is a cluster of its own, except that CR LF is one.
    if (isASCII(text)) {
        std::size_t pairs = 0;
        for (std::size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '\r' && text[i + 1] == '\n') ++pairs;
        return text.size() - pairs;
    }

    UErrorCode status = U_ZERO_ERROR;
    icu::LocalUTextPointer utf8(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status)) clusters->setText(utf8.getAlias(), status);
    if (U_FAILURE(status)) {
        // Only a missing ICU data library gets here; code points are the nearest measure.
        return static_cast<std::size_t>(unicode(text).countChar32());
    }
    std::size_t count = 0;
    clusters->first();
    while (clusters->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string nfc(std::string_view text)
{
    if (isASCII(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text); // only without ICU's data library
    const icu::UnicodeString normalized = normalizer->normalize(unicode(text), status);
    if (U_FAILURE(status)) return std::string(text);
    std::string result;
    normalized.toUTF8String(result);
    return result;
}

// The work one match may do, in ICU's steps (each about ten thousand operations of its match
// engine, a millisecond or less). Some patterns take exponential time on some texts, ^(a+)+$
// on "aaa…a!" for one; such a match gives up and counts as no match instead of holding its
// thread for minutes. Ordinary patterns over ordinary texts finish far below the limit.
constexpr std::int32_t matchStepLimit = 1000;

struct Regex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}

Regex::~Regex() = default;

std::shared_ptr<const Regex> Regex::compile(std::string_view pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(unicode(pattern), 0, where, status));
    if (U_FAILURE(status) || !compiled) return nullptr;
    return std::shared_ptr<const Regex>(new Regex(std::make_unique<Compiled>(Compiled{std::move(compiled)})));
}

// A matcher is made per call: the compiled pattern is shared and never changes, while a
// matcher holds the state of one search.
bool Regex::search(std::string_view text) const
{
    const icu::UnicodeString input = unicode(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
    if (U_FAILURE(status)) return false;
    matcher->setTimeLimit(matchStepLimit, status);
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

bool Regex::matchesWhole(std::string_view text) const
{
    const icu::UnicodeString input = unicode(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
    if (U_FAILURE(status)) return false;
    matcher->setTimeLimit(matchStepLimit, status);
    const bool matched = matcher->matches(status);
    return U_SUCCESS(status) && matched;
}

} // namespace mirvalo::ICUText
