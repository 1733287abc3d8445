#include "mirvaloctl/Config.h"

#include <iostream>

#include "MirvaloProtocol/MirvaloJSON.h"

namespace mirvalo::mirvaloctl {

void Config::printJSON(const JSONValue& value) { printJSON(value, std::cout); }

void Config::printJSON(const JSONValue& value, std::ostream& out)
{
    const std::string text = MirvaloJSON::encodeIndented(value);
    out << text << '\n';
}

} // namespace mirvalo::mirvaloctl
