/*
 * Converts control-centre commands between JSON and structs, and produces the text their signature
 * covers. The signed fields are read and written in one place, SigningBody; the full command
 * reuses it in both directions and adds only the signature. The signing payload is therefore
 * rebuilt from the same fields that a decoded command holds.
 */
#include "MirvaloProtocol/CCCommand.h"

#include <boost/json.hpp>

#include "MirvaloProtocol/JSONRecord.h"

namespace mirvalo {

DualControl DualControl::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    return {reader.required<bool>("required"), reader.optional<std::string>("approvedBy")};
}

boost::json::value DualControl::toJSON() const
{
    boost::json::object object;
    putJSON(object, "required", required);
    putJSON(object, "approvedBy", approvedBy);
    return object;
}

// A new signed field has to be added here, in toJSON, in signingBody and in CCCommand::decode; if
// toJSON lacks it, the signature does not cover it.
CCCommand::SigningBody CCCommand::SigningBody::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    SigningBody body;
    body.cmdId = reader.required<std::string>("cmdId");
    body.target = reader.required<std::string>("target");
    body.method = reader.required<std::string>("method");
    body.params = reader.optional<JSONValue>("params");
    body.deadline = reader.required<Date>("deadline");
    body.issuedBy = reader.required<std::string>("issuedBy");
    body.dualControl = reader.optional<DualControl>("dualControl");
    return body;
}

boost::json::value CCCommand::SigningBody::toJSON() const
{
    boost::json::object object;
    putJSON(object, "cmdId", cmdId);
    putJSON(object, "target", target);
    putJSON(object, "method", method);
    putJSON(object, "params", params);
    putJSON(object, "deadline", deadline);
    putJSON(object, "issuedBy", issuedBy);
    putJSON(object, "dualControl", dualControl);
    return object;
}

CCCommand::SigningBody CCCommand::signingBody() const
{
    // Filled by position, so the order must match the member order of SigningBody. Several
    // neighbours are strings, and swapping two of them would still compile while changing the
    // signed text.
    return {cmdId, target, method, params, deadline, issuedBy, dualControl};
}

std::string CCCommand::signingPayload() const
{
    return MirvaloJSON::encode(signingBody().toJSON());
}

CCCommand CCCommand::decode(const boost::json::value& tree, const std::string& path)
{
    SigningBody body = SigningBody::decode(tree, path);
    // The signature is not part of the body, so a second reader takes it from the same tree.
    const std::string sig = RecordReader(tree, path).required<std::string>("sig");
    return {std::move(body.cmdId), std::move(body.target), std::move(body.method), std::move(body.params),
            body.deadline, std::move(body.issuedBy), std::move(body.dualControl), sig};
}

boost::json::value CCCommand::toJSON() const
{
    // The body's toJSON returns an object, which is why as_object below can be used without a
    // check.
    boost::json::value tree = signingBody().toJSON();
    putJSON(tree.as_object(), "sig", sig);
    return tree;
}

} // namespace mirvalo
