#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloProtocol/CCRecords.h"
#include "MirvaloStore/SQLiteDatabase.h"

namespace mirvalo {

// The agent's durable memory of its link to the control centre, in two tables of the shared
// database: the outbox `cc_events`, where every event waits, in arrival order and once per
// id, until the control centre acknowledges it; and `cc_cmd_dedupe`, the acknowledgements
// given to recent commands, so that a command that arrives again gets its stored answer.
//
// Records are kept as their JSON text. Each statement holds the database's lock; the store
// keeps no state of its own. Calls block on the database.
class CCLinkStore {
public:
    // Creates both tables when missing.
    explicit CCLinkStore(std::shared_ptr<SQLiteDatabase> db);

    // Stores the event unless an event with its id is already stored.
    void enqueue(const CCEvent& event);
    // Up to `limit` stored events, oldest first; rows that do not decode are skipped.
    std::vector<CCEvent> pendingEvents(std::int64_t limit);
    // Deletes the stored event with that id, if there is one.
    void removeEvent(const std::string& eventId);
    // The number of stored events, undecodable ones included.
    std::int64_t pendingCount();

    // The stored acknowledgement of that command, if there is one that decodes.
    std::optional<CCAck> cachedAck(const std::string& cmdId);
    // Stores or replaces the acknowledgement of `ack.cmdId`, then keeps only the `keepLast`
    // newest acknowledgements (every one for a negative number).
    void storeAck(const CCAck& ack, std::int64_t keepLast);

    // Every failure is the database's DBError or the encoder's EncodingError.

private:
    std::shared_ptr<SQLiteDatabase> db_;
};

} // namespace mirvalo
