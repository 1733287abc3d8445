#pragma once

// The files the signing tool reads and writes besides the programs it signs: key files,
// team certificates and the anchors' trust file. Every reading failure is an Error whose
// text names the file.

#include <filesystem>
#include <string>

#include <boost/json/value.hpp>

#include "MirvaloPlatform/CodeSignature.h"
#include "MirvaloVendor/Ed25519PrivateKey.h"

namespace mirvalo::ToolInputs {

// A key file's text: the standard base64 of the 32 raw private-key bytes and a line end. The
// caller wipes it once written.
std::string encodeKey(const Ed25519PrivateKey& key);

// The key in a key file; line ends after the base64 are allowed. Fails with SystemError when
// the file cannot be read and with Error when it does not hold a key.
Ed25519PrivateKey readKey(const std::filesystem::path& path);

// The certificate file: {"anchorPublicKey", "signature", "teamId" (absent: none),
// "teamPublicKey"}, the keys and the signature in standard base64, and a line end.
std::string encodeCertificate(const TeamCertificate& certificate);

// The certificate in a certificate file, refused (Error) unless it decodes, names a valid
// Team ID or none, and carries a valid signature of its anchor.
TeamCertificate readCertificate(const std::filesystem::path& path);

// The trust file as it stands, {"anchors": []} when there is none. Refused (Error) unless it
// is an object whose "anchors", when present, is an array of strings; other members are kept.
boost::json::value readTrustFile(const std::filesystem::path& trustFile);

// The text of the trust file `tree` (as readTrustFile gives it) with one more anchor, listed
// last.
std::string addAnchor(boost::json::value tree, const CodeSignPublicKey& anchorKey);

} // namespace mirvalo::ToolInputs
