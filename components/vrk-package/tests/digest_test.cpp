/*
 * Tests `Application::build_digest` against golden hex values read from a data file. They check
 * that each covered change moves the digest while blob bytes and the index map do not, and they
 * pin the output format of `hex_digest`.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "packages.hpp"
#include "vrk_package/application.hpp"

namespace vrk_package {
namespace {

// Digests computed by tests/data/canonical_digest.py over hand-built bytes.
std::map<std::string, std::string> golden_digests() {
  // Reads whitespace-separated name/hex pairs until extraction fails. A missing file yields an
  // empty map, which the size assertion then rejects.
  std::ifstream in(std::string(VRK_PACKAGE_TEST_DATA) + "/golden_digests.txt");
  std::map<std::string, std::string> out;
  std::string name, hex;
  while (in >> name >> hex) out[name] = hex;
  return out;
}

TEST(BuildDigest, MatchesIndependentlyComputedGoldenValues) {
  const auto golden = golden_digests();
  // Exactly two goldens are expected, "empty" and "rich".
  ASSERT_EQ(golden.size(), 2u);
  EXPECT_EQ(hex_digest(Application{}.build_digest()), golden.at("empty"));
  const Application rich = testing::rich_package();
  ASSERT_TRUE(rich.validate().has_value());
  EXPECT_EQ(hex_digest(rich.build_digest()), golden.at("rich"));
  // Computing the digest twice on one package must give the same bytes.
  EXPECT_EQ(rich.build_digest(), rich.build_digest());
}

TEST(BuildDigest, SensitiveToWhatItCovers) {
  const Digest base = testing::rich_package().build_digest();
  // Each change is applied to a fresh rich package. The last one keeps the binding's content but
  // moves it between lists, so the digest must depend on which list holds a binding.
  const std::vector<std::pair<std::string, std::function<void(Application&)>>> changes = {
      {"compiler version", [](Application& a) { a.compiler_version = "0.1.1"; }},
      {"external syncs 2 -> 0", [](Application& a) { a.entry_points[1].external_syncs = 0; }},
      {"external syncs 0 -> 1", [](Application& a) { a.entry_points[0].external_syncs = 1; }},
      {"blob order", [](Application& a) { std::swap(a.blobs[0], a.blobs[1]); }},
      {"segment flags", [](Application& a) { a.tiles[0].segments[0].flags = 7; }},
      {"invocations", [](Application& a) { a.host_exchange.calls[1].invocations = 1; }},
      {"binding moved from inputs to weights",
       [](Application& a) {
         a.weights.push_back(a.inputs[0]);
         a.inputs.clear();
       }},
  };
  for (const auto& [name, change] : changes) {
    Application app = testing::rich_package();
    change(app);
    EXPECT_NE(app.build_digest(), base) << name;
  }
}

TEST(BuildDigest, IgnoresBlobBytesAndIndexMap) {
  Application app = testing::rich_package();
  const Digest base = app.build_digest();
  // Clearing the index map must not move the digest, because only the blob list enters it.
  app.blob_indices.clear();
  app.blobs[0].bytes.clear();  // only the stored digest enters the form
  EXPECT_EQ(app.build_digest(), base);
}

// A 32-byte digest gives 64 characters. Byte 0 = 0xAB leads as "ab", and byte 31 = 0x0F ends as
// "0f" with its leading zero kept.
TEST(HexDigest, LowerCaseHighNibbleFirst) {
  Digest digest{};
  EXPECT_EQ(hex_digest(digest), std::string(64, '0'));
  digest[0] = 0xAB;
  digest[31] = 0x0F;
  EXPECT_EQ(hex_digest(digest), "ab" + std::string(60, '0') + "0f");
}

}  // namespace
}  // namespace vrk_package
