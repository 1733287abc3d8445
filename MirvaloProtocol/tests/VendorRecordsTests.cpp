/*
 * Decodes the vendor records from JSON text, writes them back and compares the exact bytes. Those
 * bytes matter because signatures are made over them: keys are sorted, slashes are escaped and
 * 64-bit integers keep every digit. Broken input is judged by the path of the member that failed,
 * which nested records extend with their own names and array indexes.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "MirvaloProtocol/JSONRecord.h"
#include "RecordTestSupport.h"
#include "MirvaloProtocol/VendorRecords.h"

using namespace mirvalo;
using namespace std::chrono;
using mirvalo::testing::decodeText;
using mirvalo::testing::failurePath;

namespace {

// Holds members the record does not keep ("size" and "comment"), keys out of sorted order, and
// 2^53 + 1, the first positive integer a double cannot represent.
constexpr std::string_view sealText = R"({
  "version": "1.2.0", "artifactType": "platform", "artifactId": "net.example.svc",
  "monotonicVersion": 9007199254740993, "expires": "2030-06-01T12:00:00Z",
  "files": [{"path": "bin/linux-x86_64/svc", "sha256": "ab01", "size": 7}, {"path": "manifest.json", "sha256": "cd02"}],
  "metadata": {"build": "42"}, "comment": "ignored"
})";

} // namespace

TEST(HashManifest, DecodesAndWritesCanonicalBytes)
{
    const HashManifest manifest = decodeText<HashManifest>(sealText);
    EXPECT_EQ(manifest.artifactId, "net.example.svc");
    EXPECT_EQ(manifest.artifactType, HashManifest::ArtifactType::platform);
    EXPECT_EQ(manifest.monotonicVersion, 9007199254740993); // not rounded through a double
    EXPECT_EQ(manifest.expires, sys_days(2030y / June / 1) + 12h);
    ASSERT_EQ(manifest.files.size(), 2u);
    // The entry's "size": 7 is dropped on reading, so path and hash alone make it equal.
    EXPECT_EQ(manifest.files[0], (HashManifest::FileEntry{"bin/linux-x86_64/svc", "ab01"}));
    // The expected text differs from the input on purpose: keys are sorted at each level, "/"
    // becomes "\/", and "size" and "comment" are gone.
    EXPECT_EQ(MirvaloJSON::encode(manifest.toJSON()),
              R"({"artifactId":"net.example.svc","artifactType":"platform","expires":"2030-06-01T12:00:00Z",)"
              R"("files":[{"path":"bin\/linux-x86_64\/svc","sha256":"ab01"},{"path":"manifest.json","sha256":"cd02"}],)"
              R"("metadata":{"build":"42"},"monotonicVersion":9007199254740993,"version":"1.2.0"})");
    // Writing loses nothing the record holds, so a second decoding gives an equal value.
    EXPECT_EQ(decodeText<HashManifest>(MirvaloJSON::encode(manifest.toJSON())), manifest);
}

TEST(HashManifest, MetadataAbsentNullOrEmpty)
{
    // Left without its braces so that each case can append a metadata member before closing the
    // object.
    const std::string base = R"("artifactId":"a","artifactType":"service","version":"1","monotonicVersion":1,)"
                             R"("expires":"2030-01-01T00:00:00Z","files":[])";
    // Absent and null both decode to no value, and no value is written as no member, so null does
    // not survive a round trip.
    for (const std::string extra : {"", R"(,"metadata":null)"}) {
        const HashManifest manifest = decodeText<HashManifest>("{" + base + extra + "}");
        EXPECT_FALSE(manifest.metadata);
        EXPECT_EQ(MirvaloJSON::encode(manifest.toJSON()).find("metadata"), std::string::npos);
    }
    // An empty object is kept apart from an absent one, since the two produce different bytes and
    // so different signatures.
    const HashManifest empty = decodeText<HashManifest>("{" + base + R"(,"metadata":{}})");
    ASSERT_TRUE(empty.metadata);
    EXPECT_NE(MirvaloJSON::encode(empty.toJSON()).find(R"("metadata":{})"), std::string::npos);
}

TEST(HashManifest, DecodingFailuresNameTheMember)
{
    struct Case {
        std::string_view from, to, path;
    };
    // Each case makes one edit to sealText. Renaming the second entry's "sha256" to "sha", for
    // example, leaves that member missing at index 1, hence "files[1].sha256"; fractional seconds
    // are refused as a date.
    const Case cases[] = {
        {R"("artifactId": "net.example.svc",)", "", "artifactId"},
        {R"("platform")", R"("Platform")", "artifactType"},
        {R"("platform")", "1", "artifactType"},
        {R"(9007199254740993)", "1.5", "monotonicVersion"},
        {R"(9007199254740993)", "null", "monotonicVersion"},
        {R"("2030-06-01T12:00:00Z")", R"("2030-06-01T12:00:00.5Z")", "expires"},
        {R"("sha256": "cd02")", R"("sha": "cd02")", "files[1].sha256"},
        {R"("metadata": {"build": "42"})", R"("metadata": {"build": 42})", "metadata.build"},
        {R"("version": "1.2.0",)", "", "version"},
    };
    for (const Case& c : cases) {
        std::string text(sealText);
        const auto at = text.find(c.from);
        // Without this stop, a reworded sealText would leave the case with nothing to replace.
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        EXPECT_EQ(failurePath<HashManifest>(text), c.path) << text;
    }
}

TEST(VendorAllowlist, SigningPayloadIsCanonicalAndLookupTakesTheFirstEntry)
{
    const auto allowlist = decodeText<VendorAllowlist>(
        R"({"revision": 9007199254740993, "keys": [{"publicKey": "a/b+", "keyId": "k1"}, {"keyId": "k2", "publicKey": "x"},
            {"keyId": "k1", "publicKey": "second"}]})");
    // Object keys are sorted but the array keeps its order, duplicates included: "k1", "k2", "k1".
    // Reordering entries would therefore change the signed bytes.
    EXPECT_EQ(allowlist.signingPayload(),
              R"({"keys":[{"keyId":"k1","publicKey":"a\/b+"},{"keyId":"k2","publicKey":"x"},)"
              R"({"keyId":"k1","publicKey":"second"}],"revision":9007199254740993})");
    ASSERT_NE(allowlist.key("k1"), nullptr);
    // Of the two "k1" entries the earlier one answers; the lookup is case-sensitive and gives null
    // when nothing matches.
    EXPECT_EQ(allowlist.key("k1")->publicKey, "a/b+");
    EXPECT_EQ(allowlist.key("K1"), nullptr);
    EXPECT_EQ(VendorAllowlist{}.signingPayload(), R"({"keys":[],"revision":0})");
}

TEST(VendorRecords, RequiredKeys)
{
    EXPECT_EQ(failurePath<VendorSignature>(R"({"keyId":"k","algorithm":"ed25519"})"), "signature");
    EXPECT_EQ(failurePath<VendorSignature>(R"({"keyId":"k","signature":"s"})"), "algorithm");
    EXPECT_EQ(failurePath<VendorKey>(R"({"keyId":"k"})"), "publicKey");
    EXPECT_EQ(failurePath<VendorAllowlist>(R"({"keys":[]})"), "revision");
    // One below the smallest 64-bit integer has to fail rather than wrap; the smallest value
    // itself is decoded further down.
    EXPECT_EQ(failurePath<VendorAllowlist>(R"({"keys":[],"revision":-9223372036854775809})"), "revision");
    EXPECT_EQ(failurePath<VendorAllowlist>(R"({"revision":1,"keys":[{"publicKey":"p"}]})"), "keys[0].keyId");
    EXPECT_EQ(failurePath<VendorKeyRotation>(R"({"newAllowlist":{"revision":1,"keys":[]}})"), "signature");
    EXPECT_EQ(failurePath<VendorKeyRotation>(
                  R"({"newAllowlist":{"revision":1},"signature":{"keyId":"k","algorithm":"a","signature":"s"}})"),
              "newAllowlist.keys");

    const auto rotation = decodeText<VendorKeyRotation>(
        R"({"newAllowlist":{"revision":-9223372036854775808,"keys":[]},"signature":{"keyId":"k","algorithm":"a","signature":"s"}})");
    EXPECT_EQ(rotation.newAllowlist.revision, std::numeric_limits<std::int64_t>::min());
    // The nested allowlist is sorted too: "revision" came first in the input and "keys" comes
    // first here.
    EXPECT_EQ(MirvaloJSON::encode(rotation.toJSON()),
              R"({"newAllowlist":{"keys":[],"revision":-9223372036854775808},)"
              R"("signature":{"algorithm":"a","keyId":"k","signature":"s"}})");
}
