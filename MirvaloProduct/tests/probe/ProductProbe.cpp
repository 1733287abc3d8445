// Prints the product identity this program resolves from its own environment and place, and
// the data root that follows from it, one per line.
#include <iostream>

#include <boost/json/value.hpp>

#include "MirvaloProduct/ProductIdentity.h"
#include "MirvaloProtocol/MirvaloJSON.h"

int main()
{
    using namespace mirvalo;
    const ProductIdentity identity = ProductIdentity::resolve(ProcessEnvironment::current());
    std::cout << MirvaloJSON::encode(identity.toJSON()) << '\n' << identity.applicationSupportRoot().string() << '\n';
}
