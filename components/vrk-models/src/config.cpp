/*
 * Turns the text of "config.json" into a SiglipConfigFile in two passes: detail::read_json parses
 * the text into a ParsedJson tree, and ConfigReader then checks that tree. The top level may be an
 * object with a "vision_config" key or an array with exactly one element, and the vision config
 * may be an object read by key or an array read in field order. Each refusal is a JsonError placed
 * at the text offset of the value it concerns, found through that value's JSON pointer path. read
 * converts the JsonError into a ModelError on the way out.
 */
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>

#include "json_reader.hpp"
#include "vrk_base/try.hpp"
#include "vrk_models/siglip.hpp"

namespace vrk_models {
namespace {

using nlohmann::json;

class ConfigReader {
 public:
  ConfigReader(std::string_view text, const detail::ParsedJson& parsed) : text_(text), parsed_(parsed) {}

  // An empty path ("") stands for the root value, so errors about the whole document are placed at
  // the root.
  std::expected<SiglipConfigFile, JsonError> read_file() const {
    const json& root = parsed_.value;
    if (root.is_object()) {
      auto it = root.find("vision_config");
      if (it == root.end()) return std::unexpected(error_at("missing field `vision_config`", ""));
      VRK_ASSIGN_OR_RETURN(auto vision, read_vision(*it, "/vision_config"));
      return SiglipConfigFile{vision};
    }
    if (root.is_array()) {
      // An array top level must hold exactly the vision config; for example, [] gives "invalid
      // length 0, expected struct SiglipConfigFile with 1 element".
      if (root.size() != 1) return std::unexpected(length_error(root.size(), "SiglipConfigFile", 1, ""));
      VRK_ASSIGN_OR_RETURN(auto vision, read_vision(root[0], "/0"));
      return SiglipConfigFile{vision};
    }
    return std::unexpected(type_error(root, "struct SiglipConfigFile", ""));
  }

 private:
  // Per-field rules: is_float is set only for layer_norm_eps, and a field with has_default may be
  // absent and then keeps the struct's initial value.
  struct FieldSpec {
    const char* name;
    bool is_float;
    bool has_default;
  };
  // Declaration order of SiglipVisionConfig.
  static constexpr std::array<FieldSpec, 8> kFields{{
      {"hidden_size", false, false},
      {"image_size", false, false},
      {"intermediate_size", false, false},
      {"layer_norm_eps", true, true},
      {"num_attention_heads", false, false},
      {"num_channels", false, true},
      {"num_hidden_layers", false, false},
      {"patch_size", false, false},
  }};

  // Fields are collected first and checked afterwards. found[i] points at the value for field i,
  // or is null when that value is absent.
  std::expected<SiglipVisionConfig, JsonError> read_vision(const json& value, const std::string& path) const {
    SiglipVisionConfig config;
    std::array<const json*, kFields.size()> found{};
    if (value.is_object()) {
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        auto it = value.find(kFields[i].name);
        if (it != value.end()) found[i] = &*it;
      }
    } else if (value.is_array()) {
      // An array longer than the field list is refused before any element is examined.
      if (value.size() > kFields.size())
        return std::unexpected(
            error_at(fmt::format("invalid length {}, expected fewer elements in array", value.size()), path));
      // A shorter array fills only the leading fields; the trailing ones stay null and are judged
      // by the missing-field pass below.
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (i < value.size()) found[i] = &value[i];
      }
    } else {
      return std::unexpected(type_error(value, "struct SiglipVisionConfig", path));
    }

