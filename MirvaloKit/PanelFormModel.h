#pragma once

// The state behind one configuration panel: the configuration of one subject ("platform" or a
// service id) as the fields of its schema, loaded from the agent, edited by the user and sent
// back as one merge patch. The loaded values are kept apart from the edited ones, so the view
// can tell what changed, how risky the change is and which fields the agent rejected; every
// outcome ends in a status line of fixed wording.
//
// Confined to its UI executor (UIExecutor.h), as are its observers; load() and apply() hop onto
// it themselves. Overlapping calls are not guarded against: the last one to finish sets the
// phase and the status line.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloKit/Observed.h"
#include "MirvaloKit/PanelForm.h"
#include "MirvaloKit/PlatformClient.h"
#include "MirvaloKit/UIExecutor.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/SchemaNode.h"

namespace mirvalo {

class PanelFormModel : public std::enable_shared_from_this<PanelFormModel> {
public:
    struct Phase {
        enum class Kind { loading, ready, applying, failed };
        Kind kind = Kind::loading;
        std::string message{}; // of `failed` only

        static Phase loading() { return {Kind::loading, {}}; }
        static Phase ready() { return {Kind::ready, {}}; }
        static Phase applying() { return {Kind::applying, {}}; }
        static Phase failed(std::string message) { return {Kind::failed, std::move(message)}; }
        friend bool operator==(const Phase&, const Phase&) = default;
    };

    using Values = std::map<std::string, JSONValue>;

    // The schema's fields (none without a schema), in phase loading, with nothing loaded.
    static std::shared_ptr<PanelFormModel> make(UIExecutor ui, std::string subject,
        std::optional<SchemaNode> schema);

    const std::string& subject() const noexcept { return subject_; }
    const std::optional<SchemaNode>& schema() const noexcept { return schema_; }

    const Observed<std::vector<PanelField>>& fields() const noexcept { return fields_; }
    const Observed<Phase>& phase() const noexcept { return phase_; }
    const Observed<Values>& original() const noexcept { return original_; }
    const Observed<Values>& values() const noexcept { return values_; }
    const Observed<std::map<std::string, std::string>>& fieldErrors() const noexcept { return fieldErrors_; }
    const Observed<std::optional<std::string>>& statusMessage() const noexcept { return statusMessage_; }

    // What a field row writes: the value under the field's key; its observers are always told.
    void setValue(const std::string& key, JSONValue value);

    // The values whose key is not in `original` or whose value differs from it (JSON equality).
    Values changes() const;
    bool hasChanges() const { return !changes().empty(); }
    RiskLevel pendingRisk() const;

    // "config.get" of the subject into `original` and `values`; a failure leaves them and says
    // why in the phase. Never fails.
    Awaitable<void> load(std::shared_ptr<PlatformClient> client);
    // The changes as one "config.patch"; true when the agent applied it. Never fails. Only what
    // was sent becomes original: an edit made while the patch was out stays a change.
    Awaitable<bool> apply(std::shared_ptr<PlatformClient> client);
    // Back to the values last loaded or applied, without field errors or status line.
    void revert();

private:
    PanelFormModel(UIExecutor ui, std::string subject, std::optional<SchemaNode> schema);

    static Awaitable<void> doLoad(std::shared_ptr<PanelFormModel> self, std::shared_ptr<PlatformClient> client);
    static Awaitable<bool> doApply(std::shared_ptr<PanelFormModel> self, std::shared_ptr<PlatformClient> client);
    void absorb(const JSONRPCError& error);

    const UIExecutor ui_;
    const std::string subject_;
    const std::optional<SchemaNode> schema_;

    Observed<std::vector<PanelField>> fields_;
    Observed<Phase> phase_{Phase::loading()};
    Observed<Values> original_;
    Observed<Values> values_;
    Observed<std::map<std::string, std::string>> fieldErrors_;
    Observed<std::optional<std::string>> statusMessage_;
};

// Which panel a window shows: the service (or "platform") and the panel's identifier in its
// tray contribution.
struct PanelTarget {
    std::string serviceId{};
    std::string panel{};

    // {"panel", "serviceId"}, both strings.
    JSONValue toJSON() const;
    // Nothing unless both members are strings.
    static std::optional<PanelTarget> fromJSON(const JSONValue& coded);

    friend bool operator==(const PanelTarget&, const PanelTarget&) = default;
    friend auto operator<=>(const PanelTarget&, const PanelTarget&) = default;
};

} // namespace mirvalo

template <>
struct std::hash<mirvalo::PanelTarget> {
    std::size_t operator()(const mirvalo::PanelTarget& target) const noexcept
    {
        const std::size_t first = std::hash<std::string>{}(target.serviceId);
        return first ^ (std::hash<std::string>{}(target.panel) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
    }
};
