#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/MirvaloJSON.h"

namespace mirvalo {

// The second-person approval that the control centre attaches to a command. The link counts
// a command as approved only when `required` is true and `approvedBy` is present and not empty.
struct DualControl {
    bool required = false;
    std::optional<std::string> approvedBy;

    static DualControl decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const DualControl&, const DualControl&) = default;
};

// A signed command from the control centre.
struct CCCommand {
    // What the signature covers: every field of the command but `sig`.
    struct SigningBody {
        std::string cmdId;
        std::string target;
        std::string method;
        std::optional<JSONValue> params;
        Date deadline;
        std::string issuedBy;
        std::optional<DualControl> dualControl;

        static SigningBody decode(const boost::json::value& tree, const std::string& path = {});
        boost::json::value toJSON() const;
    };

    std::string cmdId;                      // every acknowledgement repeats it
    std::string target;                     // "platform", or the client id the command is forwarded to
    std::string method;                     // a control-centre command name; any text is accepted here
    std::optional<JSONValue> params;
    Date deadline;                          // the command is refused once this has passed
    std::string issuedBy;                   // not interpreted, but signed
    std::optional<DualControl> dualControl;
    std::string sig;                        // standard base64 of the Ed25519 signature over `signingPayload()`

    SigningBody signingBody() const;

    // The canonical JSON of `signingBody()`, computed from the decoded fields (the layout of
    // the received text plays no part). Throws the encoder's EncodingError unchanged for a
    // number in `params` that is not finite; the link counts that as an invalid signature.
    std::string signingPayload() const;

    static CCCommand decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const CCCommand&, const CCCommand&) = default;
};

} // namespace mirvalo
