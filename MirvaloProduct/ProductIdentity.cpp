/*
 * Turns "product.json" into a ProductIdentity and back, and chooses which file to believe. resolve
 * walks the paths from candidateURLs in order, gives each to load, and takes the first that reads
 * and decodes; when none does, it returns the built-in fallback. Files are not merged: an identity
 * comes whole from one place.
 */
#include "MirvaloProduct/ProductIdentity.h"

#include <exception>
#include <system_error>

#include <boost/json/value.hpp>

#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloProtocol/JSONRecord.h"

namespace mirvalo {

namespace fs = std::filesystem;

ProductIdentity::CC ProductIdentity::CC::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    // The values fill the members by position, and the last two have the same type, so reordering
    // the fields in the struct would swap them without a compile error.
    return {reader.required<std::string>("url"), reader.optional<std::string>("publicKey"),
            reader.optional<std::string>("keyId")};
}

boost::json::value ProductIdentity::CC::toJSON() const
{
    boost::json::object object;
    putJSON(object, "url", url);
    // An absent optional leaves its key out instead of writing null.
    putJSON(object, "publicKey", publicKey);
    putJSON(object, "keyId", keyId);
    return object;
}

ProductIdentity ProductIdentity::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    return {reader.required<std::string>("id"), reader.required<std::string>("name"),
            reader.required<std::string>("dataDirName"), reader.required<std::string>("bundleIdRoot"),
            reader.optional<CC>("cc")};
}

boost::json::value ProductIdentity::toJSON() const
{
    boost::json::object object;
    putJSON(object, "id", id);
    putJSON(object, "name", name);
    putJSON(object, "dataDirName", dataDirName);
    putJSON(object, "bundleIdRoot", bundleIdRoot);
    putJSON(object, "cc", cc);
    return object;
}

const ProductIdentity& ProductIdentity::fallback()
{
    // Built on the first call and shared from then on, so the returned reference stays valid until
    // the program exits.
    static const ProductIdentity identity{"mirvalo", "Mirvalo", "Mirvalo", "net.kelvandor.mirvalo", std::nullopt};
    return identity;
}

std::vector<fs::path> ProductIdentity::candidateURLs(const Environment& environment)
{
    std::vector<fs::path> candidates;
    // Takes the errors of the path functions below, so that they do not throw. A path that could
    // not be made absolute comes out empty, and resolve passes over it when it fails to load.
    std::error_code ignored;
    if (const auto named = environment.find("MIRVALO_PRODUCT_JSON");
        named != environment.end() && !named->second.empty())
        candidates.push_back(fs::absolute(named->second, ignored));
    if (const auto bundle = ApplicationPaths::mainBundle()) candidates.push_back(bundle->resources() / "product.json");
    // The program named by argv[0]: X.app/Contents/MacOS/prog gives X.app/Contents/Resources.
    const fs::path program = fs::weakly_canonical(fs::absolute(ProcessEnvironment::firstArgument(), ignored), ignored);
    // May name the bundle's file a second time; that costs resolve one more failed read at worst.
    candidates.push_back(program.parent_path().parent_path() / "Resources" / "product.json");
    return candidates;
}

ProductIdentity ProductIdentity::load(const fs::path& file)
{
    return readJSON<ProductIdentity>(MirvaloJSON::parse(readWholeFile(file)));
}

ProductIdentity ProductIdentity::resolve(const Environment& environment)
{
    // Catching inside the loop is what lets a broken file named by the environment give way to the
    // bundle's file.
    for (const fs::path& candidate : candidateURLs(environment)) {
        try {
            return load(candidate);
        } catch (const std::exception&) {
            // A missing or broken file: the next candidate may do.
        }
    }
    return fallback();
}

fs::path ProductIdentity::applicationSupportRoot() const
{
    return ApplicationPaths::appendingComponent(ApplicationPaths::userApplicationSupport(), dataDirName);
}

} // namespace mirvalo
