/*
 * Decides from the text of a URL whether its host is this machine, and warns when a token would
 * leave it unencrypted.
 */
#include "mirvalo_agentd/controlcentre/ControlCentreURL.h"

#include "MirvaloPlatform/HttpClient.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <string>

namespace mirvalo::ControlCentreURL {

bool isLoopbackHost(std::string_view host)
{
    std::string name(host);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "localhost") return true;
    boost::system::error_code invalid;
    // Reads address literals only and resolves no names, so any name but localhost counts as
    // remote.
    const auto address = boost::asio::ip::make_address(name, invalid);
    return !invalid && address.is_loopback();
}

void warnWhenTokenTravelsInClear(const Logger& logger, std::string_view url, bool developmentMode)
{
    if (developmentMode) return;
    const auto parsed = HttpURL::parse(url);
    // A URL that cannot be parsed gives no warning.
    if (!parsed || parsed->isTLS() || isLoopbackHost(parsed->host)) return;
    logger.warning("el CC se alcanza sin TLS: " + shownURL(url) + " — el token viaja sin cifrar");
}

} // namespace mirvalo::ControlCentreURL