    // Builds paths such as "/vision_config/hidden_size" for an object and "/0/3" for an array.
    auto field_path = [&](std::size_t i) {
      return value.is_object() ? path + "/" + kFields[i].name : fmt::format("{}/{}", path, i);
    };
    // Type errors of present values come before missing values.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (found[i] == nullptr) continue;
      const json& field = *found[i];
      // Any JSON number is accepted here, including an integer such as 1, and is read as double
      // and then narrowed to float.
      if (kFields[i].is_float) {
        if (!field.is_number()) return std::unexpected(type_error(field, "f32", field_path(i)));
        config.layer_norm_eps = static_cast<float>(field.get<double>());
        continue;
      }
      if (field.is_number_integer() && !field.is_number_unsigned()) {
        // "-0" is read as a signed zero integer; it is still a size of 0.
        const auto signed_value = field.get<std::int64_t>();
        // For example, -3 is refused with "invalid value: integer `-3`, expected u64".
        if (signed_value < 0)
          return std::unexpected(
              error_at(fmt::format("invalid value: integer `{}`, expected u64", signed_value), field_path(i)));
        *u64_field(config, i) = static_cast<std::uint64_t>(signed_value);
        continue;
      }
      // Floating-point values such as 768.0, strings and other types fall through to a type error,
      // since only integers may fill a u64 field.
      if (!field.is_number_unsigned()) return std::unexpected(type_error(field, "u64", field_path(i)));
      *u64_field(config, i) = field.get<std::uint64_t>();
    }
    // Only fields that are absent and have no default get here. An array that is too short is
    // reported as a length error: an array of 7 elements, lacking patch_size, gives "invalid
    // length 7, expected struct SiglipVisionConfig with 8 elements". An object reports the first
    // such field in declaration order by name.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (found[i] != nullptr || kFields[i].has_default) continue;
      if (value.is_array())
        return std::unexpected(length_error(value.size(), "SiglipVisionConfig", kFields.size(), path));
      return std::unexpected(error_at(fmt::format("missing field `{}`", kFields[i].name), path));
    }
    return config;
  }

  // Maps a kFields index to its u64 member. Index 3 is the float field and has no case, so the
  // caller only reaches this for non-float fields.
  static std::uint64_t* u64_field(SiglipVisionConfig& config, std::size_t index) {
    switch (index) {
      case 0:
        return &config.hidden_size;
      case 1:
        return &config.image_size;
      case 2:
        return &config.intermediate_size;
      case 4:
        return &config.num_attention_heads;
      case 5:
        return &config.num_channels;
      case 6:
        return &config.num_hidden_layers;
      case 7:
        return &config.patch_size;
      default:
        return nullptr;
    }
  }

  JsonError error_at(std::string message, const std::string& path) const {
    // When parsed_.end_offset gives no offset for the path, the error is placed at the end of the
    // text.
    const std::size_t offset = parsed_.end_offset(path).value_or(text_.size());
    return detail::json_error_at(std::move(message), text_, offset);
  }
  JsonError type_error(const json& value, std::string_view expected, const std::string& path) const {
    return error_at(fmt::format("invalid type: {}, expected {}", detail::describe_unexpected(value), expected), path);
  }
  JsonError length_error(std::size_t length, std::string_view name, std::size_t elements,
                         const std::string& path) const {
    // For example, 1 element gives "element" and 8 gives "elements".
    return error_at(fmt::format("invalid length {}, expected struct {} with {} element{}", length, name, elements,
                                elements == 1 ? "" : "s"),
                    path);
  }

  // The reader borrows the text and the parsed tree, so both must outlive it.
  std::string_view text_;
  const detail::ParsedJson& parsed_;
};

}  // namespace

// Wraps the text in a JsonInput so that parse and read share one code path.
std::expected<SiglipConfigFile, ModelError> SiglipConfigFile::parse(std::string_view text) {
  detail::JsonInput input(text);
  return read(input);
}

std::expected<SiglipConfigFile, ModelError> SiglipConfigFile::read(detail::JsonInput& input) {
  VRK_ASSIGN_OR_RETURN(auto parsed, detail::read_json(input));
  // Error offsets are computed in input.text(), the same text the parser read. A JsonError
  // returned by read_file converts to a ModelError through ModelError's constructor.
  VRK_ASSIGN_OR_RETURN(auto config, ConfigReader(input.text(), parsed).read_file());
  return config;
}

}  // namespace vrk_models
