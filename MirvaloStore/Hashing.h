#pragma once

#include "MirvaloVendor/VendorHashing.h"

// The store's digest: the lowercase hexadecimal SHA-256 that vendor hashing computes, so the
// chain's hashes and the file digests are written alike.
namespace mirvalo::Hashing {

using VendorHashing::sha256Hex;

} // namespace mirvalo::Hashing
