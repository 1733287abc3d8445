#pragma once

// Observation of the tray kit's models: each observed field keeps its own list of observers;
// a view subscribes to the fields it reads and holds the handle it is given for as long as it
// shows them. Releasing the handle unsubscribes, so a window that has closed is never called.
//
// Confined to the UI executor like the models themselves: values are set, observers are
// called and handles are released there, one at a time; nothing here takes a lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace mirvalo {

// The handle of one or more subscriptions; move-only. Released (destroyed, reset or assigned
// over), it unsubscribes: from then on its observers are not called again, not even by a
// notification already under way.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel)
    {
        if (cancel) cancels_.push_back(std::move(cancel));
    }
    Subscription(Subscription&& other) noexcept : cancels_(std::exchange(other.cancels_, {})) {}
    Subscription& operator=(Subscription&& other) noexcept
    {
        if (this != &other) {
            reset();
            cancels_ = std::exchange(other.cancels_, {});
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    // One handle for both: releasing it unsubscribes from both.
    Subscription& add(Subscription other)
    {
        for (auto& cancel : std::exchange(other.cancels_, {}))
            cancels_.push_back(std::move(cancel));
        return *this;
    }

    void reset() noexcept
    {
        for (auto& cancel : std::exchange(cancels_, {}))
            cancel();
    }

    explicit operator bool() const noexcept { return !cancels_.empty(); }

private:
    std::vector<std::function<void()>> cancels_;
};

// The observers of one field.
class ObserverList {
public:
    using Observer = std::function<void()>;

    ObserverList() : registry_(std::make_shared<Registry>()) {}
    ObserverList(const ObserverList&) = delete;
    ObserverList& operator=(const ObserverList&) = delete;

    [[nodiscard]] Subscription subscribe(Observer observer) const
    {
        const std::uint64_t id = ++registry_->lastId;
        registry_->observers.emplace(id, std::move(observer));
        return Subscription([weak = std::weak_ptr<Registry>(registry_), id] {
            if (auto registry = weak.lock()) registry->observers.erase(id);
        });
    }

    // Calls every observer subscribed now, in the order of subscription. One that is released
    // meanwhile (by an earlier observer) is skipped; one added meanwhile waits for the next time.
    void tell() const
    {
        std::vector<std::uint64_t> ids;
        ids.reserve(registry_->observers.size());
        for (const auto& entry : registry_->observers)
            ids.push_back(entry.first);
        const std::shared_ptr<Registry> keep = registry_;
        for (std::uint64_t id : ids) {
            auto found = keep->observers.find(id);
            if (found == keep->observers.end()) continue;
            Observer observer = found->second; // the observer may release its own handle
            observer();
        }
    }

private:
    struct Registry {
        std::map<std::uint64_t, Observer> observers;
        std::uint64_t lastId = 0;
    };
    std::shared_ptr<Registry> registry_;
};

// An observed field: setting it a value equal to the one it holds stores it and tells nobody;
// a different value tells every observer once the value is in place.
template <class T>
class Observed {
public:
    explicit Observed(T initial = T{}) : value_(std::move(initial)) {}

    const T& get() const noexcept { return value_; }
    const T& operator*() const noexcept { return value_; }
    const T* operator->() const noexcept { return &value_; }

    [[nodiscard]] Subscription observe(ObserverList::Observer observer) const
    {
        return observers_.subscribe(std::move(observer));
    }

    // True when the observers were told.
    bool set(T value)
    {
        const bool changed = !(value == value_);
        value_ = std::move(value);
        if (changed) observers_.tell();
        return changed;
    }

    // Changes the value in place and always tells the observers, equal result or not.
    template <class Change>
    void modify(Change&& change)
    {
        std::forward<Change>(change)(value_);
        observers_.tell();
    }

private:
    T value_;
    ObserverList observers_;
};

} // namespace mirvalo
