/*
 * Keeps the loaded values and the edited values of a panel as two maps under the same field keys,
 * and finds changes, risk and patch by comparing them. A load fills both maps alike, so nothing
 * counts as changed until setValue() writes a different value into the edited one. apply() sends
 * the difference and, once accepted, copies what was sent into the loaded map. Both run as static
 * coroutines on the UI executor and own the model through a shared pointer while they wait. Errors
 * thrown by a request are turned into a phase, a status line or messages per field.
 */
#include "MirvaloKit/PanelFormModel.h"

#include "MirvaloKit/LenientReading.h"
#include "MirvaloKit/Numbers.h"

namespace mirvalo {

namespace {

// The text of a failure after the fixed prefix: an error answer's own message, any other error's
// description ("closed", "timeout(method: \"config.patch\")", "notConnected", ...).
std::string failureText(const std::exception& error)
{
    if (const auto* answer = dynamic_cast<const JSONRPCError*>(&error)) return answer->message();
    return error.what();
}

std::string appliedText(const JSONValue& result)
{
    // The epoch loses its fraction; one beyond the 64-bit range is held at its bound.
    const std::optional<double> epoch = LenientReading::number(result, "epoch");
    // An epoch of 7.9 is shown as 7, and an answer without a numeric epoch as 0.
    std::string text = "Aplicado (epoch "
        + std::to_string(epoch ? KitNumbers::saturatingTruncation<std::int64_t>(*epoch) : 0) + ")";
    // The restart note needs a boolean true; a missing member or a false one leaves the text as it
    // is.
    const JSONValue* restart = result.find("restartRequired");
    if (restart && restart->boolValue() == true) text += " — el servicio se reinicia para tomarlo";
    return text;
}

} // namespace

std::shared_ptr<PanelFormModel> PanelFormModel::make(UIExecutor ui, std::string subject,
    std::optional<SchemaNode> schema)
{
    // The constructor is private, out of reach of std::make_shared, hence the plain new. The
    // object must be owned by a shared_ptr because load() and apply() call shared_from_this().
    return std::shared_ptr<PanelFormModel>(new PanelFormModel(std::move(ui), std::move(subject), std::move(schema)));
}

// The fields are built from the member schema_, since the parameter has already been moved from.
// This relies on schema_ being declared before fields_ in the class.
PanelFormModel::PanelFormModel(UIExecutor ui, std::string subject, std::optional<SchemaNode> schema)
    : ui_(std::move(ui)), subject_(std::move(subject)), schema_(std::move(schema)),
      fields_(schema_ ? PanelForm::fields(*schema_) : std::vector<PanelField>{})
{
}

// The key is not checked against the fields: one that was not loaded counts as a change and goes
// into the patch. Writing the loaded value back makes the change disappear.
void PanelFormModel::setValue(const std::string& key, JSONValue value)
{
    values_.modify([&](Values& all) { all[key] = std::move(value); });
}

// Walks the edited map alone, so a key present only in the loaded map is not reported. With {a: 1}
// loaded and {a: 1, b: 2} edited, the result is {b: 2}.
PanelFormModel::Values PanelFormModel::changes() const
{
    Values changed;
    for (const auto& [key, value] : values_.get()) {
        auto loaded = original_->find(key);
        if (loaded == original_->end() || !(loaded->second == value)) changed.emplace(key, value);
    }
    return changed;
}

RiskLevel PanelFormModel::pendingRisk() const
{
    std::vector<std::string_view> keys;
    // The key views point into this map, so it must stay alive until the risk is computed;
    // iterating over a temporary copy of each entry would leave them dangling.
    const Values changed = changes();
    for (const auto& entry : changed)
        keys.emplace_back(entry.first);
    return PanelForm::aggregateRisk(keys, fields_.get());
}

// Works on local state alone: nothing is requested and the phase stays as it is.
void PanelFormModel::revert()
{
    values_.set(original_.get());
    fieldErrors_.set({});
    statusMessage_.set(std::nullopt);
}

Awaitable<void> PanelFormModel::load(std::shared_ptr<PlatformClient> client)
{
    co_await onUI(ui_, doLoad(shared_from_this(), std::move(client)));
}

// Takes self by value so that the coroutine frame keeps the model alive while the request is out,
// even if the view drops it.
Awaitable<void> PanelFormModel::doLoad(std::shared_ptr<PanelFormModel> self, std::shared_ptr<PlatformClient> client)
{
    if (!client) {
        self->phase_.set(Phase::failed("sin conexión con la plataforma"));
        co_return;
    }
    self->phase_.set(Phase::loading());
    std::optional<JSONValue> document;
    std::string failure;
    try {
        document = co_await client->configEffective(self->subject_, false);
    } catch (const std::exception& error) {
        failure = failureText(error);
    }
    // An empty document marks the failure. Leaving here keeps both maps as they were, so a failed
    // reload does not lose edits.
    if (!document) {
        self->phase_.set(Phase::failed("no se pudo cargar la config: " + failure));
        co_return;
    }
    Values loaded;
    for (const PanelField& field : self->fields_.get()) {
        std::optional<JSONValue> value = PanelForm::value(field.path, *document);
        // A field missing from the document takes its schema default, or else a
        // default-constructed JSONValue. As this goes into both maps, a default filled in here is
        // not a pending change.
        if (!value) value = field.defaultValue;
        loaded[field.key()] = value.value_or(JSONValue());
    }
    self->original_.set(loaded);
    self->values_.set(std::move(loaded));
    self->fieldErrors_.set({});
    self->statusMessage_.set(std::nullopt);
    // Set after the maps are filled, so that the ready phase is not announced over old values.
    self->phase_.set(Phase::ready());
}

Awaitable<bool> PanelFormModel::apply(std::shared_ptr<PlatformClient> client)
{
    co_return co_await onUI(ui_, doApply(shared_from_this(), std::move(client)));
}

Awaitable<bool> PanelFormModel::doApply(std::shared_ptr<PanelFormModel> self, std::shared_ptr<PlatformClient> client)
{
    if (!client) co_return false;
    // A copy taken before the wait, because setValue() can alter the edited map while the patch is
    // out. With nothing to send, the phase and earlier messages stay untouched.
    const Values sent = self->changes();
    if (sent.empty()) co_return false;
    self->phase_.set(Phase::applying());
    self->fieldErrors_.set({});
    self->statusMessage_.set(std::nullopt);

    std::optional<JSONValue> result;
    std::optional<JSONRPCError> refusal;
    std::string failure;
    JSONValue patch = PanelForm::mergePatch(sent);
    try {
        result = co_await client->configPatch(self->subject_, std::move(patch));
    } catch (const JSONRPCError& error) {
        // This handler must come before the std::exception one, which would otherwise take the
        // refusal too and lose its data. The copy outlives the handler for absorb() below.
        refusal = error;
    } catch (const std::exception& error) {
        failure = failureText(error);
    }

    if (result) {
        // Only what went out is applied; edits made meanwhile stay changes for the next patch.
        Values applied = self->original_.get();
        // Loaded a = 1, sent a = 2, edited to 3 during the wait: the loaded map gets 2, and a = 3
        // is still a change. The loaded map is read after the wait, so it starts from its current
        // content.
        for (const auto& [key, value] : sent)
            applied[key] = value;
        self->original_.set(std::move(applied));
        self->statusMessage_.set(appliedText(*result));
    } else if (refusal) {
        self->absorb(*refusal);
    } else {
        self->statusMessage_.set("error aplicando: " + failure);
    }
    // The panel returns to ready after a failure as well; the edited values are still there and
    // can be sent again.
    self->phase_.set(Phase::ready());
    co_return result.has_value();
}

// Sorts a refusal by its data: a "violations" array marks several fields, a single "path" marks
// one, and anything else yields just the error's message as status line.
void PanelFormModel::absorb(const JSONRPCError& error)
{
    const std::optional<JSONValue>& data = error.data();
    const JSONValue* violations = data ? data->find("violations") : nullptr;
    if (violations && violations->arrayValue()) {
        std::map<std::string, std::string> errors;
        for (const JSONValue& violation : *violations->arrayValue()) {
            const std::string* path = LenientReading::string(violation, "path");
            // A violation without a path cannot be tied to a field and is skipped. If two share a
            // field key, the later one's text stays.
            if (!path) continue;
            const std::string* message = LenientReading::string(violation, "message");
            const std::string* rule = LenientReading::string(violation, "rule");
            errors[PanelForm::fieldKey(*path)] = message ? *message : rule ? *rule : "inválido";
        }
        fieldErrors_.set(std::move(errors));
        statusMessage_.set("la plataforma rechazó el cambio — revisa los campos marcados");
        return;
    }
    if (const std::string* path = data ? LenientReading::string(*data, "path") : nullptr) {
        fieldErrors_.modify([&](auto& errors) { errors[PanelForm::fieldKey(*path)] = error.message(); });
        statusMessage_.set("cambio denegado por política de riesgo");
        return;
    }
    statusMessage_.set(error.message());
}

JSONValue PanelTarget::toJSON() const
{
    return JSONValue(JSONValue::Object{{"serviceId", JSONValue(serviceId)}, {"panel", JSONValue(panel)}});
}

std::optional<PanelTarget> PanelTarget::fromJSON(const JSONValue& coded)
{
    const std::string* serviceId = LenientReading::string(coded, "serviceId");
    const std::string* panel = LenientReading::string(coded, "panel");
    // Other members are ignored, and empty strings are accepted.
    if (!serviceId || !panel) return std::nullopt;
    return PanelTarget{*serviceId, *panel};
}

} // namespace mirvalo
