#pragma once

#include <cstdint>
#include <deque>

#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/OneShot.h"

namespace mirvalo {

// One operation at a time across its waits, first come first served: for a serial object whose operations must
// not interleave at their waits, as a strand alone lets them. Used on the object's strand only.
//
//   co_await turns_.take();
//   const Turns::Held held(turns_);
class Turns {
public:
    // Returns once the calling operation holds the turn, in the order of asking. Once handed over, the turn
    // belongs to the operation whatever happens to its task.
    Awaitable<void> take();
    void give();

    // Gives the turn back when it goes.
    class Held {
    public:
        explicit Held(Turns& turns) : turns_(turns) {}
        ~Held() { turns_.give(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        Turns& turns_;
    };

private:
    struct Waiting {
        std::uint64_t number;
        OneShot<> handover;
    };
    bool taken_ = false;
    std::uint64_t asked_ = 0;
    std::deque<Waiting> waiting_;
};

} // namespace mirvalo
