#include "MirvaloProtocol/JSONValue.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace mirvalo {

bool isIntegral(double value) noexcept
{
    return std::isfinite(value) && std::round(value) == value && std::fabs(value) < 9007199254740992.0;
}

// ---- JSONObject ---------------------------------------------------------------------------

namespace {

    // std::string compares through char_traits<char>, which orders characters as unsigned
    // bytes: the canonical order of the keys.
    bool keyBelow(const JSONObject::Member& member, std::string_view key) noexcept
    {
        return std::string_view(member.first) < key;
    }

    // Byte order, with the first bytes compared in place: keys mostly differ there.
    bool keysBelow(const std::string& a, const std::string& b) noexcept
    {
        if (!a.empty() && !b.empty() && a.front() != b.front())
            return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
        return a < b;
    }

    // Orders `order` (pointers to members) by key, keeping members with the same key in their
    // original order. Objects are small: an insertion sort only compares neighbours and never
    // asks for a buffer.
    void sortByKey(std::span<JSONObject::Member*> order)
    {
        constexpr std::size_t insertionLimit = 32;
        const auto below = [](const JSONObject::Member* a, const JSONObject::Member* b) {
            return keysBelow(a->first, b->first);
        };
        if (order.size() > insertionLimit) {
            std::stable_sort(order.begin(), order.end(), below);
            return;
        }
        for (std::size_t i = 1; i < order.size(); ++i) {
            JSONObject::Member* moving = order[i];
            std::size_t hole = i;
            for (; hole > 0 && below(moving, order[hole - 1]); --hole) order[hole] = order[hole - 1];
            order[hole] = moving;
        }
    }

} // namespace

JSONObject::JSONObject(std::initializer_list<std::pair<const std::string, JSONValue>> members)
{
    members_.reserve(members.size());
    insert(members.begin(), members.end());
}

JSONObject JSONObject::fromUnordered(std::span<Member> members)
{
    JSONObject object;
    object.members_.reserve(members.size());
    // Already in order, as whatever our own writer wrote: nothing to sort, no key repeated.
    std::size_t ordered = 1;
    while (ordered < members.size() && keysBelow(members[ordered - 1].first, members[ordered].first)) ++ordered;
    if (ordered >= members.size()) {
        for (Member& member : members) object.members_.push_back(std::move(member));
        return object;
    }

    constexpr std::size_t onStack = 32;
    std::array<Member*, onStack> local;
    std::vector<Member*> heap;
    std::span<Member*> order;
    if (members.size() <= onStack) {
        order = std::span<Member*>(local.data(), members.size());
    } else {
        heap.resize(members.size());
        order = heap;
    }
    for (std::size_t i = 0; i < members.size(); ++i) order[i] = &members[i];
    sortByKey(order);
    // Members with the same key now stand together in document order: the last one stays.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
        object.members_.push_back(std::move(*order[i]));
    }
    return object;
}

JSONObject::iterator JSONObject::lowerBound(std::string_view key) noexcept
{
    return std::lower_bound(members_.begin(), members_.end(), key, keyBelow);
}

JSONObject::const_iterator JSONObject::lowerBound(std::string_view key) const noexcept
{
    return std::lower_bound(members_.begin(), members_.end(), key, keyBelow);
}

JSONObject::iterator JSONObject::find(std::string_view key) noexcept
{
    const iterator at = lowerBound(key);
    return at != end() && at->first == key ? at : end();
}

JSONObject::const_iterator JSONObject::find(std::string_view key) const noexcept
{
    const const_iterator at = lowerBound(key);
    return at != end() && at->first == key ? at : end();
}

JSONValue& JSONObject::at(std::string_view key)
{
    const iterator member = find(key);
    if (member == end()) throw std::out_of_range("JSONObject::at: no member '" + std::string(key) + "'");
    return member->second;
}

const JSONValue& JSONObject::at(std::string_view key) const
{
    return const_cast<JSONObject&>(*this).at(key);
}

JSONValue& JSONObject::operator[](std::string_view key) { return try_emplace(key).first->second; }

std::pair<JSONObject::iterator, bool> JSONObject::insert(Member member)
{
    return try_emplace(std::move(member.first), std::move(member.second));
}

JSONObject::size_type JSONObject::erase(std::string_view key)
{
    const const_iterator member = find(key);
    if (member == end()) return 0;
    members_.erase(member);
    return 1;
}

bool operator==(const JSONObject& a, const JSONObject& b) noexcept { return a.members_ == b.members_; }

// ---- JSONValue ----------------------------------------------------------------------------

const char* JSONValue::typeName() const noexcept
{
    switch (kind()) {
    case Kind::boolean: return "boolean";
    case Kind::number: return isIntegral(std::get<double>(storage_)) ? "integer" : "number";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
    case Kind::null: return "null";
    }
    return "null";
}

std::optional<bool> JSONValue::boolValue() const noexcept
{
    if (const bool* value = std::get_if<bool>(&storage_)) return *value;
    return std::nullopt;
}

std::optional<double> JSONValue::numberValue() const noexcept
{
    if (const double* value = std::get_if<double>(&storage_)) return *value;
    return std::nullopt;
}

const JSONValue* JSONValue::find(std::string_view key) const noexcept
{
    const Object* object = objectValue();
    if (!object) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

bool operator==(const JSONValue& a, const JSONValue& b) noexcept
{
    // std::variant's own comparison already compares like alternatives with their ==; doubles
    // compare numerically and the containers recurse into this operator.
    return a.storage_ == b.storage_;
}

} // namespace mirvalo
