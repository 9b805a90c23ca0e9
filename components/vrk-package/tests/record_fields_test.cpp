// Every field of every record of the package enters the build digest and the
// package file: a record that gains a field fails here until the digest, the
// writer and tests/data/canonical_digest.py cover it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include "application.capnp.h"
#include "packages.hpp"
#include "test_support.hpp"
#include "vrk_package/application.hpp"
#include "vrk_testing/fields.hpp"
#include "vrk_testing/files.hpp"
#include "vrk_testing/matchers.hpp"

namespace vrk_package {
namespace {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Changes a field to another value; `way` picks one of three changes, so that
// a test can look for one that keeps the package valid.
template <class T>
void change(T& field, int way) {
  if constexpr (std::is_same_v<T, bool>) {
    field = !field;
  } else if constexpr (std::is_integral_v<T>) {
    field = static_cast<T>(way == 0 ? field + 1 : way == 1 ? field - 1 : field + 0x100);
  } else if constexpr (std::is_same_v<T, std::string>) {
    field += "x";
  } else if constexpr (std::is_same_v<T, Digest>) {
    field[way] ^= 1;
  } else if constexpr (IsVector<T>::value) {
    if (way == 0 || field.empty()) {
      field.emplace_back();
    } else if (way == 1) {
      field.pop_back();
    } else {
      field.push_back(field.back());
      if constexpr (std::is_aggregate_v<typename T::value_type>) change(field.back(), 0);
    }
  } else if constexpr (requires { field.emplace(); }) {
    field.emplace();
  } else if constexpr (std::is_aggregate_v<T>) {
    // A record-valued field changes through its first field.
    change(std::get<0>(vrk_testing::field_refs(field)), way);
  } else {
    static_assert(sizeof(T) == 0, "teach change() this field type");
  }
}

// The rich package, a tile and a host page that nothing refers to yet (tile
// 4, next to the rich package's tile 3, so a slice can move onto it) and a
// segment with room to move within its blob and to the next one: a change of
// any one field can keep the package valid.
Application baseline() {
  Application app = testing::rich_package();
  const std::uint64_t blob = app.add_blob({'d', 'e', 'f', 'g'});
  app.add_blob({'h', 'i', 'j', 'k'});
  app.tiles.push_back(TileImage{4, 0x4C010, 0x4C100, 0x4C200, {Segment{0x4C010, 0x20, blob, 0, 2, 5}}});
  app.host_exchange.pages[1].size = 4096;  // so a slice can move onto page 1
  app.host_exchange.pages.push_back(HostPage{2, 64});  // attached by nothing yet
  return app;
}

// One record of the baseline package, reached from the package.
struct RecordRow {
  std::string name;
  std::function<void(Application&, std::size_t, int)> change_field;  // changes field i one way
  std::size_t fields;
  // Fields that the digest covers through another field, with the reason.
  std::unordered_map<std::size_t, std::string> covered_elsewhere;
  // Fields that the file does not hold, with the reason.
  std::unordered_map<std::size_t, std::string> not_written = {};
};

template <class Record>
RecordRow row(std::string name, std::function<Record&(Application&)> reach,
              std::unordered_map<std::size_t, std::string> covered_elsewhere = {},
              std::unordered_map<std::size_t, std::string> not_written = {}) {
  return RecordRow{std::move(name),
                   [reach](Application& app, std::size_t index, int way) {
                     vrk_testing::for_each_field(reach(app), [&](std::size_t i, auto& field) {
                       if (i == index) change(field, way);
                     });
                   },
                   vrk_testing::field_count<Record>(), std::move(covered_elsewhere), std::move(not_written)};
}

std::vector<RecordRow> record_rows() {
  return {
      row<Application>("Application", [](Application& a) -> Application& { return a; },
                       {{9, "an index of `blobs`, kept in step by add_blob"}},
                       {{9, "an index of `blobs`, kept in step by add_blob"}}),
      row<Blob>("Blob", [](Application& a) -> Blob& { return a.blobs[0]; },
                {{1, "the bytes enter through their SHA-256, the `digest` field"}}),
      row<TileImage>("TileImage", [](Application& a) -> TileImage& { return a.tiles[1]; }),
      row<Segment>("Segment", [](Application& a) -> Segment& { return a.tiles[1].segments[0]; }),
      row<Binding>("Binding", [](Application& a) -> Binding& { return a.inputs[0]; }),
      row<RegionSlice>("RegionSlice", [](Application& a) -> RegionSlice& { return a.inputs[0].slices[1]; }),
      row<HostExchange>("HostExchange", [](Application& a) -> HostExchange& { return a.host_exchange; }),
      row<HostPage>("HostPage", [](Application& a) -> HostPage& { return a.host_exchange.pages[2]; }),
      row<HostCall>("HostCall", [](Application& a) -> HostCall& { return a.host_exchange.calls[1]; }),
      row<HostSlice>("HostSlice", [](Application& a) -> HostSlice& { return a.host_exchange.calls[1].inputs[0]; }),
      row<EntryPoint>("EntryPoint", [](Application& a) -> EntryPoint& { return a.entry_points[1]; }),
      row<DeviceConfigWrite>("DeviceConfigWrite",
                             [](Application& a) -> DeviceConfigWrite& { return a.device_config_writes[1]; }),
  };
}

TEST(RecordFields, EveryFieldEntersTheBuildDigest) {
  const std::string base = hex_digest(baseline().build_digest());
  for (const RecordRow& r : record_rows()) {
    SCOPED_TRACE(r.name);
    ASSERT_GT(r.fields, 0u);
    for (std::size_t i = 0; i < r.fields; ++i) {
      SCOPED_TRACE("field " + std::to_string(i));
      Application app = baseline();
      r.change_field(app, i, 0);
      if (r.covered_elsewhere.contains(i)) {
        EXPECT_EQ(hex_digest(app.build_digest()), base) << r.covered_elsewhere.at(i);
      } else {
        EXPECT_NE(hex_digest(app.build_digest()), base) << "the build digest does not cover this field";
      }
    }
  }
}

// The written file with its build digest zeroed: what the writer puts down
// for the package's fields.
std::vector<std::uint8_t> file_without_digest(const Application& app, const vrk_testing::TempDir& dir) {
  const auto path = dir.file("app.vrkpkg");
  const auto written = app.write(testing::create_file(path));
  EXPECT_THAT(written, vrk_testing::IsOk());
  testing::MessageFile file(vrk_testing::read_bytes(path));
  capnp::MallocMessageBuilder copy;
  copy.setRoot(file.root<application_capnp::Application>());
  const Digest zero{};
  copy.getRoot<application_capnp::Application>().setBuildDigest(capnp::Data::Reader(zero.data(), zero.size()));
  const auto words = capnp::messageToFlatArray(copy);
  const auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

TEST(RecordFields, EveryFieldEntersThePackageFile) {
  vrk_testing::TempDir dir;
  const auto base = file_without_digest(baseline(), dir);
  for (const RecordRow& r : record_rows()) {
    SCOPED_TRACE(r.name);
    for (std::size_t i = 0; i < r.fields; ++i) {
      SCOPED_TRACE("field " + std::to_string(i));
      Application app;
      for (int way = 0; way < 3; ++way) {
        app = baseline();
        r.change_field(app, i, way);
        if (app.validate()) break;
      }
      ASSERT_THAT(app.validate(), vrk_testing::IsOk()) << "no change of this field keeps the package valid";
      if (r.not_written.contains(i)) {
        EXPECT_TRUE(file_without_digest(app, dir) == base) << r.not_written.at(i);
      } else {
        EXPECT_FALSE(file_without_digest(app, dir) == base) << "the package writer does not cover this field";
      }
    }
  }
}

}  // namespace
}  // namespace vrk_package
