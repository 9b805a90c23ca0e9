/*
 * Checks the SigLIP config reader's handling of repeated keys and deep nesting against a separate
 * SAX scan by the JSON library, which records the first problem and stops. The reader must report
 * a duplicate field exactly when the scan found a repeated key, and nesting deeper than 128
 * exactly when the scan did. It must also refuse any text the scan found not to be JSON.
 */
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "targets.hpp"
#include "vrk_models/siglip.hpp"

namespace ulmar_fuzz {
namespace {

enum class Problem { None, RepeatedKey, TooDeep, Syntax };

// Walks the text with the library's SAX interface, independently of the
// reader's callback parser, and stops at the first repeated key, the first
// container deeper than 128 levels or the first syntax error.
class Scan : public nlohmann::json_sax<nlohmann::json> {
 public:
  Problem problem = Problem::None;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& key) override {
    // Each open object keeps its own key set, so only a repeat in the innermost object counts:
    // {"a":{"a":1}} has no repeat.
    if (!objects_.back().insert(key).second) return stop(Problem::RepeatedKey);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return stop(Problem::Syntax);
  }

 private:
  bool open(bool object) {
    // With 128 containers already open, opening one more is too deep.
    if (kinds_.size() == 128) return stop(Problem::TooDeep);
    kinds_.push_back(object);
    if (object) objects_.emplace_back();
    return true;
  }
  bool close() {
    // Arrays own no key set, so kinds_ tells whether the closing container has one to pop from
    // objects_.
    if (kinds_.back()) objects_.pop_back();
    kinds_.pop_back();
    return true;
  }
  bool stop(Problem found) {
    problem = found;
    // Returning false makes sax_parse stop, so only the first problem is ever recorded.
    return false;
  }

  std::vector<bool> kinds_;  // true: object
  std::vector<std::unordered_set<std::string>> objects_;
};

}  // namespace

int siglip_config(Input input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  Scan scan;
  (void)nlohmann::json::sax_parse(text, &scan);

  auto file = vrk_models::SiglipConfigFile::parse(text);
  const std::string message = file ? std::string() : file.error().message();
  const bool repeated = message.starts_with("model metadata error: duplicate field `");
  const bool deep = message.starts_with("model metadata error: nesting deeper than 128 levels at line ");
  if ((scan.problem == Problem::RepeatedKey) != repeated)
    fail("the repeated-key scan and the reader disagree: " + (file ? std::string("accepted") : message));
  if ((scan.problem == Problem::TooDeep) != deep)
    fail("the nesting scan and the reader disagree: " + (file ? std::string("accepted") : message));
  // Syntax is compared one way only, because the reader may refuse valid JSON for other reasons.
  if (scan.problem == Problem::Syntax && file) fail("text that is not JSON is accepted");
  return 0;
}

}  // namespace ulmar_fuzz
